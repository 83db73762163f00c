/*
 * Maps a key of share group and texture name to a pointer in a fixed hash table with linear
 * probing. Adding, taking and asking run under one mutex and start from the same lookup. A null
 * group marks an empty slot and ends a probe run, so a removal has to re-place the entries behind
 * it. The count is written atomically under the lock because it is also read without it.
 */
#include "gl/gl_bridge/iotex.h"

#include <pthread.h>

namespace {

struct slot {
    const void *group;  // null: empty
    uint32_t name, zero;
    void *pbuffer;
};

slot g_iotex[TARVEL_IOTEX_SLOTS];
int g_iotex_n;
pthread_mutex_t g_iotex_lock = PTHREAD_MUTEX_INITIALIZER;

uint32_t home(const void *group, uint32_t name) {
    uint64_t g = reinterpret_cast<uintptr_t>(group) >> 4;
    return static_cast<uint32_t>((static_cast<uint64_t>(name) * 14769 + g * 31) % TARVEL_IOTEX_SLOTS);
}

uint32_t next(uint32_t i) { return (i + 1) % TARVEL_IOTEX_SLOTS; }

// The slot of the key, or -1.
int find(const void *group, uint32_t name) {
    uint32_t i = home(group, name);
    for (int probes = 0; probes < TARVEL_IOTEX_SLOTS && g_iotex[i].group; probes++, i = next(i))
        if (g_iotex[i].group == group && g_iotex[i].name == name) return static_cast<int>(i);
    return -1;
}

// The key must be absent and a slot free, since this loop has no probe limit; the cap of 12288
// entries in 16384 slots leaves room.
void place(const slot &s) {
    uint32_t i = home(s.group, s.name);
    while (g_iotex[i].group) i = next(i);
    g_iotex[i] = s;
}

}  // namespace

bool tarvel_iotex_add(const void *group, uint32_t name, void *pbuffer) {
    pthread_mutex_lock(&g_iotex_lock);
    int at = find(group, name);
    // A key already present is updated even when the table is at its cap.
    bool ok = at >= 0 || g_iotex_n < TARVEL_IOTEX_MAX;
    if (at >= 0) {
        g_iotex[at].pbuffer = pbuffer;
    } else if (ok) {
        place({group, name, 0, pbuffer});
        __atomic_store_n(&g_iotex_n, g_iotex_n + 1, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&g_iotex_lock);
    return ok;
}

void *tarvel_iotex_take(const void *group, uint32_t name) {
    pthread_mutex_lock(&g_iotex_lock);
    int at = find(group, name);
    void *pbuffer = nullptr;
    if (at >= 0) {
        pbuffer = g_iotex[at].pbuffer;
        g_iotex[at] = {};
        __atomic_store_n(&g_iotex_n, g_iotex_n - 1, __ATOMIC_RELAXED);
        // The rest of the probe run moves up so that every entry stays findable.
        for (uint32_t i = next(static_cast<uint32_t>(at)); g_iotex[i].group; i = next(i)) {
            // With slots 5 to 7 full and 5 emptied, an entry in 6 whose home is 5 moves to 5, and
            // one whose home is 6 returns to 6.
            slot s = g_iotex[i];
            g_iotex[i] = {};
            place(s);
        }
    }
    pthread_mutex_unlock(&g_iotex_lock);
    return pbuffer;
}

bool tarvel_iotex_has(const void *group, uint32_t name) {
    pthread_mutex_lock(&g_iotex_lock);
    bool has = find(group, name) >= 0;
    pthread_mutex_unlock(&g_iotex_lock);
    return has;
}

int tarvel_iotex_count() { return __atomic_load_n(&g_iotex_n, __ATOMIC_RELAXED); }
