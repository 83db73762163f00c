// Writes a fresh, empty property area of 128 KiB: the built-in guest's boot
// image, from which the init daemon makes the area at every start.
#include "common/prop_area.h"

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fresh_props <file>\n");
        return 2;
    }
    std::vector<unsigned char> area(128 * 1024, 0);
    tarvel_prop_header h = {};
    h.bytes_used = TARVEL_PROP_FRESH_USED;
    h.magic = TARVEL_PROP_MAGIC;
    h.version = 0xfc6ed0ab; // the guest libc's
    *(tarvel_prop_header *)area.data() = h;
    FILE *f = fopen(argv[1], "wb");
    if (!f || fwrite(area.data(), 1, area.size(), f) != area.size() || fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
