// Figures of the block translator, each against its baseline in one run: a
// Debian arm64 guest with every instruction translated (TARVEL_DBT_ALL)
// against the same guest run natively under the runner.
//  - CPU-bound straight code: sha256sum of a 200 MB file (aim: at most 2x);
//  - a branchy interpreter loop, perl's op dispatch through indirect calls
//    (aim: at most 3x).
// Usage: dbt_bench [megabytes [perl iterations]].
#include "bench.h"
#include "rig.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

// Best of n runs of the spec in seconds; the last result in *last.
double best(const rig::root &root, const std::vector<std::string> &spec, const std::vector<std::string> &env, int n,
            rig::result *last) {
    double b = 1e9;
    for (int i = 0; i < n; i++) {
        rig::opts o;
        o.env = env;
        o.timeout_s = 1800;
        double t0 = bench_now();
        *last = rig::run_guest(root, spec, o);
        b = std::min(b, bench_now() - t0);
    }
    return b;
}

long blocks_of(const std::string &err) {
    std::smatch m;
    return std::regex_search(err, m, std::regex(R"(translator: entered \d+ times, (\d+) blocks)")) ? std::stol(m[1])
                                                                                                   : 0;
}

// Runs one guest natively and translated; prints the ratio. False when the
// two runs differ or either fails.
bool figure(const char *what, const char *aim, const rig::root &root, const std::vector<std::string> &spec) {
    rig::result native, translated;
    double tn = best(root, spec, {"TARVEL_STATS=1"}, 2, &native);
    double tt = best(root, spec, {"TARVEL_STATS=1", "TARVEL_DBT_ALL=1"}, 2, &translated);
    if (native.status != 0 || translated.status != native.status || translated.out != native.out) {
        fprintf(stderr, "dbt bench: %s: native status %d, translated %d\nnative: %s%s\ntranslated: %s%s\n", what,
                native.status, translated.status, native.out.c_str(), native.err.c_str(), translated.out.c_str(),
                translated.err.c_str());
        return false;
    }
    printf("%s: translated %.2f s, native %.2f s; ratio %.2fx (aim: at most %s)", what, tt, tn, tt / tn, aim);
    // A program that closes its standard error at exit hides the statistics.
    if (long n = blocks_of(translated.err)) printf("; %ld blocks", n);
    printf("\n");
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    long mb = argc > 1 ? atol(argv[1]) : 200;
    long loops = argc > 2 ? atol(argv[2]) : 300000;
    auto root = rig::make_deb_root("dbt-bench");
    std::filesystem::create_directories(root.host("/data"));
    // A sparse file: its reads cost the same both ways, the hashing is the work.
    rig::write_file(root.host("/data/big"), "");
    if (truncate(root.host("/data/big").c_str(), mb << 20) != 0) {
        perror("dbt bench: truncate");
        return 1;
    }
    rig::write_file(root.host("/data/loop.pl"),
                    "my ($s, %h) = (0);\n"
                    "for my $i (1 .. $ARGV[0]) {\n"
                    "    if ($i % 3 == 0) { $s += $i } elsif ($i & 1) { $s ^= $i << 1 } else { $s -= 7 }\n"
                    "    $h{$i & 63} .= 'x' if $i % 5 == 1;\n"
                    "    $s = $s % 1000003 unless $i & 255;\n"
                    "}\n"
                    "print $s + length(join '', values %h), \"\\n\";\n");
    printf("load average: %s", rig::read_file("/proc/loadavg").c_str());
    bool ok = figure(("sha256sum of " + std::to_string(mb) + " MB").c_str(), "2x", root,
                     {"exe /usr/bin/sha256sum", "arg /data/big"});
    ok = figure(("perl interpreter loop, " + std::to_string(loops) + " iterations").c_str(), "3x", root,
                {"exe /usr/bin/perl", "arg /data/loop.pl", "arg " + std::to_string(loops)}) &&
         ok;
    return ok ? 0 : 1;
}
