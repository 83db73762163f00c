// The provider's host channel from inside a guest: "list" prints the cameras
// the host lists with their parameters; "query <param> <query>..." opens a
// channel with that first-line parameter ("-" for none) and prints each
// query's answer as "<result> <data>".
#include "camera/core/qemu.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void print_sizes(const char *what, const std::vector<hw::Rect<uint16_t>> &v) {
    printf(" %s=", what);
    for (size_t i = 0; i < v.size(); i++) printf("%s%ux%u", i ? "," : "", v[i].width, v[i].height);
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "list") == 0) {
        bool whole = qemu::listQemuCameras([](qemu::Parameters &&p) {
            printf("camera %s back=%d orientation=%u sensor=%ux%u", p.name.c_str(), p.isBackFacing,
                   p.sensorOrientation, p.sensorSize.width, p.sensorSize.height);
            print_sizes("resolutions", p.supportedResolutions);
            print_sizes("thumbnails", p.thumbnailSizes);
            printf("\n");
        });
        printf("whole %d\n", whole);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "query") == 0) {
        int fd = qemu::qemuOpenChannel(strcmp(argv[2], "-") == 0 ? "" : argv[2]);
        printf("open %d\n", fd < 0 ? fd : 0);
        for (int i = 3; fd >= 0 && i < argc; i++) {
            std::vector<uint8_t> data;
            int r = qemu::qemuRunQuery(fd, argv[i], strlen(argv[i]) + 1, &data, 2000);
            printf("%d %.*s\n", r, (int)data.size(), (const char *)data.data());
        }
        fflush(stdout);
        if (fd >= 0) close(fd);
        return 0;
    }
    return 2;
}
