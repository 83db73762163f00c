// Guest paths to host files: one table of guest paths (absolute, relative,
// against a directory descriptor) and the host file each must name.
#include "rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Gives the inode number as text, or "none" when stat fails, so a missing fixture file shows up as
// "ino=none" in the wanted line.
std::string ino_of(const std::string &host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "none";
}

TEST(Paths, EachGuestPathNamesItsHostFile) {
    auto root = rig::make_root("paths", {"probe_path"});
    // The parent directory of the root holds host files the guest has no path to of its own. Only
    // dl is made visible, through the mount below; outside stays unmounted.
    std::string top = fs::path(root.path).parent_path().string();
    rig::write_file(root.host("/etc/hosts"), "root hosts\n");
    rig::write_file(root.host("/system/lib64/libx.so"), "libx\n");
    rig::write_file(root.host("/storage/emulated/0/Mac/x"), "root mac x\n");
    rig::write_file(top + "/outside/secret", "host secret\n");
    rig::write_file(top + "/dl/a.txt", "mac a\n");
    // One mount is a guest directory, a tab and a host directory. The directory made at the same
    // place inside the root stays empty, so reading "mac a" there proves that the mount was
    // followed.
    rig::write_mounts(root, "/storage/emulated/0/Mac/Downloads\t" + top + "/dl\n");
    fs::create_directories(root.host("/storage/emulated/0/Mac/Downloads"));
    fs::create_directories(root.host("/data/local/tmp"));
    fs::create_symlink("/system/lib64", root.host("/x"));
    fs::create_symlink(top + "/outside", root.host("/data/local/tmp/escape"));
    fs::create_symlink("../../../etc", root.host("/data/local/tmp/rel"));
    // This link climbs further than the three levels of /data/local/tmp, so its extra ".." steps
    // must stop at the guest's root.
    fs::create_symlink("../../../../../../../../..", root.host("/data/local/tmp/up"));
    fs::create_symlink(top + "/dl", root.host("/data/local/tmp/tomac"));
    // l0 -> l1 -> ... -> l40 -> /etc/hosts: 41 links from l0, 40 from l1.
    for (int i = 0; i <= 40; i++)
        fs::create_symlink(i == 40 ? std::string("/etc/hosts") : "l" + std::to_string(i + 1),
                           root.host("/data/local/tmp/l" + std::to_string(i)));
    // Builds a path of 1 + 2100 * 2 = 4201 bytes, past Linux's PATH_MAX of 4096, for the
    // name-too-long case.
    std::string deep = "/";
    for (int i = 0; i < 2100; i++) deep += "a/";

    std::string hosts = ino_of(root.host("/etc/hosts"));
    std::string mac_a = ino_of(top + "/dl/a.txt");
    std::string mac_x = ino_of(root.host("/storage/emulated/0/Mac/x"));
    struct tcase {
        std::string arg, want;
    };
    // Before the bar stands the directory to open first, or "-" for none; after it comes the path
    // to look up. Wanted errors are negative errno values: -2 is ENOENT, -36 ENAMETOOLONG and -40
    // ELOOP. escape and tomac are both absolute links to host directories, but only tomac's target
    // is mounted, so only tomac may lead anywhere. l1 follows 40 links and resolves; l0 needs a
    // 41st and fails.
    const tcase cases[] = {
        {"-|/etc/hosts", "ino=" + hosts + " text=root hosts"},
        {"-|/../../etc/hosts", "ino=" + hosts + " text=root hosts"},
        {"-|../../etc/hosts", "ino=" + hosts + " text=root hosts"},
        {"-|etc/./hosts", "ino=" + hosts + " text=root hosts"},
        {"/data/local/tmp|../../../../etc/hosts", "ino=" + hosts + " text=root hosts"},
        {"-|/proc/self/root/etc/hosts", "ino=" + hosts + " text=root hosts"},
        {"-|/x/libx.so", "ino=" + ino_of(root.host("/system/lib64/libx.so")) + " text=libx"},
        {"/data/local/tmp|rel/hosts", "ino=" + hosts + " text=root hosts"},
        {"-|/data/local/tmp/up/etc/hosts", "ino=" + hosts + " text=root hosts"},
        // Links the guest made to host paths stay inside the root.
        {"-|/data/local/tmp/escape/secret", "stat=-2 open=-2"},
        {"-|data/local/tmp/escape/secret", "stat=-2 open=-2"},
        {"/data/local/tmp|escape/secret", "stat=-2 open=-2"},
        {"-|" + top + "/outside/secret", "stat=-2 open=-2"},
        // The Mac folder mount, and ".." out of it back into the root.
        {"-|/storage/emulated/0/Mac/Downloads/a.txt", "ino=" + mac_a + " text=mac a"},
        {"-|/storage/emulated/0/Mac/Downloads/../x", "ino=" + mac_x + " text=root mac x"},
        {"/storage/emulated/0/Mac/Downloads|a.txt", "ino=" + mac_a + " text=mac a"},
        {"/storage/emulated/0/Mac/Downloads|../x", "ino=" + mac_x + " text=root mac x"},
        {"/storage/emulated/0/Mac/Downloads|../../../../../../etc/hosts", "ino=" + hosts + " text=root hosts"},
        {"-|/data/local/tmp/tomac/a.txt", "ino=" + mac_a + " text=mac a"},
        // The host's descriptor directory is a floor of its own.
        {"/proc/self/fd|../../../etc/hosts", "stat=-2 open=-2"},
        {"-|/proc/1/fd", "stat=-2 open=-2"},
        {"-|/data/local/tmp/l1", "ino=" + hosts + " text=root hosts"},
        {"-|/data/local/tmp/l0", "stat=-40 open=-40"},
        {"-|" + deep, "stat=-36 open=-36"},
    };
    std::vector<std::string> spec = {"exe /system/bin/probe_path"};
    for (auto &c : cases) spec.push_back("arg " + c.arg);
    auto r = rig::run_guest(root, spec);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = rig::lines(r.out);
    // The probe answers each argument with one line. The count must match before the loop uses a
    // line's index to pick its case.
    ASSERT_EQ(out.size(), std::size(cases)) << r.out << r.err;
    // Answers are numbered from 1, so cases[0] wants "1 ino=... text=root hosts". The path is cut
    // to 80 characters so that a failure on the 4201-byte case stays readable.
    for (size_t i = 0; i < out.size(); i++)
        EXPECT_EQ(out[i], std::to_string(i + 1) + " " + cases[i].want) << cases[i].arg.substr(0, 80);
}

}  // namespace
