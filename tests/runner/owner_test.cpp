// Ownership kept in attributes of the guest files, the guest's own
// attributes and labels, the checks that keep one app out of another's
// files, the file systems an app sees, and memory files.
#include "rig.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs the operations in order within one guest process. A second call starts a new guest, so only
// what was stored in the root's files carries over between calls.
rig::result as(const rig::root &root, int uid, const std::vector<std::string> &ops, const rig::opts &o = {}) {
    std::vector<std::string> spec = {"exe /system/bin/probe_owner", "uid " + std::to_string(uid)};
    for (auto &op : ops) spec.push_back("arg " + op);
    return rig::run_guest(root, spec, o);
}

// The host attribute user.tarvel.owner of a host file: "length:uid,gid".
std::string owner_attr(const std::string &host) {
    // There is room for three words although two are printed. The length in front tells them
    // apart: 8 means uid and gid alone, 12 would mean a third word.
    uint32_t w[3];
    // lgetxattr does not follow a symbolic link. A failure of any kind, not only a missing
    // attribute, comes out as "none".
    ssize_t n = lgetxattr(host.c_str(), "user.tarvel.owner", w, sizeof w);
    if (n < 0) return "none";
    return std::to_string(n) + ":" + std::to_string(w[0]) + "," + std::to_string(w[1]);
}

struct stat host_stat(const std::string &host) {
    // Zeroed first, so a failed lstat yields mode 0 and the mode checks of the callers fail
    // instead of reading garbage.
    struct stat st = {};
    lstat(host.c_str(), &st);
    return st;
}

void expect_lines(const rig::result &r, const std::vector<std::string> &want) {
    // ASSERT returns from this helper only; the calling test goes on with its next step.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig::lines(r.out), want) << r.err;
}

rig::root make(const std::string &name) {
    auto root = rig::make_root(name, {"probe_owner"});
    // These directories are made from the host and not by a guest. The tests rely on the
    // difference between them: an app may create files in /data/local/tmp but gets EACCES in
    // /data/app.
    fs::create_directories(root.host("/data/local/tmp"));
    fs::create_directories(root.host("/data/app"));
    // An empty file is enough, since it is opened, checked and asked for its device but not run.
    rig::write_file(root.host("/system/bin/sh"), "");
    return root;
}

TEST(Owner, NewFilesCarryTheCreatorAndTheUmask) {
    auto root = make("owner-new");
    // 0x8180 is a regular file, 0x8000, with mode 0600.
    expect_lines(as(root, 10057, {"create:/data/local/tmp/app", "stat:/data/local/tmp/app"}),
                 {"create 0", "stat uid=10057 gid=10057 mode=0x8180"});
    // Eight bytes are two 32-bit words, the uid and the gid.
    EXPECT_EQ(owner_attr(root.host("/data/local/tmp/app")), "8:10057,10057");
    EXPECT_EQ(host_stat(root.host("/data/local/tmp/app")).st_mode & 0777, 0600u);
    expect_lines(as(root, 0, {"create:/data/local/tmp/root"}), {"create 0"});
    // A file made by uid 0 gets no attribute, so a missing one has to be read as root's.
    EXPECT_EQ(owner_attr(root.host("/data/local/tmp/root")), "none");
    // 0666 without the bits of umask 022 leaves 0644, and the host file itself must have that
    // mode.
    expect_lines(as(root, 10057, {"create:/data/local/tmp/wide:0666"}, {{"TARVEL_UMASK=022"}}), {"create 0"});
    EXPECT_EQ(host_stat(root.host("/data/local/tmp/wide")).st_mode & 0777, 0644u);
}

TEST(Owner, ChownAndChmodLeaveTheHostOwner) {
    auto root = make("owner-chown");
    rig::write_file(root.host("/data/f"), "x");
    // Sets the mode outright, so that the first stat's 0x81a4, a regular file with 0644, does not
    // depend on how the file was written.
    chmod(root.host("/data/f").c_str(), 0644);
    // The link points to /x, which this test does not create, so lchown and lstat have to work on
    // the link itself.
    fs::create_symlink("/x", root.host("/data/ln"));
    // Taken before the guest runs, to show afterwards that its chown to 1000 went into the
    // attribute and left the host uid alone.
    struct stat before = host_stat(root.host("/data/f"));
    expect_lines(as(root, 0, {"chown:/data/f:1000:1000", "stat:/data/f", "chmod:/data/f:0640", "stat:/data/f",
                              "lchown:/data/ln:1000:3003", "lstat:/data/ln"}),
                 {"chown 0", "stat uid=1000 gid=1000 mode=0x81a4", "chmod 0", "stat uid=1000 gid=1000 mode=0x81a0",
                  "lchown 0", "lstat uid=1000 gid=3003 mode=0xa1ff"});
    struct stat after = host_stat(root.host("/data/f"));
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode & 0777, 0640u);  // no mode word in the attribute: the host mode changes
    EXPECT_EQ(owner_attr(root.host("/data/f")), "8:1000,1000");
}

TEST(Owner, AppsStayOutOfEachOthersFiles) {
    auto root = make("owner-apps");
    // The installer's part: a data directory given to app 10057.
    expect_lines(as(root, 0, {"mkdir:/data/app/p1:0755", "chown:/data/app/p1:10057:10057", "chmod:/data/app/p1:0700",
                              "create:/data/app/shared:0666", "chmod:/data/app/shared:0666"}),
                 {"mkdir 0", "chown 0", "chmod 0", "create 0", "chmod 0"});
    // Inside its own directory the app may create files and directories. 0x41c0 is a directory,
    // 0x4000, with mode 0700. In /data/app, which is not its own, it gets -13, EACCES.
    auto app = as(root, 10057, {"create:/data/app/p1/f", "mkdir:/data/app/p1/sub", "stat:/data/app/p1/sub",
                                "create:/data/app/nope", "create:/data/app/nope2", "create:/data/local/tmp/ok"});
    expect_lines(app, {"create 0", "mkdir 0", "stat uid=10057 gid=10057 mode=0x41c0", "create -13", "create -13",
                       "create 0"});
    // The report names the host path, not the path the guest used.
    EXPECT_NE(app.err.find("tarvel: uid 10057 may not create " + root.host("/data/app/nope") +
                           " (not its directory): EACCES"),
              std::string::npos)
        << app.err;
    // Another app reaches nothing of it: no read, write, removal, renaming,
    // truncation, ownership, mode or attribute change, nor reading of its
    // user attributes.
    expect_lines(as(root, 10058, {"create:/data/app/p1/h", "open:/data/app/p1/f:r", "open:/data/app/p1/f:w",
                                  "open:/data/app/p1/f:trunc", "unlink:/data/app/p1/f",
                                  "rename:/data/app/p1/f:/data/local/tmp/stolen", "truncate:/data/app/p1/f",
                                  "chown:/data/app/p1/f:10058:10058", "chmod:/data/app/p1/f:0666",
                                  "setx:/data/app/p1/f:user.x:y", "getx:/data/app/p1/f:user.x",
                                  "open:/data/app/shared:w"}),
                 {"create -13", "open -13", "open -13", "open -13", "unlink -13", "rename -13", "truncate -13",
                  "chown -1", "chmod -1", "setx -13", "getx -13 ", "open 0"});
    // Looks from the host, so a removal or renaming that happened despite its error answer would
    // show.
    EXPECT_TRUE(rig::exists(root.host("/data/app/p1/f")));
    // The system uid and root pass.
    expect_lines(as(root, 1000, {"open:/data/app/p1/f:rw", "stat:/data/app/p1/f"}),
                 {"open 0", "stat uid=10057 gid=10057 mode=0x8180"});
    // The image's read-only parts answer EROFS, whoever asks.
    expect_lines(as(root, 0, {"access:/system/bin/sh:2", "access:/system/bin/sh:4"}), {"access -30", "access 0"});
    // For the app, too, the read-only answer -30 comes instead of the -13 it gets in a foreign
    // directory.
    expect_lines(as(root, 10057, {"open:/system/bin/sh:w", "create:/system/bin/new"}), {"open -30", "create -30"});
}

TEST(Owner, AttributesAndLabels) {
    auto root = make("owner-xattr");
    rig::write_file(root.host("/data/f"), "x");
    fs::create_symlink("/x", root.host("/data/ln"));
    // The folder lies beside the root and not in it, so the guest reaches it only through the
    // mount below.
    std::string mac = fs::path(root.path).parent_path().string() + "/mac";
    rig::write_file(mac + "/m.txt", "m");
    // The guest's attribute user.host is stored on the host as user.tarvel.x. followed by its full
    // name. Setting it from here gives the guest something to read on the mount, where its own
    // setx is answered with -95.
    setxattr((mac + "/m.txt").c_str(), "user.tarvel.x.user.host", "h", 1, 0);
    // A mount line is the guest path, a tab and the host path.
    rig::write_mounts(root, "/storage/emulated/0/Mac/Downloads\t" + mac + "\n");
    fs::create_directories(root.host("/storage/emulated/0/Mac/Downloads"));
    const std::string m = "/storage/emulated/0/Mac/Downloads/m.txt";
    // The label has 23 characters and a closing zero, 24 bytes: a buffer of 10 gives -34, ERANGE,
    // and size 0 only asks for the length. Flag 1 creates only, so the second setx of user.a gives
    // -17, EEXIST; flag 2 replaces only, so the absent user.b gives -61, ENODATA.
    expect_lines(as(root, 0, {"getx:/data/f:security.selinux", "getx:/data/f:security.selinux:10",
                              "getx:/data/f:security.selinux:0", "getx:/data/f:user.none", "setx:/data/f:user.a:1:1",
                              "setx:/data/f:user.a:2:1", "setx:/data/f:user.b:2:2", "getx:/data/f:user.a",
                              "rmx:/data/f:user.a", "rmx:/data/f:user.a", "lsetx:/data/ln:user.k:val",
                              "lgetx:/data/ln:user.k", "setx:" + m + ":user.a:v", "getx:" + m + ":user.host",
                              "fscreate:u:object_r:app_data_file:s0", "create:/data/labelled",
                              "getx:/data/labelled:security.selinux"}),
                 {"getx 24 u:object_r:unlabeled:s0", "getx -34 ", "getx 24 ", "getx -61 ", "setx 0", "setx -17",
                  "setx -61", "getx 1 1", "rmx 0", "rmx -61", "lsetx 0", "lgetx 3 val", "setx -95", "getx 1 h",
                  "fscreate 27 u:object_r:app_data_file:s0", "create 0", "getx 28 u:object_r:app_data_file:s0"});
    char label[64] = {};
    // fscreate took 27 bytes, but the stored label has 28, because the closing zero is kept with
    // it.
    EXPECT_EQ(getxattr(root.host("/data/labelled").c_str(), "user.tarvel.x.security.selinux", label, sizeof label),
              28);
    EXPECT_STREQ(label, "u:object_r:app_data_file:s0");
}

TEST(Owner, WhatAnAppSeesOfTheFileSystems) {
    auto root = make("owner-fs");
    rig::write_file(root.host("/data/f"), "x");
    // The numbers belong together: device 253:52 is 0xfd and 0x34, which make up the fsid word
    // 0xfd34, and the second fsid word repeats the type. Changing one of them means changing the
    // others.
    expect_lines(as(root, 10057, {"dev:/data/f", "statfs:/data", "dev:/system/bin/sh", "statfs:/proc/self/status"}),
                 {"dev 253:52", "statfs 0 type=0xf2f52010 fsid=0xfd34:0xf2f52010", "dev 253:6",
                  "statfs 0 type=0x9fa0 fsid=0x16:0x9fa0"});
    // The system uid gets a different answer for the same directory: the ext4 type and an fsid of
    // zero.
    auto sys = as(root, 1000, {"statfs:/data"});
    EXPECT_EQ(rig::lines(sys.out), std::vector<std::string>{"statfs 0 type=0xef53 fsid=0x0:0x0"});
}

TEST(Owner, MemoryFiles) {
    // The operations share one call because the limit counts files still open in the process; the
    // seventeenth gives -24, EMFILE. In the ashmem line, -22 is EINVAL, -1 EPERM and -25 ENOTTY.
    auto root = make("owner-memfd");
    // Sixteen JIT memory files at once, then no more; ashmem's requests.
    expect_lines(as(root, 0, {"jit:16", "jit:1", "ashmem"}),
                 {"jit 0", "jit -24", "ashmem size=8192 mask=7 ro=0 mask=1 rw=-22 seals=0x10 write=-1 plain=-25 -25"});
}

}  // namespace
