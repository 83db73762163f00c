// The textures bound to pbuffers on surfaces (EGL texture images): a hash
// from (share group, texture name) to the pbuffer, so that deleting or
// rebinding a texture frees its pbuffer.
#pragma once
#include <cstdint>

enum { TARVEL_IOTEX_SLOTS = 16384, TARVEL_IOTEX_MAX = 12288 };

// False when the hash is full (the entry is not kept).
bool tarvel_iotex_add(const void *group, uint32_t name, void *pbuffer);
// The entry's pbuffer, removed from the hash; null when there is none.
void *tarvel_iotex_take(const void *group, uint32_t name);
bool tarvel_iotex_has(const void *group, uint32_t name);
// Entries held: read without the lock, to skip work while there are none.
int tarvel_iotex_count();
