// Start-up of the runner: the command line, the launch spec, the ELF loader
// and the initial stack, seen from outside.
#include "rig.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace {

// Starts the runner with good and bad command lines, launch specs and ELF images, and judges it by
// exit status, output, reports and the files left behind. Refusals are compared with the last
// report line, which err_of picks out, or an empty string when there is none. Guests that do start
// print key=value lines, which info_of turns into a map for the checks on arguments, environment
// and auxiliary vector. Damaged images are real programs changed in memory and written into the
// test's root, so the root must be made first.
std::string err_of(const rig::result &r) {
    auto v = rig::report_lines(r.err);
    return v.empty() ? "" : v.back();
}

// A copy of a probe with its bytes changed by edit, placed in the root.
void patched_probe(const rig::root &r, const std::string &probe, const std::string &as,
                   void (*edit)(std::string &elf)) {
    // The bytes come from the built probe, not from the root, so a test may patch a probe it never
    // listed in make_root.
    std::string elf = rig::read_file(rig::probe(probe));
    edit(elf);
    rig::write_file(r.host("/system/bin/" + as), elf);
}

// The result points into the string's own buffer: writes through it change the image, and it is
// void once the string is resized or appended to. The table is found by e_phoff, so the file
// header must still be intact when this is called.
Elf64_Phdr *phdrs(std::string &elf, int *n) {
    auto *eh = (Elf64_Ehdr *)elf.data();
    *n = eh->e_phnum;
    return (Elf64_Phdr *)(elf.data() + eh->e_phoff);
}

TEST(Startup, UsageNeedsExactlyTwoArguments) {
    for (auto args : {std::vector<std::string>{rig::runner()}, {rig::runner(), "a"}, {rig::runner(), "a", "b", "c"}}) {
        auto r = rig::run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(err_of(r), "usage: " + rig::runner() + " <rootfs> <launch spec file>");
    }
}

// One refused spec and the whole last report line expected. The marks in message are needed
// because both paths are known only once the root and the spec file exist.
struct fatal_case {
    const char *what;
    std::vector<std::string> spec;
    std::string message;  // "%S" stands for the spec path, "%R" for the root
};

TEST(Startup, FatalSpecProblemsExitWithTwo) {
    // The exe line already supplies argv[0], so 255 arg lines make 256 arguments in all and the
    // last one is refused; 254 is the most a spec can add.
    std::vector<std::string> args256 = {"exe /system/bin/probe_info"};
    for (int i = 0; i < 255; i++) args256.push_back("arg a");
    // Here nothing is taken up beforehand: A=0 to A=255 are 256 entries, and the expected message
    // names A=255, so 255 fit.
    std::vector<std::string> env256 = {"exe /system/bin/probe_info"};
    for (int i = 0; i < 256; i++) env256.push_back("env A=" + std::to_string(i));
    std::vector<std::string> sock9 = {"exe /system/bin/probe_info"};
    for (int i = 0; i < 9; i++) sock9.push_back("socket s" + std::to_string(i) + " /dev/socket/s" + std::to_string(i));
    const fatal_case cases[] = {
        {"arg before exe", {"arg x", "exe /system/bin/probe_info"},
         "tarvel: bad launch spec line (exe must come first): arg x"},
        {"unknown directive", {"exe /system/bin/probe_info", "exec /x"},
         "tarvel: bad launch spec line (exe must come first): exec /x"},
        {"comments only", {"# nothing", "", "#exe /system/bin/probe_info"}, "tarvel: launch spec has no exe line: %S"},
        {"a 256th argument", args256, "tarvel: bad launch spec line (exe must come first): arg a"},
        {"a 256th environment entry", env256, "tarvel: bad launch spec line (exe must come first): env A=255"},
        {"a ninth socket", sock9, "tarvel: bad launch spec line (exe must come first): socket s8 /dev/socket/s8"},
        {"socket with one word", {"exe /system/bin/probe_info", "socket lonely"}, "tarvel: bad socket line: socket lonely"},
        {"socket name over 63 characters",
         {"exe /system/bin/probe_info", "socket " + std::string(64, 'n') + " /dev/socket/x"},
         "tarvel: bad socket line: socket " + std::string(64, 'n') + " /dev/socket/x"},
        {"unreadable uid", {"exe /system/bin/probe_info", "uid root"},
         "tarvel: bad launch spec line (exe must come first): uid root"},
        {"once with text after it", {"exe /system/bin/probe_info", "once more"},
         "tarvel: bad launch spec line (exe must come first): once more"},
        {"exe that does not exist", {"exe /system/bin/none"}, "tarvel: cannot open: %R/system/bin/none"},
    };
    auto root = rig::make_root("startup-fatal", {"probe_info"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string spec = rig::spec(root, "spec", c.spec);
        auto r = rig::run({rig::runner(), root.path, spec});
        std::string want = c.message;
        if (auto at = want.find("%S"); at != std::string::npos) want.replace(at, 2, spec);
        if (auto at = want.find("%R"); at != std::string::npos) want.replace(at, 2, root.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(err_of(r), want);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Startup, MissingSpecAndRoot) {
    auto root = rig::make_root("startup-missing", {"probe_info"});
    auto r = rig::run({rig::runner(), root.path, root.path + "/../no-such-spec"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(err_of(r), "tarvel: cannot open launch spec: " + root.path + "/../no-such-spec");

    std::string spec = rig::spec(root, "spec", {"exe /system/bin/probe_info"});
    // The runner's own answer to a missing root: tarvel_confine makes no
    // sandbox for a root that is not there and starts nothing, so this one
    // runner starts outside it.
    rig::opts bare;
    bare.unconfined = true;
    r = rig::run({rig::runner(), root.path + "/nowhere", spec}, bare);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(err_of(r), "tarvel: " + root.path + "/nowhere: No such file or directory");
    // Inside the sandbox the same start ends at tarvel_confine, with nothing run.
    r = rig::run({rig::runner(), root.path + "/nowhere", spec});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(Startup, IncludeNestsBoundedly) {
    auto root = rig::make_root("startup-include", {"probe_info"});
    std::string self = std::filesystem::path(root.path).parent_path().string() + "/self.spec";
    // The file names itself, so nothing but the runner's own depth limit ends the reading; the
    // include that goes too deep is refused with the general message for bad lines.
    rig::write_file(self, "include " + self + "\n");
    std::string spec = rig::spec(root, "spec", {"exe /system/bin/probe_info", "include " + self});
    // Outside the host sandbox: its rules name the spec a starter gives,
    // not the host files that spec includes.
    rig::opts bare;
    bare.unconfined = true;
    auto r = rig::run({rig::runner(), root.path, spec}, bare);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(err_of(r), "tarvel: bad launch spec line (exe must come first): include " + self);
}

TEST(Startup, ElfChecks) {
    auto root = rig::make_root("startup-elf", {"probe_exit4k"});
    // A program of the host serves as the foreign machine type, so this case needs a host whose
    // programs are not aarch64 ELF64.
    std::filesystem::copy_file("/bin/true", root.host("/system/bin/x86"));
    patched_probe(root, "probe_exit", "exec_type", [](std::string &e) { ((Elf64_Ehdr *)e.data())->e_type = ET_EXEC; });
    patched_probe(root, "probe_exit", "rwx", [](std::string &e) {
        int n;
        Elf64_Phdr *p = phdrs(e, &n);
        for (int i = 0; i < n; i++)
            if (p[i].p_type == PT_LOAD && (p[i].p_flags & PF_X)) p[i].p_flags |= PF_W;
    });
    patched_probe(root, "probe_exit", "elf32", [](std::string &e) { e[EI_CLASS] = ELFCLASS32; });
    const struct {
        const char *exe, *message;
    } cases[] = {
        {"x86", "not an aarch64 ELF64"},
        {"elf32", "not an aarch64 ELF64"},
        {"exec_type", "not position independent"},
        {"rwx", "writable executable segment"},
        {"probe_exit4k", "segments with different permissions share a 16K page (4K-aligned ELF)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.exe);
        auto r = rig::run_guest(root, {std::string("exe /system/bin/") + c.exe});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(err_of(r), std::string("tarvel: ") + c.message + ": " + root.host("/system/bin/") + c.exe);
    }
}

TEST(Startup, EqualFlagsMayShareAPage) {
    // The 4 KiB build with every segment made read-only plus execute for the
    // code: equal flags on one 16 KiB page load and run.
    auto root = rig::make_root("startup-equal", {});
    // This is the build that ElfChecks sees refused. With one set of flags for all loaded segments
    // the shared 16K page has no conflict, but the data is now read-only, so the probe must reach
    // its exit without writing to it.
    patched_probe(root, "probe_exit4k", "same", [](std::string &e) {
        int n;
        Elf64_Phdr *p = phdrs(e, &n);
        for (int i = 0; i < n; i++)
            if (p[i].p_type == PT_LOAD) p[i].p_flags = PF_R | PF_X;
    });
    auto r = rig::run_guest(root, {"exe /system/bin/same", "arg 7"});
    EXPECT_EQ(r.status, 7) << r.err;
}

// Cuts at the first equals sign, so env[0]=A=1 gives the key env[0] and the value A=1. Lines
// without one are skipped, and a repeated key keeps its last value. Looking up a missing key
// yields an empty string, so a test that expects an empty value should also check a count such as
// argc.
std::map<std::string, std::string> info_of(const std::string &out) {
    std::map<std::string, std::string> m;
    for (auto &l : rig::lines(out)) {
        auto eq = l.find('=');
        if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return m;
}

TEST(Startup, GuestSeesTheSpecifiedVectors) {
    auto root = rig::make_root("startup-vectors", {"probe_info"});
    std::filesystem::rename(root.host("/system/bin/probe_info"), root.host("/system/bin/app_process64"));
    // Bytes 48 69 0a are H, i and a newline, which the probe prints as \x0a; 42 3d 32 spell B=2.
    // The lone digit of argx 4 makes no byte, leaving an empty argument that still counts towards
    // argc. The two numbers after uid are the user and the group.
    auto r = rig::run_guest(root,
                            {"exe /system/bin/app_process64", "argv0 zygote64", "arg plain", "argx 48690a", "argx 4",
                             "env A=1", "envx 423d32", "uid 10057 10058"},
                            {{"GUEST_FOO=1", "BAR=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = info_of(r.out);
    EXPECT_EQ(m["argc"], "4");
    EXPECT_EQ(m["argv[0]"], "zygote64");
    EXPECT_EQ(m["argv[1]"], "plain");
    EXPECT_EQ(m["argv[2]"], "Hi\\x0a");
    EXPECT_EQ(m["argv[3]"], "");
    EXPECT_EQ(m["env[0]"], "A=1");
    EXPECT_EQ(m["env[1]"], "B=2");
    EXPECT_EQ(m["env[2]"], "FOO=1");
    EXPECT_EQ(m["envc"], "3") << "only GUEST_ variables pass, without their prefix";
    EXPECT_EQ(m["sp_mod16"], "0");
    EXPECT_EQ(m["auxv_pairs"], "19");
    EXPECT_EQ(m["auxv[16]"], "31 execfn=zygote64");
    // Type 6 is AT_PAGESZ: the guest is told of pages of 0x4000, that is 16384 bytes.
    EXPECT_EQ(m["auxv[3]"], "6 0x4000");
    EXPECT_EQ(m["auxv[11]"], "16 0x1fb");
    EXPECT_EQ(m["auxv[4]"], "7 0x0") << "no interpreter: AT_BASE 0";
    EXPECT_EQ(rig::lines(r.out).back().substr(0, 34), "uname=0 sysname=Linux nodename=loc");
    EXPECT_TRUE(rig::has_line(r.out, "uid=10057 euid=10057 gid=10058 egid=10058"));
    // The order is part of the check. The last entry is AT_NULL, type 0, which ends the vector and
    // is counted among the 19 pairs.
    const int types[] = {3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 16, 17, 23, 25, 26, 31, 33, 0};
    // Compares the type number with the space behind it; without the space, type 3 would also
    // match an entry of type 31.
    for (int i = 0; i < 19; i++)
        EXPECT_EQ(m["auxv[" + std::to_string(i) + "]"].substr(0, std::to_string(types[i]).size() + 1),
                  std::to_string(types[i]) + " ");
}

// The spec file as it stands on disk: a line longer than the reader's 32 KiB
// buffer goes on as a line of its own, comments and empty lines are skipped,
// the last line needs no newline; hex pairs are read as up to two digits.
TEST(Startup, SpecLinesAsTheReaderTakesThem) {
    auto root = rig::make_root("startup-lines", {"probe_info"});
    std::string dir = std::filesystem::path(root.path).parent_path().string();
    // The buffer holds 32767 characters and a NUL. Four go to the word arg and its blank, 32763 to
    // the x's, so the cut falls exactly where arg tail begins, though no newline stands there in
    // the file. One x more or less would shift the cut and spoil the next line.
    const std::string xs(32767 - 4, 'x');  // "arg " and these fill the buffer but for its NUL
    rig::write_file(dir + "/lines.spec", "exe /system/bin/probe_info\n# a comment\n\narg " + xs +
                                             "arg tail\nargx 4g41\nargx zz41\nargx  a41\nargx 414\narg last");
    auto r = rig::run({rig::runner(), root.path, dir + "/lines.spec"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = info_of(r.out);
    EXPECT_EQ(m["argc"], "8");
    EXPECT_EQ(m["argv[1]"].find_first_not_of('x'), std::string::npos) << "the probe prints its start only";
    EXPECT_EQ(m["argv[2]"], "tail") << "the rest of the long line, a line of its own";
    EXPECT_EQ(m["argv[3]"], "\\x04A") << "4g: the 4 alone";
    EXPECT_EQ(m["argv[4]"], "") << "zz: a zero byte first";
    EXPECT_EQ(m["argv[5]"], "") << "a blank and a: not a hex digit first, a zero byte";
    EXPECT_EQ(m["argv[6]"], "A") << "the odd last digit is dropped";
    EXPECT_EQ(m["argv[7]"], "last");
}

TEST(Startup, StackAlignedForEveryStringLength) {
    auto root = rig::make_root("startup-align", {"probe_info"});
    // Lengths 0 to 15 push the strings on the stack through every remainder of 16, so a stack
    // pointer that was not padded for would be misaligned on some of them.
    for (int len = 0; len < 16; len++) {
        auto r = rig::run_guest(root, {"exe /system/bin/probe_info", "arg " + std::string(len, 'a')});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(info_of(r.out)["sp_mod16"], "0") << len;
    }
}

TEST(Startup, EnvironmentLimitDropsGuestVariablesQuietly) {
    auto root = rig::make_root("startup-envlimit", {"probe_info"});
    std::vector<std::string> spec = {"exe /system/bin/probe_info", "socket zygote /dev/socket/zygote"};
    // 250 spec entries and 10 GUEST_ variables are 260, five over the limit of 255. The spec's
    // entries are kept, five of the guest variables fit, and nothing is left for the variable of
    // the socket.
    for (int i = 0; i < 250; i++) spec.push_back("env E" + std::to_string(i) + "=1");
    rig::opts o;
    for (int i = 0; i < 10; i++) o.env.push_back("GUEST_G" + std::to_string(i) + "=1");
    o.env.push_back("TARVEL_SOCKDIR=" + rig::scratch("startup-envlimit-sock"));
    std::filesystem::create_directories(root.host("/dev/socket"));
    auto r = rig::run_guest(root, spec, o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = info_of(r.out);
    EXPECT_EQ(m["envc"], "255");
    int guest = 0;
    for (auto &l : rig::lines(r.out)) {
        // Matches lines such as env[250]=G0=1, where =G can come only from a GUEST_ variable: the
        // spec's names start with E.
        guest += l.find("=G") != std::string::npos && l.rfind("env[", 0) == 0;
        EXPECT_EQ(l.find("ANDROID_SOCKET_"), std::string::npos);
    }
    EXPECT_EQ(guest, 5);
    EXPECT_EQ(rig::report_lines(r.err).size(), 0u);
}

TEST(Startup, SpecSocketsAreListeningAndNamed) {
    auto root = rig::make_root("startup-socket", {"probe_info"});
    std::string sockdir = rig::scratch("startup-socket-dir");
    std::filesystem::create_directories(root.host("/dev/socket"));
    auto r = rig::run_guest(root,
                            {"exe /system/bin/probe_info", "socket zygote /dev/socket/zygote",
                             "socket evil /../../escape-from-root"},
                            {{"TARVEL_SOCKDIR=" + sockdir}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The runner's side of the socket goes into the socket directory under another name, while the
    // guest's path holds only a regular file as a placeholder.
    EXPECT_TRUE(rig::exists(sockdir + "/p1e3e90ce8e344938"));
    EXPECT_TRUE(rig::exists(root.host("/dev/socket/zygote")));
    EXPECT_TRUE(std::filesystem::is_regular_file(root.host("/dev/socket/zygote")));
    auto m = info_of(r.out);
    // Only the names are compared, 22 and 20 characters with the equals sign; the values are left
    // open. The order is that of the socket lines.
    EXPECT_EQ(m["env[0]"].substr(0, 22), "ANDROID_SOCKET_zygote=");
    EXPECT_EQ(m["env[1]"].substr(0, 20), "ANDROID_SOCKET_evil=");
    // ".." stays inside the root: the placeholder lands at the root's top.
    EXPECT_TRUE(rig::exists(root.host("/escape-from-root")));
    // Two folders above the root is where the file would land if both .. steps were followed on
    // the host.
    EXPECT_FALSE(rig::exists(std::filesystem::path(root.path).parent_path().parent_path().string() +
                             "/escape-from-root"));
    bool id_file = false;
    for (auto &e : std::filesystem::directory_iterator(sockdir)) id_file |= e.path().filename().string().rfind("id.", 0) == 0;
    EXPECT_TRUE(id_file) << "the runner writes its id file in the socket directory";
}

TEST(Startup, OnceDeletesTheFileThatSaysIt) {
    auto root = rig::make_root("startup-once", {"probe_exit"});
    std::string dir = std::filesystem::path(root.path).parent_path().string();
    // The arg stands before once in the included file; exit status 3 shows that its lines were
    // used even though the file is removed.
    rig::write_file(dir + "/inner.spec", "arg 3\nonce\n");
    std::string outer = rig::spec(root, "outer.spec", {"exe /system/bin/probe_exit", "include " + dir + "/inner.spec"});
    // Outside the host sandbox: its rules let a runner read the spec it is
    // given, not include others or remove files beside the root (the specs
    // a runner writes for itself lie in its scratch folder).
    rig::opts bare;
    bare.unconfined = true;
    auto r = rig::run({rig::runner(), root.path, outer}, bare);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(rig::exists(dir + "/inner.spec"));
    EXPECT_TRUE(rig::exists(outer));
    outer = rig::spec(root, "outer.spec", {"exe /system/bin/probe_exit", "arg 4", "once"});
    r = rig::run({rig::runner(), root.path, outer}, bare);
    EXPECT_EQ(r.status, 4);
    EXPECT_FALSE(rig::exists(outer));
}

TEST(Startup, InterpreterRunsFirst) {
    auto root = rig::make_root("startup-interp", {"probe_interp", "probe_dyn"});
    // The trace is switched on for the interp line checked below; its bias differs between runs or
    // builds, so the check stops at the equals sign.
    auto r = rig::run_guest(root, {"exe /system/bin/probe_dyn", "arg x"}, {{"TARVEL_TRACE=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "interp: base_matches=1 entry_set=1 phdr_set=1 argc=2 argv0=/system/bin/probe_dyn\n");
    EXPECT_NE(r.err.find("| interp /system/bin/probe_interp bias="), std::string::npos) << r.err;
}

TEST(Startup, ExitStatusIsTheGuests) {
    auto root = rig::make_root("startup-exit", {"probe_exit"});
    for (int code : {0, 1, 42, 255}) {
        auto r = rig::run_guest(root, {"exe /system/bin/probe_exit", "arg " + std::to_string(code)});
        EXPECT_EQ(r.status, code);
    }
    auto r = rig::run_guest(root, {"exe /system/bin/probe_exit", "arg 9", "arg thread"});
    EXPECT_EQ(r.status, 9);
}

TEST(Startup, StackHasAGuardBelowIt) {
    auto root = rig::make_root("startup-stack", {"probe_stack"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_stack"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lowest byte readable (top page aligned)\n");
    r = rig::run_guest(root, {"exe /system/bin/probe_stack", "arg below"});
    EXPECT_EQ(r.status, 128 + 11);
}

TEST(Startup, ProgramHeadersOutsideEverySegment) {
    // The headers moved past the end of every segment's file range, and no
    // PT_PHDR to say where they are loaded.
    auto root = rig::make_root("startup-phdr", {});
    patched_probe(root, "probe_exit", "phdr", [](std::string &e) {
        auto *eh = (Elf64_Ehdr *)e.data();
        std::string table = e.substr(eh->e_phoff, (size_t)eh->e_phnum * sizeof(Elf64_Phdr));
        // Rounds the end of the file up to a multiple of 8 so that the table is aligned: a size of
        // 1001 gives 1008.
        uint64_t at = (e.size() + 7) & ~7ull;
        e.resize(at);
        e += table;
        // Growing the string may have moved its buffer, so the header pointer is taken afresh; the
        // old one must not be used.
        eh = (Elf64_Ehdr *)e.data();
        eh->e_phoff = at;
        auto *p = (Elf64_Phdr *)(e.data() + at);
        for (int i = 0; i < eh->e_phnum; i++)
            if (p[i].p_type == PT_PHDR) p[i].p_type = PT_NULL;
    });
    auto r = rig::run_guest(root, {"exe /system/bin/phdr"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(err_of(r), "tarvel: program headers are not inside any loaded segment: " + root.host("/system/bin/phdr"));
}

// The headers of a real program (a static glibc program) changed at random,
// over a hundred times from a fixed seed, and the change that once made the
// runner reserve 536 GiB for good: a byte of the second segment's address
// flipped. Every run ends within seconds, by the program's own exit, the
// loader's refusal or a fault of the guest's code, never by a fault in the
// runner's own.
TEST(Startup, MutatedHeadersEndEveryRun) {
    auto root = rig::make_root("startup-mutated", {});
    const std::string elf = rig::read_file(rig::guest("guest_hello_static"));
    const auto *eh = (const Elf64_Ehdr *)elf.data();
    // Offsets and lengths of the file header, the program headers and the section headers; the
    // random changes fall inside these ranges only.
    const struct {
        uint64_t at, len;
    } parts[] = {{0, sizeof(Elf64_Ehdr)},
                 {eh->e_phoff, eh->e_phnum * sizeof(Elf64_Phdr)},
                 {eh->e_shoff, eh->e_shnum * sizeof(Elf64_Shdr)}};
    std::vector<std::string> images;
    std::string wide = elf;
    int n;
    Elf64_Phdr *p = phdrs(wide, &n);
    // Byte 4 of the little-endian address holds bits 32 to 39, so flipping 0x80 there changes bit
    // 39 and moves the second loadable segment by 512 GiB. The counter rises only on PT_LOAD
    // entries, since the test of the type comes first.
    for (int i = 0, loads = 0; i < n; i++)
        if (p[i].p_type == PT_LOAD && ++loads == 2) ((unsigned char *)&p[i].p_vaddr)[4] ^= 0x80;
    images.push_back(wide);
    // The seed must stay fixed: the sequence of mt19937 is set by the standard, so a given name
    // stands for the same image on every run and a failure can be repeated.
    std::mt19937 rnd(14);
    for (int i = 0; i < 128; i++) {
        std::string e = elf;
        // One to three changes for each image. The three parts are equally likely whatever their
        // size, so the short file header is hit often.
        for (int k = 0, changes = 1 + (int)(rnd() % 3); k < changes; k++) {
            const auto &part = parts[rnd() % 3];
            // The mask lies between 1 and 255, never 0, so each change really alters its byte;
            // only a second hit on the same byte could undo it.
            e[part.at + rnd() % part.len] ^= (char)(1 + rnd() % 255);
        }
        images.push_back(e);
    }
    std::vector<std::string> specs;
    // Index 0 is the widened image and 1 to 128 are the random ones. All files are written before
    // the threads start, so the workers only read the list of specs.
    for (size_t i = 0; i < images.size(); i++) {
        std::string name = "m" + std::to_string(i);
        rig::write_file(root.host("/system/bin/" + name), images[i]);
        specs.push_back(rig::spec(root, name + ".spec", {"exe /system/bin/" + name}));
    }
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> bad;
    int refused = 0, ran = 0;
    // Both threads run this. Raising next hands each index to one thread only, and a thread stops
    // at its first index past the list.
    auto worker = [&] {
        for (size_t i; (i = next++) < specs.size();) {
            rig::opts o;
            o.timeout_s = 60;
            auto r = rig::run({rig::runner(), root.path, specs[i]}, o);
            // These words in the report tell a crash of the runner's own code from a fault of the
            // guest, which is an accepted ending.
            bool runner_fault = r.err.find("fault in runner function") != std::string::npos ||
                                r.err.find("(runner code)") != std::string::npos;
            // Taken only after the run has ended, so that two runs can overlap; it guards bad,
            // refused and ran, which both threads change.
            std::lock_guard<std::mutex> g(lock);
            if (r.timed_out || runner_fault)
                bad.push_back("m" + std::to_string(i) + (r.timed_out ? " did not end" : " faulted in the runner") +
                              ":\n" + r.err);
            else if (r.status == 2 && err_of(r).rfind("tarvel: ", 0) == 0)
                refused++;
            else
                ran++;
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < 2; i++) pool.emplace_back(worker);
    for (auto &t : pool) t.join();
    for (auto &b : bad) ADD_FAILURE() << b;
    // The workers only sort m0 into a group; this further run checks its exact refusal, the span
    // of more than 4 GiB caused by the flipped bit.
    auto first = rig::run({rig::runner(), root.path, specs[0]});
    EXPECT_EQ(err_of(first), "tarvel: segments span more than 4 GiB: " + root.host("/system/bin/m0"));
    EXPECT_EQ(first.status, 2);
    // Both outcomes occur: the seed changes bytes that matter and ones that do not.
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0);
}

TEST(Startup, HiddenReportStream) {
    auto root = rig::make_root("startup-hidden", {"probe_sys"});
    // Call 0 is unimplemented, so it yields both a result line from the guest, which must vanish,
    // and a report, which must still arrive.
    auto r = rig::run_guest(root, {"exe /system/bin/probe_sys", "arg 0"}, {{"TARVEL_GUEST_STDIO_NULL=1"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "the guest's standard output is the null device";
    EXPECT_NE(r.err.find("tarvel: the guest's 0, 1 and 2 are the null device; reports go here (descriptor "),
              std::string::npos);
    EXPECT_NE(r.err.find("tarvel: unimplemented linux syscall 0 (0, 0, 0)"), std::string::npos);
}

}  // namespace
