// The host's cameras, through V4L2: discovery, one capture at a time on a
// thread named "tarvel.camera", and the latest frame as BGRA.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

bool v4l2_running();
// Starts the capture of the chosen camera (a device node such as
// "/dev/video0", or "" for the automatic choice); logs what it finds.
void v4l2_start(const std::string &choice);
void v4l2_stop();
// A copy of the latest frame; false when no frame has come since start-up.
bool v4l2_latest(int *width, int *height, std::vector<uint8_t> *bgra);
