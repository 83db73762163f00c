// The vsync feed: a thread that ticks with the main screen's refreshes and
// writes each refresh's time (the guest's CLOCK_MONOTONIC, nanoseconds) into
// the vsync FIFO that the guest's composer reads. It never blocks: a full
// FIFO loses stamps, and a FIFO without a reader is opened again at most once
// a second.
#pragma once
#include <QString>

#include <cstdint>

// Starts the feed for the FIFO path; logs the refresh period, or that there
// is no screen to follow.
void vsync_start(const QString &fifo);
// Stamps written so far.
uint64_t vsync_count();
