// The synthesized /proc: its texts as golden cases, the process's own
// directories and links, and the pool of files behind the texts.
#include "rig.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace {

namespace fs = std::filesystem;

// Runs the probe with one argument per operation, written "verb:path". The leading "pid" argument
// makes it print the line that pids() reads, and together with A and B it fixes the start of the
// cmdline and environ texts that the tests compare. The uid matters because several texts differ
// between an app uid such as 10057 and a system one such as 1000.
rig::result proc(const rig::root &root, int uid, const std::vector<std::string> &ops, const rig::opts &o = {}) {
    std::vector<std::string> spec = {"exe /system/bin/probe_procfs", "uid " + std::to_string(uid), "env A=1",
                                     "env B=two", "arg pid"};
    for (auto &op : ops) spec.push_back("arg " + op);
    return rig::run_guest(root, spec, o);
}

// The probe's line for a path, unescaped.
std::string text_of(const rig::result &r, const std::string &path) {
    // Takes the first line that begins with the path and ": ", so when one path is read twice only
    // the first answer is returned. "(no line)" tells a missing answer from an empty text.
    for (auto &l : rig::lines(r.out)) {
        if (l.rfind(path + ": ", 0) != 0) continue;
        std::string out, s = l.substr(path.size() + 2);
        for (size_t i = 0; i < s.size(); i++) {
            // An escape is four characters, such as \x0a. The bound lets one that ends the line
            // through: with i = 0 and size 4, i + 3 is 3, still inside. A backslash that starts no
            // such escape is copied as it stands.
            if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
                out += (char)std::stoi(s.substr(i + 2, 2), nullptr, 16);
                // Skips three characters here and the fourth through the loop's own increment.
                i += 3;
            } else {
                out += s[i];
            }
        }
        return out;
    }
    return "(no line)";
}

// Returns the line still escaped, and the first match wins. A prefix that also begins another
// path's line therefore needs its closing colon, as in "/proc/self:".
std::string line_of(const rig::result &r, const std::string &prefix) {
    for (auto &l : rig::lines(r.out))
        if (l.rfind(prefix, 0) == 0) return l;
    return "(no line)";
}

// Returns through pointers because a fatal gtest assertion can only be used in a function that
// returns void.
void pids(const rig::result &r, long *pid, long *ppid) {
    ASSERT_EQ(sscanf(line_of(r, "pid ").c_str(), "pid %ld ppid %ld", pid, ppid), 2);
}

// Builds the whole expected status text from the few values that vary. Sizes are in kB and all
// follow from the resident size R with integer division. For R = 8000, VmSize is 16793216, VmPeak
// 16993216, VmHWM 28000, RssAnon and RssFile 3600, RssShmem 800, VmData 4198304, VmLib 4000 and
// VmPTE 8000 / 16 / 25 + 200 = 220.
std::string status_text(const std::string &name, long pid, long ppid, long uid, long rss, bool app) {
    long R = rss, V = 2 * R + 16777216;
    char b[4096];
    // Two of an app's groups come from its uid: 10057 gives "3003 9997 20057 50057". For other
    // uids the list is empty and the line ends right after the tab.
    std::string groups = app ? "3003 9997 " + std::to_string(uid + 10000) + " " + std::to_string(uid + 40000) : "";
    // Capability masks in hex: none for an app, the low 41 bits set for the rest. The same string
    // fills CapPrm, CapEff and CapBnd.
    std::string caps = app ? "0000000000000000" : "000001ffffffffff";
    // The arguments must stay in the order of the fields. The two context switch counts depend on
    // the pid alone, so they can be foretold: pid 4321 gives 4321 % 997 + 1500 = 1833 and 4321 %
    // 89 + 120 = 169. Seccomp shows mode 2 with one filter for an app and zeros otherwise.
    snprintf(b, sizeof b,
             "Name:\t%s\nUmask:\t0077\nState:\tR (running)\nTgid:\t%ld\nNgid:\t0\nPid:\t%ld\nPPid:\t%ld\n"
             "TracerPid:\t0\nUid:\t%ld\t%ld\t%ld\t%ld\nGid:\t%ld\t%ld\t%ld\t%ld\nFDSize:\t512\nGroups:\t%s\n"
             "VmPeak:\t%8ld kB\nVmSize:\t%8ld kB\nVmLck:\t       0 kB\nVmPin:\t       0 kB\nVmHWM:\t%8ld kB\n"
             "VmRSS:\t%8ld kB\nRssAnon:\t%8ld kB\nRssFile:\t%8ld kB\nRssShmem:\t%8ld kB\nVmData:\t%8ld kB\n"
             "VmStk:\t     136 kB\nVmExe:\t      24 kB\nVmLib:\t%8ld kB\nVmPTE:\t%8ld kB\nVmSwap:\t       0 kB\n"
             "CoreDumping:\t0\nTHP_enabled:\t1\nuntag_mask:\t0xffffffffffffff\ntagged_addr_ctrl:\t0x1\n"
             "Threads:\t1\nSigQ:\t0/30339\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
             "SigBlk:\t0000000080001204\nSigIgn:\t0000000000000001\nSigCgt:\t0000006e400084f8\n"
             "CapInh:\t0000000000000000\nCapPrm:\t%s\nCapEff:\t%s\nCapBnd:\t%s\nCapAmb:\t0000000000000000\n"
             "NoNewPrivs:\t0\nSeccomp:\t%d\nSeccomp_filters:\t%d\nSpeculation_Store_Bypass:\tthread vulnerable\n"
             "SpeculationIndirectBranch:\tunknown\nCpus_allowed:\tff\nCpus_allowed_list:\t0-7\nMems_allowed:\t1\n"
             "Mems_allowed_list:\t0\nvoluntary_ctxt_switches:\t%ld\nnonvoluntary_ctxt_switches:\t%ld\n",
             name.c_str(), pid, pid, ppid, uid, uid, uid, uid, uid, uid, uid, uid, groups.c_str(),
             2 * R + 16977216, V, R + 20000, R, R * 45 / 100, R * 45 / 100, R / 10, V / 4, R / 2, R / 16 / 25 + 200,
             caps.c_str(), caps.c_str(), caps.c_str(), app ? 2 : 0, app ? 1 : 0, pid % 997 + 1500, pid % 89 + 120);
    return b;
}

// Runs once on each side of the 9999 boundary that separates app uids from the others, since
// groups, capabilities and seccomp change there.
TEST(Proc, StatusStatAndTheStartUpBlocks) {
    auto root = rig::make_root("proc-status", {"probe_procfs"});
    for (int uid : {10057, 1000}) {
        SCOPED_TRACE(uid);
        auto r = proc(root, uid, {"cat:/proc/self/status", "cat:/proc/self/stat", "cat:/proc/self/environ",
                                  "cat:/proc/self/cmdline", "rename:zygote"});
        ASSERT_EQ(r.status, 0) << r.err;
        long pid, ppid;
        pids(r, &pid, &ppid);
        std::string status = text_of(r, "/proc/self/status");
        // The resident size differs from run to run, so it is read back from the text itself and
        // then used to rebuild every other size. Spaces in the scan format also match the tab and
        // the padding.
        long rss = 0;
        sscanf(status.c_str() + status.find("VmRSS:"), "VmRSS: %ld", &rss);
        EXPECT_GT(rss, 0);
        EXPECT_EQ(status, status_text("probe_procfs", pid, ppid, uid, rss, uid > 9999));
        std::string stat = text_of(r, "/proc/self/stat");
        std::smatch m;
        // Spells out all 52 fields of a stat line. Groups 1 and 2 are the pid and the parent; 3
        // and 4, the process group and session, only have to be numbers. Group 5 is field 28, the
        // start of the stack, and the 24 zeros after it are fields 29 to 52.
        ASSERT_TRUE(std::regex_match(stat, m, std::regex(R"((\d+) \(probe_procfs\) R (\d+) (\d+) (\d+) 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 0 0 0 18446744073709551615 0 0 (\d+)( 0){24}\n)")))
            << stat;
        EXPECT_EQ(std::stol(m[1]), pid);
        EXPECT_EQ(std::stol(m[2]), ppid);
        // The stack must start above the low 4 GiB of addresses.
        EXPECT_GT(std::stoull(m[5]), 0x100000000ull);
        // The length is given because a plain literal would end at its first NUL. "A=1" and
        // "B=two" with one NUL each make 4 + 6 = 10 bytes.
        EXPECT_EQ(text_of(r, "/proc/self/environ"), std::string("A=1\0B=two\0", 10));
        std::string cmd = text_of(r, "/proc/self/cmdline");
        // 24 bytes of path, a NUL, "pid" and another NUL make 29. The operations that follow in
        // the command line are not compared.
        EXPECT_EQ(cmd.substr(0, 29), std::string("/system/bin/probe_procfs\0pid\0", 29));
        // Renamed by writing over its arguments: the name and one NUL.
        EXPECT_EQ(line_of(r, "renamed: "), "renamed: zygote\\x00");
    }
}

// Reads the texts first as an app and then as uid 1000, because the mount table, mountinfo and the
// CPU list come out differently in the second run.
TEST(Proc, FixedTexts) {
    auto root = rig::make_root("proc-texts", {"probe_procfs"});
    auto app = proc(root, 10057, {"cat:/proc/version", "cat:/proc/meminfo", "cat:/proc/mounts",
                                  "cat:/proc/self/mountinfo", "cat:/proc/self/uid_map", "cat:/proc/tty/drivers",
                                  "cat:/proc/filesystems", "cat:/proc/self/attr/current", "cat:/proc/loadavg",
                                  "cat:/proc/cpuinfo", "cat:/proc/1/stat", "cat:/proc/1/status"});
    ASSERT_EQ(app.status, 0) << app.err;
    // Compares the 59 characters up to and including the opening bracket; what follows it is left
    // unchecked.
    EXPECT_EQ(text_of(app, "/proc/version").substr(0, 59),
              "Linux version 6.6.66-android15-8-g8c41a2f7d3b9-ab13154628 (");
    EXPECT_EQ(text_of(app, "/proc/meminfo"),
              "MemTotal:        8388608 kB\nMemFree:         4194304 kB\nMemAvailable:    4194304 kB\n");
    auto mounts = rig::lines(text_of(app, "/proc/mounts"));
    ASSERT_EQ(mounts.size(), 13u);
    EXPECT_EQ(mounts[0], "/dev/block/dm-6 / erofs ro,seclabel,relatime,user_xattr,acl,cache_strategy=readaround 0 0");
    EXPECT_EQ(mounts[12].substr(0, 38), "/dev/block/dm-52 /data f2fs rw,lazytim");
    // Must have as many entries as /proc/mounts. The first has id 30 and parent 1, and the next
    // two count on from it with 30 as their parent. Device dm-6 turns into 253:6, while tmpfs and
    // devpts get 0:20 and 0:21.
    auto info = rig::lines(text_of(app, "/proc/self/mountinfo"));
    ASSERT_EQ(info.size(), 13u);
    EXPECT_EQ(info[0], "30 1 253:6 / / ro - erofs /dev/block/dm-6 "
                       "ro,seclabel,relatime,user_xattr,acl,cache_strategy=readaround");
    EXPECT_EQ(info[1], "31 30 0:20 / /dev rw,nosuid - tmpfs tmpfs "
                       "rw,seclabel,nosuid,relatime,size=5738840k,nr_inodes=1434710,mode=755");
    EXPECT_EQ(info[2], "32 30 0:21 / /dev/pts rw - devpts devpts rw,seclabel,relatime,mode=600,ptmxmode=000");
    // Both starts are 0 and the length is 4294967295, so ids map to themselves. Each number is
    // padded to ten columns.
    EXPECT_EQ(text_of(app, "/proc/self/uid_map"), "         0          0 4294967295\n");
    EXPECT_EQ(rig::lines(text_of(app, "/proc/tty/drivers")).size(), 7u);
    auto fsl = rig::lines(text_of(app, "/proc/filesystems"));
    ASSERT_EQ(fsl.size(), 33u);
    EXPECT_EQ(fsl[0], "nodev\tsysfs");
    // A file system that needs a block device has an empty first column, so the line starts with
    // the tab.
    EXPECT_EQ(fsl[18], "\text4");
    EXPECT_EQ(fsl[32], "nodev\tfunctionfs");
    // There is no newline at the end of this text.
    EXPECT_EQ(text_of(app, "/proc/self/attr/current"), "u:r:tarvel:s0");
    EXPECT_TRUE(std::regex_match(text_of(app, "/proc/loadavg"),
                                 std::regex(R"(\d+\.\d\d \d+\.\d\d \d+\.\d\d 2/\d+ \d+\n)")));
    EXPECT_EQ(text_of(app, "/proc/cpuinfo"),
              "processor\t: 0\nBogoMIPS\t: 38.40\nFeatures\t: fp asimd aes pmull sha1 sha2 crc32 atomics\n"
              "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd81\n"
              "CPU revision\t: 1\n\n");
    EXPECT_EQ(text_of(app, "/proc/1/stat"), "-2");  // no guest process
    EXPECT_EQ(text_of(app, "/proc/1/status"), "-2");

    // Written only after the app run, whose cpuinfo held a single processor block. The next run
    // reads the range 0-3 and has to list four.
    rig::write_file(root.host("/sys/devices/system/cpu/possible"), "0-3\n");
    auto sys = proc(root, 1000, {"cat:/proc/mounts", "cat:/proc/self/mountinfo", "cat:/proc/cpuinfo"});
    EXPECT_EQ(text_of(sys, "/proc/mounts"),
              "rootfs / rootfs rw 0 0\ntmpfs /dev tmpfs rw 0 0\nproc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n"
              "selinuxfs /sys/fs/selinux selinuxfs rw 0 0\n/dev/block/data /data ext4 rw 0 0\n");
    EXPECT_EQ(text_of(sys, "/proc/self/mountinfo"), "-2");  // declined: no such guest file
    std::string cpus = text_of(sys, "/proc/cpuinfo");
    // A block is eight lines of text and one blank line, so four blocks hold 36 newlines.
    EXPECT_EQ(std::count(cpus.begin(), cpus.end(), '\n'), 4 * 9);
    EXPECT_NE(cpus.find("processor\t: 3\n"), std::string::npos);
}

// Uses two guest runs on one root: the boot id has to be the same in both, while the uuid has to
// change at every read, even within one run.
TEST(Proc, BootIdStaysAndUuidsDiffer) {
    auto root = rig::make_root("proc-ids", {"probe_procfs"});
    auto a = proc(root, 0, {"cat:/proc/sys/kernel/random/boot_id", "cat:/proc/sys/kernel/random/uuid",
                            "cat:/proc/sys/kernel/random/uuid"});
    auto b = proc(root, 0, {"cat:/proc/sys/kernel/random/boot_id"});
    // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    std::regex id(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n)");
    std::string boot = text_of(a, "/proc/sys/kernel/random/boot_id");
    EXPECT_TRUE(std::regex_match(boot, id)) << boot;
    EXPECT_EQ(boot, text_of(b, "/proc/sys/kernel/random/boot_id"));
    std::vector<std::string> uuids;
    // text_of would return the first of the two uuid answers twice, so the lines are collected by
    // hand.
    for (auto &l : rig::lines(a.out))
        if (l.rfind("/proc/sys/kernel/random/uuid: ", 0) == 0) uuids.push_back(l);
    ASSERT_EQ(uuids.size(), 2u);
    EXPECT_NE(uuids[0], uuids[1]);
    EXPECT_TRUE(std::regex_match(text_of(a, "/proc/sys/kernel/random/uuid"), id));
}

TEST(Proc, DirectoriesLinksAndThePool) {
    auto root = rig::make_root("proc-dirs", {"probe_procfs"});
    fs::create_directories(root.host("/proc"));
    // A file in the root's own /proc, which has to be listed beside the synthesized names.
    rig::write_file(root.host("/proc/hostfile"), "");
    rig::write_file(root.host("/data/mapped"), std::string(32768, 'm'));
    // The order counts: lowmap and mapfile come before the read of maps, so that both mappings
    // exist when its text is made. TARVEL_STATS=1 is needed for the count of generated files
    // looked up in stderr below.
    auto r = proc(root, 10057, {"list:/proc", "list:/proc/self", "list:/proc/self/task", "list:/proc/self/fd",
                                "readlink:/proc/self/fd/0", "lstat:/proc/self/fd/0", "readlink:/proc/self/exe",
                                "readlink:/proc/self/root", "cloexec:/proc/self/status", "pool:/proc/self/status",
                                "lowmap", "mapfile:/data/mapped", "cat:/proc/self/maps", "forkpool:/proc/self/status", "stat:/proc/self/status",
                                "stat:/proc/self"},
                    {{"TARVEL_STATS=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    long pid, ppid;
    pids(r, &pid, &ppid);
    // The number after each slash is the directory entry's type: 4 a directory, 8 a regular file,
    // 10 a link.
    std::string names = " self/10 thread-self/10 asound/4 bootconfig/8 buddyinfo/8 bus/4 cgroups/8 cmdline/8 "
                        "consoles/8 cpuinfo/8 crypto/8 device-tree/10 devices/8 diskstats/8 driver/4 "
                        "dynamic_debug/4 execdomains/8 fb/8 filesystems/8 fs/4 interrupts/8 iomem/8 ioports/8 "
                        "irq/4 kallsyms/8 key-users/8 keys/8 kmsg/8 kpagecgroup/8 kpagecount/8 kpageflags/8 "
                        "loadavg/8 locks/8 meminfo/8 misc/8 modules/8 mounts/10 net/10 pagetypeinfo/8 "
                        "partitions/8 pressure/4 schedstat/8 scsi/4 slabinfo/8 softirqs/8 stat/8 swaps/8 sys/4 "
                        "sysrq-trigger/8 sysvipc/4 timer_list/8 tty/4 uid_cputime/4 uid_io/4 uptime/8 version/8 "
                        "vmallocinfo/8 vmstat/8 zoneinfo/8";
    // Compared whole and in order: first the root's own file, then the process's directory, then
    // the fixed names.
    EXPECT_EQ(line_of(r, "/proc:"), "/proc: hostfile/8 " + std::to_string(pid) + "/4" + names + " (0)");
    std::string self = line_of(r, "/proc/self:");
    // The space in front ties the match to the start of a name, so that "fd/4" is not found at the
    // tail of a longer one.
    for (const char *e : {"status/8", "maps/8", "fd/4", "task/4", "attr/4", "wchan/8"})
        EXPECT_NE(self.find(std::string(" ") + e), std::string::npos) << e;
    EXPECT_EQ(line_of(r, "/proc/self/task:"), "/proc/self/task: " + std::to_string(pid) + "/4 (0)");
    std::string fds = line_of(r, "/proc/self/fd:");
    const std::regex number(R"( (\d+)/)");
    // Descriptor numbers of 1000 and above must not show up in the guest's listing.
    for (auto it = std::sregex_iterator(fds.begin(), fds.end(), number); it != std::sregex_iterator(); ++it)
        EXPECT_LT(std::stol((*it)[1]), 1000) << fds;
    // Standard input depends on how the tests are run, so either the null device or a pipe is
    // accepted.
    EXPECT_TRUE(std::regex_match(line_of(r, "readlink /proc/self/fd/0"),
                                 std::regex(R"(readlink /proc/self/fd/0: \d+ (/dev/null|pipe:\[\d+\]))")));
    // Mode 0xa140 is a symbolic link with permissions 0500.
    EXPECT_EQ(line_of(r, "lstat /proc/self/fd/0"), "lstat /proc/self/fd/0: 0 mode=0xa140 nlink=1 size=64 dev=22");
    // The number is the length readlink returns: the path has 24 characters.
    EXPECT_EQ(line_of(r, "readlink /proc/self/exe"), "readlink /proc/self/exe: 24 /system/bin/probe_procfs");
    EXPECT_EQ(line_of(r, "readlink /proc/self/root"), "readlink /proc/self/root: 1 /");
    // O_CLOEXEC is honoured; a closed file is used again, a shared one never.
    EXPECT_EQ(line_of(r, "cloexec"), "cloexec 0 1");
    EXPECT_EQ(line_of(r, "pool"), "pool reused=1 after_dup_new=1 kept=1 nine_distinct=1 texts=1");
    // The maps: the low window's memory at guest addresses, the window once.
    std::string low = line_of(r, "lowmap ");
    // The prefix is nine characters long, so the hex digits start at offset 9.
    ASSERT_EQ(low.substr(0, 9), "lowmap 0x") << low;
    unsigned long long at = std::stoull(low.substr(9), nullptr, 16);
    ASSERT_LT(at, 0x100000000ull);
    std::string maps = text_of(r, "/proc/self/maps");
    char want[64];
    // The mapping is 32768 = 0x8000 bytes long. One at 0x12340000 would be wanted as
    // "12340000-12348000".
    snprintf(want, sizeof want, "\n%08llx-%08llx rw-p 00000000 00:00 0 \n", at, at + 32768);
    // The newline put in front lets the first line match too, and keeps the address from matching
    // the tail of a longer one.
    EXPECT_NE(("\n" + maps).find(want), std::string::npos) << maps;
    std::string window;
    int windows = 0, stacks = 0;
    for (auto &l : rig::lines(maps)) {
        unsigned long long lo, hi;
        // The low window is the line without any access rights that spans exactly 4 GiB. It has to
        // appear once, although guest mappings inside it are listed on lines of their own.
        if (sscanf(l.c_str(), "%llx-%llx", &lo, &hi) == 2 && hi - lo == 0x100000000ull && l.find(" ---p ") != std::string::npos)
            windows++;
        stacks += l.find("[stack]") != std::string::npos;
    }
    EXPECT_EQ(windows, 1) << maps;
    EXPECT_EQ(stacks, 1);
    // A mapped file: its line names the guest path and the offset, and its
    // map_files link answers the same path.
    std::smatch mapped;
    std::string mf = line_of(r, "mapfile ");
    // 12 is the length of /data/mapped, as answered by the link under map_files.
    ASSERT_TRUE(std::regex_match(mf, mapped, std::regex(R"(mapfile 0x([0-9a-f]+) 12 /data/mapped)"))) << mf;
    unsigned long long m_at = std::stoull(mapped[1], nullptr, 16);
    // The file is 32768 bytes and the mapping covers 16384 of them from offset 0x4000, which is
    // its second half.
    snprintf(want, sizeof want, "\n%08llx-%08llx r--p 00004000 00:00 0 ", m_at, m_at + 16384);
    // The extra newline moves everything by one, and the match begins at the newline before the
    // line. The two cancel out, so the offset can be used in maps unchanged.
    size_t line = ("\n" + maps).find(want);  // where the line starts in maps
    ASSERT_NE(line, std::string::npos) << maps;
    std::string mline = maps.substr(line, maps.find('\n', line) - line);
    // The name is what follows the last space, which works because this path contains none.
    EXPECT_EQ(mline.substr(mline.rfind(' ') + 1), "/data/mapped") << mline;
    std::smatch made;
    ASSERT_TRUE(std::regex_search(r.err, made, std::regex(R"(\[tarvel\] generated files: (\d+) made, (\d+) times one used again)")))
        << r.err;
    // At least two reuses have to be counted, in step with the pool and the forkpool parent, which
    // each report reused=1.
    EXPECT_GE(std::stol(made[2]), 2);
    // After a fork the child must get a new file holding its own text, while the parent goes on
    // reusing the earlier one.
    EXPECT_EQ(line_of(r, "forkpool child"), "forkpool child new=1 own_text=1");
    EXPECT_EQ(line_of(r, "forkpool parent"), "forkpool parent reused=1 child_status=0");
    // Mode 0x8124 is a regular file with permissions 0444. Its size is 0 although reading it gives
    // text.
    EXPECT_EQ(line_of(r, "stat /proc/self/status"), "stat /proc/self/status: 0 mode=0x8124 nlink=1 size=0 dev=22");
    // Mode 0x416d is a directory with permissions 0555. The colon in the prefix is needed because
    // the line for /proc/self/status comes earlier and would match without it.
    EXPECT_EQ(line_of(r, "stat /proc/self:"), "stat /proc/self: 0 mode=0x416d nlink=3 size=0 dev=22");
}

// Which paths the synthesized /proc answers, and how: each row is a path
// ('@' for the probe's pid), the uid it runs as, and what its open, stat and
// first bytes are. "open -2 ... host" rows fall through to the root's own
// /proc files, which the fixture lays beside the synthesized ones.
TEST(Proc, TableOfPaths) {
    auto root = rig::make_root("proc-table", {"probe_procfs"});
    // Real files placed where the synthesized /proc might answer. Reading "host" proves that a
    // path fell through to the root, and any other result proves that it did not.
    for (const char *f : {"/proc/1/status", "/proc/1/stat", "/proc/0/stat", "/proc/1/oom_adj",
                          "/proc/thread-self/status", "/proc/self/mountinfo", "/proc/sys/kernel/random/uuidx"})
        rig::write_file(root.host(f), "host\n");
    struct row {
        int uid;
        const char *path;
        std::string want;  // a regex for what follows "look <path>: "
    };
    // Four backslashes in the source are two in the regex, which match the single one of the
    // probe's \x0a. Errors are negative errno values: -21 is EISDIR, from reading a directory, and
    // -2 is ENOENT.
    const char *dir = "open 0 stat 0 dir read -21", *host = "open 0 stat 0 file read host\\\\x0a",
               *none = "open -2 stat -2 none read ";
    const std::string text = "open 0 stat 0 file read ";
    const std::string id = text + "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\\\x0a";
    const std::string status = text + "Name:\\\\x09probe_procfs\\\\x0aUmask:.*";
    const std::string self_stat = text + "@ \\(probe_procfs\\) R .*";
    const std::string maps = text + "[0-9a-f]{8,}-[0-9a-f]{8,} .*";
    const std::string attr = text + "u:r:tarvel:s0";
    const std::string ids = text + " {9}0 {10}0 4294967295\\\\x0a";
    const std::string app_mounts = text + "/dev/block/dm-6 / erofs ro,.*";
    // Neighbouring rows mark where a rule ends. selfish is not taken for self, and uuidx is not
    // taken for uuid. thread-self/stat is synthesized but thread-self/status comes from the root.
    // /proc/1/stat can be found by stat yet not opened, although the root has such a file.
    const row rows[] = {
        {10057, "/proc/self", dir},
        {10057, "/proc/self/", dir},
        {10057, "/proc/@", dir},
        {10057, "/proc/thread-self", dir},
        {10057, "/proc/selfish", none},
        {10057, "/proc/self/environ", "open 0 stat 0 file read A=1\\\\x00B=two\\\\x00"},
        {10057, "/proc/thread-self/environ", "open 0 stat 0 file read A=1\\\\x00B=two\\\\x00"},
        {10057, "/proc/self/map_files", dir},
        {10057, "/proc/@/map_files/", dir},
        {10057, "/proc/self/map_files/1000-2000", "open -1 stat -2 none read "},
        {10057, "/proc/self/task", dir},
        {10057, "/proc/@/task/", dir},
        {10057, "/proc/self/task/@/comm", "open 0 stat 0 file read [a-z_]+\\\\x0a"},
        {10057, "/proc/self/task/@/status", text + "Name:\\\\x09[a-z_]+\\\\x0aUmask:.*"},
        {10057, "/proc/self/task/@/stat", text + "@ \\([a-z_]+\\) [RS] .*"},
        {10057, "/proc/self/task/@/wchan", none},
        {10057, "/proc/self/task/999999999/comm", none},
        {10057, "/proc/self/task/abc/attr/current", attr},
        {10057, "/proc/self/fd", dir},
        {10057, "/proc/@/fd/", dir},
        {10057, "/proc/self/maps", maps},
        {10057, "/proc/thread-self/maps", maps},
        {10057, "/proc/@/maps", maps},
        {10057, "/proc/@/cmdline", text + "/system/bin/probe_procfs\\\\x00pid\\\\x00look:.*"},
        {10057, "/proc/self/attr/prev", attr},
        {10057, "/proc/1/attr/current", attr},
        {10057, "/proc/version", text + "Linux version 6\\.6\\.66-android15.*"},
        {10057, "/proc/filesystems", text + "nodev\\\\x09sysfs\\\\x0a.*"},
        {10057, "/proc/tty/drivers", text + "/dev/tty .*"},
        {10057, "/proc/self/uid_map", ids},
        {10057, "/proc/self/gid_map", ids},
        {10057, "/proc/loadavg", text + "[0-9]+\\.[0-9]{2} .*"},
        {10057, "/proc/cpuinfo", text + "processor\\\\x09: 0\\\\x0a.*"},
        {10057, "/proc/mounts", app_mounts},
        {1000, "/proc/mounts", text + "rootfs / rootfs rw 0 0\\\\x0a.*"},
        {10057, "/proc/self/mounts", app_mounts},
        {10057, "/proc/self/mountinfo", text + "30 1 253:6 / / ro - erofs .*"},
        {1000, "/proc/self/mountinfo", host},
        {10057, "/proc/@/status", status},
        {10057, "/proc/self/status", status},
        {10057, "/proc/1/status", host},
        {10057, "/proc/thread-self/status", host},
        {10057, "/proc/sys/kernel/random/boot_id", id},
        {10057, "/proc/sys/kernel/random/uuid", id},
        {10057, "/proc/sys/kernel/random/uuidx", host},
        {10057, "/proc/meminfo", text + "MemTotal: +8388608 kB\\\\x0a.*"},
        {10057, "/proc/self/stat", self_stat},
        {10057, "/proc/thread-self/stat", self_stat},
        {10057, "/proc/@/stat", self_stat},
        {10057, "/proc/1/stat", "open -2 stat 0 file read "},
        {10057, "/proc/0/stat", host},
        {10057, "/proc/@/oom_score_adj", text + "0\\\\x0a"},
        {10057, "/proc/@/oom_adj", text + "0\\\\x0a"},
        {10057, "/proc/@/timerslack_ns", text + "0\\\\x0a"},
        {10057, "/proc/1/oom_adj", "open -2 stat 0 file read "},
        {10057, "/proc/1/timerslack_ns", none},
        {10057, "/proc/self/../self/status", status},
        {10057, "/proc/self//environ", "open 0 stat 0 file read A=1\\\\x00B=two\\\\x00"},
    };
    // A uid belongs to a whole guest process, so the rows are grouped into one run for each uid.
    for (int uid : {10057, 1000}) {
        std::vector<std::string> ops;
        for (const row &r : rows)
            if (r.uid == uid) ops.push_back(std::string("look:") + r.path);
        auto got = proc(root, uid, ops);
        ASSERT_EQ(got.status, 0) << got.err;
        long pid, ppid;
        pids(got, &pid, &ppid);
        for (const row &r : rows) {
            if (r.uid != uid) continue;
            // The probe repeats the path as it was given, so the '@' stays in the prefix. Only the
            // wanted text gets the real pid put in.
            std::string line = line_of(got, std::string("look ") + r.path + ": ");
            std::string want = std::regex_replace(r.want, std::regex("@"), std::to_string(pid));
            // 7 is "look " plus ": ", so for /proc/self the answer starts at 10 + 7 = 17. The
            // minimum is for "(no line)", which is shorter than that: substr throws when its start
            // lies past the end.
            std::string shown = line.substr(std::min(line.size(), strlen(r.path) + 7));
            // The whole answer has to match, so rows without a closing ".*" also fix where the
            // text ends.
            EXPECT_TRUE(std::regex_match(shown, std::regex(want))) << uid << " " << r.path << ": " << line;
        }
    }
}

TEST(Proc, ScratchDirectoryIsTheRunnersOwn) {
    auto root = rig::make_root("proc-scratch", {"probe_procfs"});
    std::string top = fs::path(root.path).parent_path().string();
    fs::create_directories(top + "/open");
    // Permissions 0777, the case of a directory that others can write to.
    fs::permissions(top + "/open", fs::perms::all);
    fs::create_directories(root.host("/data/local/tmp"));
    // Counts the scratch folders in a directory. One that does not exist counts as 0, and the
    // check comes first because the iterator throws on a missing directory.
    auto self_dirs = [](const std::string &dir) {
        int n = 0;
        if (fs::exists(dir))
            for (auto &e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("tarvel.self.", 0) == 0;
        return n;
    };
    // The scratch folders of /proc/self are looked for while the guest
    // runs: they are removed when it ends.
    auto seen_in = [&](const std::string &tmp, const std::string &dir) {
        // A marker left by the previous call would let the guest finish at once, perhaps before
        // its scratch folder was seen.
        fs::remove(root.host("/data/local/tmp/done"));
        std::string spec = rig::spec(root, "scratch.spec",
                                     {"exe /system/bin/probe_procfs", "arg list:/proc/self",
                                      "arg waitfor:/data/local/tmp/done"});
        // The runner is started in a child so that the test can watch the directory while the
        // guest waits for the marker. TARVEL_TMP is set there as well, which leaves the test's own
        // environment alone.
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            setenv("TARVEL_TMP", tmp.c_str(), 1);
            rig::exec_runner(root.path, spec);
            // Reached only when the runner could not be started. _exit keeps the child from
            // running the test program's exit handlers, and 127 makes the status check below fail.
            _exit(127);
        }
        int n = 0;
        // Looks every 20 ms, at most 3000 times, so it gives up after about 60 seconds.
        for (int t = 0; t < 3000 && (n = self_dirs(dir)) == 0; t++) usleep(20000);
        // Written whether or not a folder was seen, since the guest ends only when the marker
        // appears and waitpid would otherwise block.
        rig::write_file(root.host("/data/local/tmp/done"), "");
        int st = -1;
        waitpid(pid, &st, 0);
        EXPECT_EQ(st, 0);
        // Checked after waitpid, because the folder is removed only when the guest ends.
        EXPECT_EQ(self_dirs(dir), 0) << "left behind in " << dir;
        return n;
    };
    // A directory of its own is made 0700; one open to others is not taken,
    // the one beside the root serves instead.
    EXPECT_EQ(seen_in(top + "/own", top + "/own"), 1);
    EXPECT_EQ(fs::status(top + "/own").permissions(), fs::perms::owner_all);
    // Asks for the open directory but looks in tmp beside the root, where the folder has to appear
    // instead.
    EXPECT_EQ(seen_in(top + "/open", top + "/tmp"), 1);
    EXPECT_EQ(self_dirs(top + "/open"), 0);
}

}  // namespace
