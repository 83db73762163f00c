// Figures of guest file calls, each against the same program run directly
// under the emulator (its calls then go straight to the host):
//  - stat of 10,000 files in one directory;
//  - a 1 GiB sequential read in 128 KiB reads.
#include "rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

// The loop time the program reports ("... in S s"), best of three runs.
double seconds(const std::vector<std::string> &argv) {
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        rig::result r = rig::run(argv);
        std::smatch m;
        if (r.status != 0 || !std::regex_search(r.out, m, std::regex(R"(in ([0-9.]+) s)"))) {
            fprintf(stderr, "no time in: %s%s\n", r.out.c_str(), r.err.c_str());
            exit(1);
        }
        best = std::min(best, std::stod(m[1]));
    }
    return best;
}

double under_runner(const rig::root &root, const std::vector<std::string> &args) {
    std::vector<std::string> spec = {"exe /system/bin/guest_files_static"};
    for (auto &a : args) spec.push_back("arg " + a);
    return seconds({rig::runner(), root.path, rig::spec(root, "files.spec", spec)});
}

double direct(const rig::root &root, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {root.host("/system/bin/guest_files_static")};
    argv.insert(argv.end(), args.begin(), args.end());
    return seconds(argv);
}

}  // namespace

int main() {
    auto root = rig::make_glibc_root("files-bench", {"guest_files_static"});
    for (int i = 0; i < 10000; i++) {
        char name[64];
        snprintf(name, sizeof name, "/data/bench/f%05d", i);
        rig::write_file(root.host(name), "x");
    }
    int fd = open(root.host("/data/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, 1ll << 30) != 0) return 1;
    close(fd);

    double rs = under_runner(root, {"stat", "/data/bench", "10000"});
    double ds = direct(root, {"stat", root.host("/data/bench"), "10000"});
    printf("stat of 10000 files: runner %.3f s, direct %.3f s; ratio %.2fx (aim: at most 1.5x)\n", rs, ds, rs / ds);
    double rr = under_runner(root, {"read", "/data/big"});
    double dr = direct(root, {"read", root.host("/data/big")});
    printf("1 GiB sequential read: runner %.3f s, direct %.3f s; ratio %.2fx (aim: at most 1.5x)\n", rr, dr, rr / dr);
    return 0;
}
