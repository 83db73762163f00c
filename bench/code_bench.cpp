// Figures of the code rewriter, each against its baseline in one run:
//  - rewrite cost: loading a 20 MB Debian arm64 library (libz3) with
//    dlopen under the runner, where every executable section is copied and
//    rewritten, against the same program run directly under the emulator,
//    in wall time and in processor time (which a loaded machine disturbs
//    less), the programs taking turns for 5 rounds (or as many as the first
//    argument says: the least of more rounds is steadier on a busy machine);
//    and the stubs made per MB of its code;
//  - system-call round trip: 1,000,000 getppid calls as svc instructions
//    rewritten into stubs against the same loop through the gate page.
#include "bench.h"
#include "rig.h"

#include <elf.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Processor seconds used by this process's ended children so far.
static double children_cpu_s() {
    rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct timing {
    double wall = 1e9, cpu = 1e9; // the least of the runs
};

// n rounds in which each program runs once in turn, so that a machine whose
// load changes weighs alike on all; the last result of each in *last.
static std::vector<timing> rounds(const std::vector<std::vector<std::string>> &argvs,
                                  const std::vector<rig::opts> &o, int n, std::vector<rig::result> *last) {
    std::vector<timing> t(argvs.size());
    last->resize(argvs.size());
    for (int i = 0; i < n; i++)
        for (size_t k = 0; k < argvs.size(); k++) {
            double t0 = bench_now(), c0 = children_cpu_s();
            (*last)[k] = rig::run(argvs[k], o[k]);
            t[k].wall = std::min(t[k].wall, bench_now() - t0);
            t[k].cpu = std::min(t[k].cpu, children_cpu_s() - c0);
        }
    return t;
}

// Bytes of a file's executable sections.
static uint64_t code_bytes(const std::string &path) {
    std::string f = rig::read_file(path);
    if (f.size() < sizeof(Elf64_Ehdr)) return 0;
    Elf64_Ehdr eh;
    memcpy(&eh, f.data(), sizeof eh);
    uint64_t n = 0;
    for (int i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr s;
        if (eh.e_shoff + (uint64_t)(i + 1) * sizeof s > f.size()) break;
        memcpy(&s, f.data() + eh.e_shoff + (uint64_t)i * sizeof s, sizeof s);
        if (s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_EXECINSTR)) n += s.sh_size;
    }
    return n;
}

static long stat_of(const std::string &err, const std::string &name) {
    std::smatch m;
    return std::regex_search(err, m, std::regex(name + "=(\\d+)")) ? std::stol(m[1]) : 0;
}

int main(int argc, char **argv) {
    int n = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    auto root = rig::make_glibc_root("code-bench", {"guestdyn_load"});
    fs::copy(TARVEL_BENCH_DEBS_ROOT, root.path,
             fs::copy_options::recursive | fs::copy_options::skip_existing | fs::copy_options::copy_symlinks);
    const std::string lib = "/usr/lib/aarch64-linux-gnu/libz3.so.4";
    std::string host_lib = fs::canonical(root.host(lib)).string();
    uint64_t code = code_bytes(host_lib);

    std::string with = rig::spec(root, "load.spec",
                                 {"exe /system/bin/guestdyn_load", "arg " + lib,
                                  "env LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu:/lib/aarch64-linux-gnu"});
    std::string without = rig::spec(root, "none.spec", {"exe /system/bin/guestdyn_load"});
    rig::opts stats;
    stats.env = {"TARVEL_STATS=1"};
    std::vector<std::string> direct = {root.host("/lib/ld-linux-aarch64.so.1"), "--library-path",
                                       root.host("/usr/lib/aarch64-linux-gnu") + ":" +
                                           root.host("/lib/aarch64-linux-gnu") + ":" + root.host("/lib"),
                                       root.host("/system/bin/guestdyn_load")};
    std::vector<std::string> direct_lib = direct;
    direct_lib.push_back(host_lib);
    std::vector<rig::result> res;
    auto t =
        rounds({{rig::runner(), root.path, with}, {rig::runner(), root.path, without}, direct_lib, direct},
               {stats, {}, {}, {}}, n, &res);
    const rig::result &r = res[0];
    if (r.status != 0) {
        fprintf(stderr, "code bench: the library did not load: %s%s\n", r.out.c_str(), r.err.c_str());
        return 1;
    }
    auto figure = [&](const char *what, double runner, double runner0, double direct1, double direct0) {
        printf(
            "%s: loading libz3 (%.1f MB of code): runner %.3f s, directly %.3f s; ratio %.2fx; the library "
            "alone %.3f s against %.3f s, ratio %.2fx\n",
            what, code / 1048576.0, runner, direct1, runner / direct1, runner - runner0, direct1 - direct0,
            (runner - runner0) / std::max(direct1 - direct0, 1e-3));
    };
    figure("rewrite cost", t[0].wall, t[1].wall, t[2].wall, t[3].wall);
    figure("in processor time", t[0].cpu, t[1].cpu, t[2].cpu, t[3].cpu);
    long stubs = stat_of(r.err, "svc") + stat_of(r.err, "mrs") + stat_of(r.err, "msr") +
                 stat_of(r.err, "ctr_el0 sites") + stat_of(r.err, "ic-ivau sites");
    printf("stubs: %ld in the process, %.1f per MB of libz3's code\n", stubs, stubs / (code / 1048576.0));

    auto probes = rig::make_root("code-bench-sys", {"probe_loop"});
    std::string gate = rig::spec(probes, "gate.spec", {"exe /system/bin/probe_loop", "arg 1000000"});
    std::string svc = rig::spec(probes, "svc.spec", {"exe /system/bin/probe_loop", "arg 1000000", "arg svc"});
    std::vector<rig::result> sys;
    auto ts =
        rounds({{rig::runner(), probes.path, gate}, {rig::runner(), probes.path, svc}}, {{}, {}}, 3, &sys);
    double t_gate = ts[0].wall, t_svc = ts[1].wall;
    printf("syscall round trip: rewritten svc %.3f s, gate page %.3f s for 1000000 getppid; ratio %.2fx "
           "(aim: near 1)\n",
           t_svc, t_gate, t_svc / t_gate);
    return 0;
}
