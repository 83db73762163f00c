// What the units of guest_hal_service share: the display size, the factories
// and descriptors of the four services, the allocator's owner table, the
// layer list, the lock of the scene, and the log lines.
#pragma once
#include "hal/shared_files.h"

#include <android/binder_interface_utils.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

// The display, 720 x 1280 unless ro.tarvel.display_size says otherwise.
extern int32_t kWidth, kHeight;

// The layer list; null when it could not be made.
extern layer_file *g_layers;

// Held over the making of a scene, its publication and the frame buffer's
// drawing: the layer list and the frame buffer belong to the process, and
// every client presents into them, so one scene is written at a time.
extern std::mutex g_scene_lock;

std::shared_ptr<ndk::ICInterface> tarvel_make_allocator();
const char *tarvel_allocator_descriptor();
std::shared_ptr<ndk::ICInterface> tarvel_make_composer();
const char *tarvel_composer_descriptor();
std::shared_ptr<ndk::ICInterface> tarvel_make_health();
const char *tarvel_health_descriptor();
std::shared_ptr<ndk::ICInterface> tarvel_make_power();
const char *tarvel_power_descriptor();

// The pid of the process that allocated buffer id, 0 when it is not known.
int32_t tarvel_buffer_owner(uint64_t id);

// Guest monotonic and real time in ns.
int64_t tarvel_now_ns();
uint64_t tarvel_realtime_ns();

#define COMPOSER_LOG(...) fprintf(stderr, "[composer] " __VA_ARGS__)
#define ALLOCATOR_LOG(...) fprintf(stderr, "[allocator] " __VA_ARGS__)
