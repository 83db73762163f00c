// The block translator seen from outside: probes and real programs give the
// same output and status with every instruction translated (TARVEL_DBT_ALL)
// as natively, while the exit statistics show the blocks made; code in the
// low window, pristine code and code without stub room run translated, and a
// fault in translated code is the guest's at its own pc.
#include "rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

const std::vector<std::string> ALL = {"TARVEL_DBT_ALL=1", "TARVEL_STATS=1"};
const std::vector<std::string> NATIVE = {"TARVEL_STATS=1"};

// The translator's figures from the first exit statistics in err, -1 when
// there are none.
struct figures {
    long entered = -1, blocks = -1, invalidated = -1;
};
figures figures_of(const std::string &err) {
    std::smatch m;
    figures f;
    if (std::regex_search(err, m,
                          std::regex(R"(translator: entered (\d+) times, (\d+) blocks .*, (\d+) blocks invalidated)"))) {
        f.entered = std::stol(m[1]);
        f.blocks = std::stol(m[2]);
        f.invalidated = std::stol(m[3]);
    }
    return f;
}

rig::result probe(const rig::root &root, const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> spec = {"exe /system/bin/probe_dbt", "uid 1234"};
    for (auto &a : args) spec.push_back("arg " + a);
    return rig::run_guest(root, spec, {env});
}

struct probe_case {
    const char *what, *expected;
};
const probe_case PROBE_CASES[] = {
    {"rules",
     "adrp: the page of adr\n"
     "literal: 0x1122334455667788 w 0x55667788 sw -16\n"
     "vector literal: 0x1122334455667788 x16 0x1616\n"
     "branches: 11\n"
     "x18: 21 x16 0x1616 x17 0x1717\n"
     "tp: 0xbeef ctr: 0x84448004 uid: 1234\n"
     "exclusive: status 0 value 6\n"
     "after clrex: status 1 value 6\n"
     "on the stack: 7\n"},
    {"excl", "counter: 160000\n"},
    {"blocks", "blocks: 50000\nagain: 50007\n"},
    {"jit", "jit: 1 then 2\n"},
    {"low", "mapped at 0x70000000\nadrp: 0x71235000\nwindow load: 0x1111 literal: 0x2222\n"},
    {"fault", "plain: 9 pc the load addr 0x10\nx18: 7 pc the load addr 0x18 x16 0x1616 x17 0x1717\n"},
    {"fork", "child: 81 parent: 82\n"},
    {"async", "signals: 50 spin: kept its registers\n"},
};

struct TranslatorProbe : ::testing::TestWithParam<probe_case> {};

TEST_P(TranslatorProbe, GivesWhatItGivesNatively) {
    const probe_case &c = GetParam();
    auto root = rig::make_root(std::string("dbt-") + c.what, {"probe_dbt"});
    auto native = probe(root, {c.what}, NATIVE);
    auto translated = probe(root, {c.what}, ALL);
    EXPECT_EQ(native.status, 0) << native.err;
    EXPECT_EQ(native.out, c.expected) << native.err;
    EXPECT_EQ(translated.status, 0) << translated.err;
    EXPECT_EQ(translated.out, c.expected) << translated.err;
    figures f = figures_of(translated.err);
    EXPECT_GT(f.blocks, 0) << translated.err;
    // Past 40,000 blocks the lookup table has grown; the second run of each
    // block found it again.
    if (std::string(c.what) == "blocks") {
        EXPECT_GT(f.blocks, 50000) << translated.err;
    }
    // The rewritten function's blocks were dropped by the write.
    if (std::string(c.what) == "jit") {
        EXPECT_GE(f.invalidated, 1) << translated.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TranslatorProbe, ::testing::ValuesIn(PROBE_CASES),
                         [](const ::testing::TestParamInfo<probe_case> &i) { return std::string(i.param.what); });

TEST(Translator, LowWindowCodeLeavesToHostCodeAndComesBack) {
    auto root = rig::make_root("dbt-leave", {"probe_dbt"});
    const std::string out = "mapped at 0x70000000\nadrp: 0x71235000\nwindow load: 0x1111 literal: 0x2222\n"
                            "native: 5 vdso clock: read\n";
    // Natively the window code is entered from a fault; the vDSO's code calls
    // the runner's clock natively, and its return to the window enters again.
    auto r = probe(root, {"low", "calls"}, {"TARVEL_STATS=1", "TARVEL_DBT_ENTRIES=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out) << r.err;
    EXPECT_EQ(figures_of(r.err).entered, 2) << r.err;
    EXPECT_NE(r.err.find("tarvel: a thread enters the translator at 0x70001000"), std::string::npos) << r.err;
    // With leaving on, the call to native code runs natively too.
    r = probe(root, {"low", "calls"}, {"TARVEL_STATS=1", "TARVEL_DBT_LEAVE=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out) << r.err;
    EXPECT_EQ(figures_of(r.err).entered, 3) << r.err;
}

TEST(Translator, ThreadOfATranslatedCreatorStartsNativelyWhenAsked) {
    auto root = rig::make_root("dbt-clone", {"probe_dbt"});
    const std::string out = "mapped at 0x70000000\nadrp: 0x71235000\nwindow load: 0x1111 literal: 0x2222\n"
                            "native: 5 vdso clock: read\nthread: 100\n";
    // Native code called from the window runs translated, clone and all; the
    // switch starts the new thread natively after the system call.
    for (int native_start : {0, 1}) {
        std::vector<std::string> env = {"TARVEL_STATS=1"};
        if (native_start) env.push_back("TARVEL_CLONE_NATIVE=1");
        auto r = probe(root, {"low", "thread"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out) << r.err;
        EXPECT_NE(r.err.find("threads started natively by a translated creator: " + std::to_string(native_start)),
                  std::string::npos)
            << r.err;
    }
}

TEST(Translator, CrashReportNamesTheGuestPcAndItsBlock) {
    auto root = rig::make_root("dbt-crash", {"probe_dbt"});
    auto r = probe(root, {"crash"}, ALL);
    EXPECT_EQ(r.status, 139);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("tarvel: pc is in translated code, guest pc 0x[0-9a-f]+\n")))
        << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(tarvel: its block: guest 0x[0-9a-f]+\.\.0x[0-9a-f]+ \(\d+ instructions\) at 0x)")))
        << r.err;
    EXPECT_NE(r.err.find("    #0 executable+0x"), std::string::npos) << r.err;
}

// Runs argv under the runner natively and translated: the same output and
// status, and blocks made only in the second run.
void same_translated(const rig::root &root, const std::vector<std::string> &spec, const std::string &input = "",
                     long min_blocks = 100) {
    auto native = rig::run_guest(root, spec, {NATIVE, {}, input});
    auto translated = rig::run_guest(root, spec, {ALL, {}, input});
    EXPECT_FALSE(native.out.empty()) << native.err;
    EXPECT_EQ(translated.out, native.out) << translated.err;
    EXPECT_EQ(translated.status, native.status) << translated.err;
    EXPECT_EQ(figures_of(native.err).blocks, 0) << native.err;
    EXPECT_GT(figures_of(translated.err).blocks, min_blocks) << translated.err;
}

// Faults the signal probe takes in its own code: a jump to 0 and traps,
// whose pc and address the handler sees as natively.
TEST(Translator, SignalProbeFaultsAsNatively) {
    auto root = rig::make_root("dbt-signal", {"probe_signal"});
    for (const char *c : {"fault", "insn-faults"}) {
        SCOPED_TRACE(c);
        same_translated(root, {"exe /system/bin/probe_signal", "uid 1234", std::string("arg ") + c}, "", 10);
    }
}

TEST(Translator, GlibcProgramsAsNatively) {
    auto root = rig::make_glibc_root("dbt-glibc", {"guest_hello", "guest_threads", "guestdyn_fork", "guest_jit"},
                                     {"libtv_svc.so"});
    for (const char *p : {"guest_hello", "guest_threads", "guestdyn_fork", "guest_jit"}) {
        SCOPED_TRACE(p);
        same_translated(root, {std::string("exe /system/bin/") + p, "uid 10057"});
    }
}

TEST(Translator, DebianProgramsAsNatively) {
    auto root = rig::make_deb_root("dbt-debian");
    std::filesystem::create_directories(root.host("/data"));
    for (const char *s : {"jobs.sh", "procs.pl"})
        std::filesystem::copy_file(std::string(TARVEL_SOURCE_DIR) + "/tests/runner/scripts/" + s,
                                   root.host(std::string("/data/") + s));
    {
        SCOPED_TRACE("bash: jobs, traps and pipes");
        same_translated(root, {"exe /bin/bash", "arg /data/jobs.sh", "arg a", "arg b"});
    }
    {
        SCOPED_TRACE("perl: fork, waitpid, kill and alarm");
        same_translated(root, {"exe /usr/bin/perl", "arg /data/procs.pl"});
    }
    {
        SCOPED_TRACE("a shell pipeline");
        same_translated(root, {"exe /bin/dash", "env PATH=/usr/bin:/bin", "arg -c",
                               "arg seq 1 300 | sort -r | head -n 40 | tr 0-9 a-j | sort | uniq -c | wc -l"});
    }
    {
        SCOPED_TRACE("sqlite3");
        same_translated(root, {"exe /usr/bin/sqlite3", "arg :memory:",
                               "arg create table t(a, b); with recursive c(x) as (select 1 union all select x + 1 "
                               "from c where x < 2000) insert into t select x, x * x from c; select count(*), "
                               "sum(b) % 1000003, max(a) from t where a % 7 = 3;"});
    }
}

} // namespace
