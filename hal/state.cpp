// The process-wide state the services share, and their clocks.
#include "hal/hal.h"

#include <time.h>

int32_t kWidth = 720, kHeight = 1280;
layer_file *g_layers;
std::mutex g_scene_lock;

int64_t tarvel_now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

uint64_t tarvel_realtime_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000000000 + (uint64_t)t.tv_nsec;
}
