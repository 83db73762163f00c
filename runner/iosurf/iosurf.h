// Global surfaces made for the guest (private calls 0xfff2 to 0xfff5).
#pragma once
#include <cstdint>

int64_t tarvel_iosurface_create(void *request);
uint64_t tarvel_iosurface_ref(int fd);
uint64_t tarvel_iosurface_id(int fd);
void tarvel_iosurface_unref(uint64_t surface);
