// Guest code reaching the runner through the rewriter: glibc programs,
// static and dynamically linked, code written at run time, low-window
// accesses, and libraries mapped from their files or copied.
#include "common/codesig.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace {

const char *RELEASE = "6.6.66-android15-8-g8c41a2f7d3b9-ab13154628";
const std::vector<std::string> CHECKED = {"TARVEL_STATS=1", "TARVEL_REWRITE_CHECK=1"};

// The number after "name=" or "name " in the exit statistics, or -1.
long stat_of(const std::string &err, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(name + "[= ](\\d+)"))) return -1;
    return std::stol(m[1]);
}

rig::result run(const rig::root &root, const std::string &prog, const std::vector<std::string> &args,
                std::vector<std::string> env = CHECKED) {
    std::vector<std::string> spec = {"exe /system/bin/" + prog, "uid 10057"};
    for (auto &a : args) spec.push_back("arg " + a);
    return rig::run_guest(root, spec, {env});
}

TEST(Rewrite, GlibcProgramsAreAnsweredByTheRunner) {
    auto root = rig::make_glibc_root("rewrite-hello", {"guest_hello", "guest_hello_static"});
    for (const char *prog : {"guest_hello_static", "guest_hello"}) {
        SCOPED_TRACE(prog);
        auto r = run(root, prog, {"one"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  std::string("tls=42 uid=10057 release=") + RELEASE + " ctr=0x84448004 tp=kept\narg one\n");
        EXPECT_EQ(r.err.find("rewrite check"), std::string::npos) << r.err;
        EXPECT_GT(stat_of(r.err, "svc"), 10) << r.err;
        EXPECT_GT(stat_of(r.err, "mrs"), 10);
        EXPECT_GE(stat_of(r.err, "ctr_el0 sites"), 1);
    }
}

TEST(Rewrite, ThreadPointersStayEachThreadsOwn) {
    auto root = rig::make_glibc_root("rewrite-threads", {"guest_threads", "guest_threads_static"});
    for (const char *prog : {"guest_threads_static", "guest_threads"}) {
        SCOPED_TRACE(prog);
        auto r = run(root, prog, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "thread 1: 10001\nthread 2: 20001\nthread 3: 30001\nthread 4: 40001\n"
                         "main: counter=0 uid=10057\n");
    }
}

TEST(Rewrite, AForkChildsNewStubsLeaveTheParentsAlone) {
    auto root = rig::make_glibc_root("rewrite-fork", {"guestdyn_fork"}, {"libtv_svc.so"});
    auto r = run(root, "guestdyn_fork", {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "parent: 10059\nchild: 10058 10057\nparent again: 10059, child status 0\n");
}

TEST(WX, CodeWrittenAtRunTimeRuns) {
    auto root = rig::make_glibc_root("wx-jit", {"guest_jit", "guest_jit_static"});
    const std::string all = "rwx first: 42\nrwx again: 43\nmprotect: getuid=10057\nown page: 7\nkept: 44\n";
    for (const char *prog : {"guest_jit_static", "guest_jit"}) {
        SCOPED_TRACE(prog);
        auto r = run(root, prog, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, all + "rwx svc: getuid=10057\n");
        EXPECT_NE(r.err.find("tarvel: a store into its own writable+executable page done for it"),
                  std::string::npos);
        EXPECT_GE(stat_of(r.err, "switched to executable"), 3) << r.err;
        EXPECT_GE(stat_of(r.err, "back to writable"), 2);
        EXPECT_GE(stat_of(r.err, "ic-ivau sites"), 1);
        EXPECT_EQ(r.err.find("rewrite check"), std::string::npos) << r.err;
    }
    // Without the keep rule a page made writable is plainly writable: running
    // it again is the guest's fault.
    auto r = run(root, "guest_jit_static", {}, {"TARVEL_WX_KEEP=0"});
    EXPECT_EQ(r.status, 139) << r.err;
    EXPECT_EQ(r.out, "rwx first: 42\nrwx again: 43\nmprotect: getuid=10057\nown page: 7\n") << r.err;
    // No room for stubs: the pages are the translator's, and their code runs
    // there, system call and all.
    r = run(root, "guest_jit_static", {}, {"TARVEL_NO_ARENA_TEST=1", "TARVEL_STATS=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, all + "rwx svc: getuid=10057\n") << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err,
        std::regex(
            "tarvel: wx: page 0x[0-9a-f]+ has code with no room for a stub near it: the translator runs it")))
        << r.err;
    EXPECT_GE(stat_of(r.err, "translator: entered"), 1) << r.err;
}

TEST(WX, AJitsWriteRunWriteCycleRunsAsDirectly) {
    // Methods written into a code cache's two heaps and run at once, older
    // ones patched and run again, with and without threads calling them
    // meanwhile: every result as directly. A flush of the instruction cache
    // makes a written page executable, so its first run takes no fault:
    // fewer than two flips a method, most at a flush. The flips ask the
    // books, never the host's map (a read of it took tens of milliseconds).
    auto root = rig::make_glibc_root("wx-jitcycle", {"guest_jitcycle_static", "guest_jitcycle"});
    auto direct = rig::run_direct(root, {"/system/bin/guest_jitcycle_static", "300"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_NE(direct.out.find("methods=300 patched=18 mismatches=0 sum="), std::string::npos) << direct.out;
    for (const char *prog : {"guest_jitcycle_static", "guest_jitcycle"})
        for (const char *threads : {"0", "2"}) {
            SCOPED_TRACE(std::string(prog) + " threads " + threads);
            auto r = run(root, prog, {"300", threads});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, direct.out);
            EXPECT_EQ(r.err.find("rewrite check"), std::string::npos) << r.err;
            EXPECT_LT(stat_of(r.err, "back to writable"), 2 * 300) << r.err;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\((\\d+) of them at a flush"))) << r.err;
            EXPECT_GE(std::stol(m[1]), 300 / 2) << r.err;
            long reads = stat_of(r.err, "the host's map read");
            EXPECT_TRUE(reads >= 0 && reads < 10) << r.err;
        }
}

TEST(WX, CodeAndDataOnOnePageFlipOnlyTheHostPagesTouched) {
    // What a JIT keeps beside its code on one page: data written 8 KiB from
    // code that keeps running, code storing into code 4 KiB away, a store
    // across a 4 KiB boundary from code on one side of it. Every result as
    // directly; the data writes flip nothing, where a flip of the whole
    // 16 KiB page made each of the 200 rounds two flips.
    auto root = rig::make_glibc_root("wx-pieces", {"guest_wxpieces_static", "guest_wxpieces"});
    auto direct = rig::run_direct(root, {"/system/bin/guest_wxpieces_static"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, "data beside code: 200 of 200\n"
                          "code stored into from 4 KiB on: 1 then 5\n"
                          "store across 4 KiB: 0x2222 0x1111 0x2222, code beside it 9 9\n");
    for (const char *prog : {"guest_wxpieces_static", "guest_wxpieces"}) {
        SCOPED_TRACE(prog);
        auto r = run(root, prog, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, direct.out);
        EXPECT_EQ(r.err.find("rewrite check"), std::string::npos) << r.err;
        long to_exec = stat_of(r.err, "switched to executable"), to_write = stat_of(r.err, "back to writable");
        EXPECT_TRUE(to_exec >= 3 && to_exec < 20) << r.err;
        EXPECT_TRUE(to_write >= 1 && to_write < 20) << r.err;
    }
}

TEST(WX, MemoryFileViewsRunCodeWrittenThroughTheOtherAsDirectly) {
    // libffi's closures: a memory file mapped shared twice, read+execute and
    // read+write, in both orders, the file grown piece by piece; code
    // written through one view runs through the other, its system calls
    // answered by the runner (the user id is the app's); a JIT's memory
    // file the same way.
    auto root = rig::make_glibc_root("memfd-views", {"guest_ffi", "guest_ffi_static"});
    auto direct = rig::run_direct(root, {"/system/bin/guest_ffi_static"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out,
              "libffi, execute first: 7 9 9 uid same\n"
              "libffi, write first: 7 9 9 uid same\n"
              "libffi, execute first: 7 9 9 uid same\n"
              "first piece mapped again: 7\n"
              "jit-code, execute first: 7 9 9 uid same\n");
    for (const char *prog : {"guest_ffi_static", "guest_ffi"})
        for (bool translated : {false, true}) {
            SCOPED_TRACE(std::string(prog) + (translated ? " translated" : " native"));
            rig::opts o;
            if (translated) o.env = {"TARVEL_DBT_ALL=1"};
            auto r = rig::run_guest(root, {"exe /system/bin/" + std::string(prog), "uid 10057"}, o);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, direct.out);
        }
}

TEST(LowWindow, SitesArePatchedOnceAndKeepWindowBases) {
    auto root = rig::make_glibc_root("lowmem", {"guestdyn_lowmem"}, {"libtv_low.so"});
    std::string log = rig::scratch("lowmem-log");
    std::string expect =
        "mapped at 0x20000\nload: 0x22 0x22\nhost: 0x33\nbase after write-back: 0x20008\nlibrary: 0x1122\n";
    std::vector<long> patched;
    for (int run_no = 0; run_no < 2; run_no++) {
        std::filesystem::remove_all(log);
        std::filesystem::create_directories(log);
        auto r = run(root, "guestdyn_lowmem", {}, {"TARVEL_STATS=1", "TARVEL_LOWMEM_LOG=" + log});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expect);
        // The program's own store, two loads and the library's two loads.
        EXPECT_EQ(stat_of(r.err, "low-window sites"), 5) << r.err;
        long bytes = 0;
        for (auto &f : std::filesystem::directory_iterator(log)) bytes += (long)f.file_size();
        patched.push_back(bytes / 8);
    }
    // The second run patched the library's page at its first fault.
    EXPECT_EQ(patched[0], 5);
    EXPECT_EQ(patched[1], 4);
    int profiles = 0;
    for (auto &f :
         std::filesystem::directory_iterator(std::filesystem::path(root.path).parent_path() / "lowprof"))
        profiles += std::regex_match(f.path().filename().string(), std::regex("[0-9a-f]{16}"));
    EXPECT_EQ(profiles, 1);
}

TEST(LowWindow, ExclusivePairsSucceedAsDirectly) {
    // Every load-exclusive and store-exclusive form in a compare-and-swap
    // loop on a page at 0x80000000 and on one above 4 GiB, natively and in
    // the translator: the store goes through as it does directly.
    auto root = rig::make_glibc_root("lowexcl", {"guest_lowexcl", "guest_lowexcl_static"});
    auto direct = rig::run_direct(root, {"/system/bin/guest_lowexcl_static"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(direct.out.find("failed"), std::string::npos) << direct.out;
    EXPECT_TRUE(rig::has_line(direct.out, "threads low: 80000")) << direct.out;
    for (const char *prog : {"guest_lowexcl_static", "guest_lowexcl"})
        for (bool translated : {false, true}) {
            SCOPED_TRACE(std::string(prog) + (translated ? " translated" : " native"));
            rig::opts o;
            if (translated) o.env = {"TARVEL_DBT_ALL=1"};
            o.timeout_s = 60;
            auto r = rig::run_guest(root, {"exe /system/bin/" + std::string(prog), "uid 10057"}, o);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, direct.out);
        }
}

TEST(LowWindow, CodeWithNoRoomForStubsRunsInTheTranslator) {
    // A program that is not position independent, its text at 512 MiB,
    // started through the loader: no stub arena fits within a branch's reach
    // of its system call and thread-pointer reads, so it runs in the
    // translator, which answers them itself.
    auto root = rig::make_glibc_root("lowtext", {"guestnp_lowtext"});
    auto r = rig::run_guest(root, {"exe /lib/ld-linux-aarch64.so.1", "arg /system/bin/guestnp_lowtext", "arg one",
                                   "uid 10057"},
                            {{"TARVEL_STATS=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^text at 0x200[0-9a-f]{5}\n"))) << r.out;
    EXPECT_NE(r.out.find("\nraw getuid=10057 libc getuid=10057\ntp kept\narg one\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tarvel: rewrite: no free address space near 0x"), std::string::npos) << r.err;
    EXPECT_GE(stat_of(r.err, "sites with no room for a stub"), 1) << r.err;
    EXPECT_GE(stat_of(r.err, "translator: entered"), 1) << r.err;
}

// Signs a file as its current state, or with a damaged page hash.
void sign(const std::string &path, bool damage = false) {
    std::string data = rig::read_file(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::vector<unsigned char> attr(tarvel_codesig_attr_size(data.size()));
    tarvel_codesig_make(data.data(), data.size(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, attr.data());
    if (damage) attr.back() ^= 1;
    ASSERT_EQ(setxattr(path.c_str(), "user.tarvel.codesig", attr.data(), attr.size(), 0), 0);
}

long boot_time() {
    std::ifstream f("/proc/stat");
    std::string word;
    long v = -1;
    while (f >> word)
        if (word == "btime" && f >> v) break;
    return v;
}

TEST(CodeMapping, SignedLibrariesAreMappedFromTheirFiles) {
    auto root = rig::make_glibc_root("codesig", {"guestdyn_load"}, {"libtv_plain.so", "libtv_svc.so"});
    std::string plain = root.host("/system/lib/libtv_plain.so"),
                codelog = rig::scratch("codesig-log") + "/log";
    const std::string boot = std::to_string(boot_time());
    const struct {
        const char *what;
        std::function<void()> prepare;
        std::vector<std::string> env;
        long mappings;
    } cases[] = {
        {"signed", [&] { sign(plain); }, {"TARVEL_CODE_LOG=" + codelog}, 1},
        {"sharing off", [] {}, {"TARVEL_CODE_SHARED=0"}, 0},
        {"warm, not warmed", [] {}, {"TARVEL_CODE_SHARED=warm"}, 0},
        {"warm, this boot",
         [&] { setxattr(plain.c_str(), "user.tarvel.warm", boot.data(), boot.size(), 0); },
         {"TARVEL_CODE_SHARED=warm"},
         1},
        {"warm, an earlier boot",
         [&] { setxattr(plain.c_str(), "user.tarvel.warm", "12", 2, 0); },
         {"TARVEL_CODE_SHARED=warm"},
         0},
        {"changed since signed", [&] { utime(plain.c_str(), nullptr); }, {}, 0},
        {"broken record", [&] { sign(plain, true); }, {}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        std::vector<std::string> env = {"TARVEL_STATS=1"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        auto r = run(root, "guestdyn_load", {"/system/lib/libtv_plain.so"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "/system/lib/libtv_plain.so: 4321\n");
        EXPECT_EQ(stat_of(r.err, "code mapped from its file:"), c.mappings) << r.err;
    }
    EXPECT_EQ(rig::read_file(codelog), std::filesystem::canonical(plain).string() + "\n");
    auto r = run(root, "guestdyn_load", {"/system/lib/libtv_plain.so"}, {"TARVEL_STATS=1"});
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("tarvel: code signature of descriptor \\d+ not accepted: ")))
        << r.err;

    // Signed code with a system call of its own is copied and rewritten.
    sign(root.host("/system/lib/libtv_svc.so"));
    r = run(root, "guestdyn_load", {"/system/lib/libtv_svc.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/system/lib/libtv_svc.so: 10057\n");
    EXPECT_EQ(stat_of(r.err, "code mapped from its file:"), 0);
    EXPECT_EQ(r.err.find("rewrite check"), std::string::npos) << r.err;
}

TEST(CodeMapping, MappingStatisticsAtExit) {
    auto root = rig::make_glibc_root("mapstats", {"guestdyn_load"}, {"libtv_plain.so"});
    auto r = run(root, "guestdyn_load", {"/system/lib/libtv_plain.so"}, {"TARVEL_MAPSTATS=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("tarvel: \\[mapstats\\] \\d+ live mappings; MB mapped / MB dirty "
                          "or swapped\n(tarvel: \\[mapstats\\] +[0-9.]+ +[0-9.]+  .*\n){9}")))
        << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("tarvel: \\[mapstats\\] +[0-9.]+ MB  native code +/system/lib/libtv_plain.so\n")))
        << r.err;
}

TEST(CodeMapping, PristineLibrariesAreNotRewritten) {
    auto root = rig::make_glibc_root("pristine", {"guestdyn_load"}, {"libtv_svc.so"});
    std::filesystem::rename(root.host("/system/lib/libtv_svc.so"), root.host("/system/lib/libcrypto.so"));
    // Kept as it is, its code runs in the translator, system call and all;
    // rewritten, it runs natively.
    auto r = run(root, "guestdyn_load", {"/system/lib/libcrypto.so"}, {"TARVEL_STATS=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/system/lib/libcrypto.so: 10057\n");
    EXPECT_EQ(stat_of(r.err, "translator: entered"), 1) << r.err;
    EXPECT_GT(stat_of(r.err, "times,"), 0) << r.err;
    r = run(root, "guestdyn_load", {"/system/lib/libcrypto.so"}, {"TARVEL_STATS=1", "TARVEL_PRISTINE_SKIP=libcrypto.so"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/system/lib/libcrypto.so: 10057\n");
    EXPECT_EQ(stat_of(r.err, "translator: entered"), 0) << r.err;
    EXPECT_EQ(stat_of(r.err, "times,"), 0) << r.err;
}

} // namespace
