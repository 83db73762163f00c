// A reader of the layer list written only from its published description
// (none of this system's headers): it follows the file while scenes are
// presented, takes a copy whenever the sequence word is even and the same
// before and after copying, and checks every copy. The fixture that presents
// shows, in scene n (counting from 1), a colour layer of red (n - 1) % 256
// under buffer layers, in ascending layer ids.
//   usage: layer_reader <screen.layers> <seconds> [--beat] [--scenes N] [--clients]
// With --beat it writes a heartbeat as a live display app would; it ends
// after the seconds or once scene N was taken, and prints one summary line.
// With --clients several fixtures present at once, each with its own mark
// in the colour layer's green: every scene taken must be one client's, its
// buffers all of one process and its mark that process's.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr size_t SIZE = 7216, RECORDS = 40, RECORD = 112, MAX_RECORDS = 64;

uint32_t u32(const uint8_t *p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}
uint64_t u64(const uint8_t *p, size_t off) {
    uint64_t v;
    memcpy(&v, p + off, 8);
    return v;
}
float f32(const uint8_t *p, size_t off) {
    float v;
    memcpy(&v, p + off, 4);
    return v;
}

uint64_t clock_ns(clockid_t c) {
    timespec t;
    clock_gettime(c, &t);
    return (uint64_t)t.tv_sec * 1000000000 + (uint64_t)t.tv_nsec;
}

// Each client's mark and the process that owns its buffers, as first seen.
std::map<long, uint32_t> g_mark_owner;

// What is wrong with a copy of one of several clients' scenes, or empty.
std::string check_one_client(const uint8_t *c) {
    uint32_t count = u32(c, 20), owner = 0;
    long mark = -1;
    if (count != 4) return "a scene of " + std::to_string(count) + " layers, not one client's 4";
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *r = c + RECORDS + RECORD * i;
        if (u32(r, 8) == 0) {
            if (mark >= 0) return "two colour layers in one scene";
            mark = std::lround(f32(r, 76) * 255.0f);
        } else if (owner && u32(r, 96) != owner) {
            return "a scene mixed from two clients' buffers";
        } else {
            owner = u32(r, 96);
        }
    }
    auto known = g_mark_owner.emplace(mark, owner).first;
    if (known->second != owner) return "a scene mixed from two clients: one's mark over another's buffers";
    return "";
}

// What is wrong with one taken copy, or empty.
std::string check(const uint8_t *c, uint32_t width, uint32_t height, bool clients) {
    char why[200];
    if (memcmp(c, "TALS", 4) != 0) return "no magic";
    if (u32(c, 4) != 3) return "version " + std::to_string(u32(c, 4));
    if (u32(c, 8) != width || u32(c, 12) != height) return "the display size changed";
    uint32_t count = u32(c, 20);
    if (count > MAX_RECORDS) return "count " + std::to_string(count);
    uint64_t scene = u64(c, 24);
    int64_t last_id = INT64_MIN;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *r = c + RECORDS + RECORD * i;
        int64_t id = (int64_t)u64(r, 0);
        uint32_t surface = u32(r, 8), target = u32(r, 100);
        if (u32(r, 108) != 0) return "record " + std::to_string(i) + " ends in non-zero bytes";
        if (target > 1 || u32(r, 92) > 1 || u32(r, 88) > 1) return "a flag that is neither 0 nor 1";
        if (id <= last_id) return "records not in the fixture's order";
        last_id = id;
        float alpha = f32(r, 68);
        if (!(alpha >= 0.0f && alpha <= 1.0f)) return "plane alpha out of range";
        if (surface == 0) {
            // A colour layer: no buffer fields.
            if (u32(r, 16) || u32(r, 20) || u32(r, 24) || u32(r, 96))
                return "a colour layer with buffer fields";
            float red = f32(r, 72);
            long want = (long)((scene - 1) % 256);
            if (i == 0 && !clients && std::lround(red * 255.0f) != want) {
                snprintf(why, sizeof why, "scene %llu shows the colour of frame %ld",
                         (unsigned long long)scene, std::lround(red * 255.0f));
                return why;
            }
        } else if ((int32_t)u32(r, 16) <= 0 || (int32_t)u32(r, 20) <= 0) {
            return "a buffer layer without a size";
        }
    }
    return clients ? check_one_client(c) : "";
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <screen.layers> <seconds> [--beat] [--scenes N] [--clients]\n", argv[0]);
        return 2;
    }
    bool beat = false, clients = false;
    uint64_t want_scene = 0;
    for (int i = 3; i < argc; i++) {
        if (!strcmp(argv[i], "--beat")) beat = true;
        if (!strcmp(argv[i], "--clients")) clients = true;
        if (!strcmp(argv[i], "--scenes") && i + 1 < argc) want_scene = strtoull(argv[++i], nullptr, 10);
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    auto *m = (uint8_t *)mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return 1;
    uint64_t end = clock_ns(CLOCK_MONOTONIC) + (uint64_t)(atof(argv[2]) * 1e9), last_beat = 0;
    uint32_t *seq_word = (uint32_t *)(m + 16), last_seq = 0, width = 0, height = 0;
    uint64_t taken = 0, busy = 0, torn = 0, last_scene = 0, skipped = 0;
    std::string bad;
    uint8_t copy[SIZE];
    while (clock_ns(CLOCK_MONOTONIC) < end && bad.empty()) {
        if (beat && clock_ns(CLOCK_MONOTONIC) - last_beat > 50000000) {
            uint64_t now = clock_ns(CLOCK_REALTIME);
            __atomic_store_n((uint64_t *)(m + 32), now, __ATOMIC_RELEASE);
            last_beat = clock_ns(CLOCK_MONOTONIC);
        }
        if (memcmp(m, "TALS", 4) != 0) {
            usleep(1000);
            continue;
        }
        uint32_t s0 = __atomic_load_n(seq_word, __ATOMIC_ACQUIRE);
        if (s0 & 1) {
            busy++;
            continue;
        }
        if (s0 == last_seq) {
            usleep(200);
            continue;
        }
        memcpy(copy, m, SIZE);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(seq_word, __ATOMIC_RELAXED) != s0) {
            torn++;
            continue;
        }
        if (!width) width = u32(copy, 8), height = u32(copy, 12);
        uint64_t scene = u64(copy, 24);
        if (s0 < last_seq || scene <= last_scene) {
            bad = "the sequence word or the scene counter went back";
            break;
        }
        // Each scene adds 2 to the sequence word.
        if ((uint64_t)(s0 - last_seq) != 2 * (scene - last_scene)) {
            bad = "the sequence word and the scene counter disagree";
            break;
        }
        skipped += scene - last_scene - 1;
        bad = check(copy, width, height, clients);
        last_seq = s0, last_scene = scene;
        taken++;
        if (want_scene && scene >= want_scene) break;
    }
    printf(
        "reader: %llu scenes taken, %llu skipped, last scene %llu, sequence %u, %llu busy, %llu torn: %s\n",
        (unsigned long long)taken, (unsigned long long)skipped, (unsigned long long)last_scene, last_seq,
        (unsigned long long)busy, (unsigned long long)torn, bad.empty() ? "all sound" : bad.c_str());
    return bad.empty() ? 0 : 1;
}
