// Figures of guest Unix sockets, each against its baseline in one run: two
// guests under the runner against the same two programs run directly under
// the emulator (their calls then go straight to the host):
//  - 100,000 one-byte round trips on a stream socket;
//  - 1 GiB sent one way in 64 KiB writes.
#include "common/sockdir.h"
#include "rig.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace {

// The loop time a client reports ("... in S s").
double seconds(const rig::result &r) {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(in ([0-9.]+) s)"))) {
        fprintf(stderr, "no time in: %s%s\n", r.out.c_str(), r.err.c_str());
        exit(1);
    }
    return std::stod(m[1]);
}

std::vector<std::string> spec_lines(const std::vector<std::string> &args) {
    std::vector<std::string> s = {"exe /system/bin/guest_sock_static"};
    for (auto &a : args) s.push_back("arg " + a);
    return s;
}

// A server and a client, under the runner or directly.
double pair(const rig::root &root, const std::string &dir, bool runner, const std::string &what,
            const std::string &name, const std::string &count) {
    std::vector<std::string> serve = {what + "-serve", name, count}, call = {what + "-call", name, count};
    auto argv = [&](const std::string &spec_name, const std::vector<std::string> &args) {
        if (runner) return std::vector<std::string>{rig::runner(), root.path, rig::spec(root, spec_name, spec_lines(args))};
        std::vector<std::string> v = {root.host("/system/bin/guest_sock_static")};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    };
    std::thread server([&] { rig::run(argv("serve.spec", serve)); });
    if (runner) {
        char entry[160];
        tarvel_sockdir_entry(dir.c_str(), 'a', name.data() + 1, name.size() - 1, entry, sizeof entry);
        while (!rig::exists(entry)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rig::result r = rig::run(argv("call.spec", call));
    server.join();
    return seconds(r);
}

}  // namespace

int main() {
    unsetenv("TARVEL_SOCKDIR");
    unsetenv("TARVEL_TMP");
    auto root = rig::make_glibc_root("bench-sock", {"guest_sock_static"});
    char real[4096], dir[128];
    if (!realpath(root.path.c_str(), real) || tarvel_sockdir_make(real, dir, sizeof dir) != 0) return 1;

    double under = pair(root, dir, true, "pingpong", "@bench-pp", "100000");
    double direct = pair(root, dir, false, "pingpong", "@bench-pp-direct", "100000");
    printf("unix stream ping-pong, 100000 round trips: runner %.3f s, direct %.3f s; ratio %.2fx (aim: at most 1.5x)\n",
           under, direct, under / direct);

    under = pair(root, dir, true, "bulk", "@bench-bulk", "1024");
    direct = pair(root, dir, false, "bulk", "@bench-bulk-direct", "1024");
    printf("unix stream 1 GiB transfer: runner %.3f s, direct %.3f s; ratio %.2fx (aim: at most 1.5x)\n", under,
           direct, under / direct);
    return 0;
}
