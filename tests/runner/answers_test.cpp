// Answers that programs test for give what Linux gives: a probe run under the
// runner as an app uid prints the lines it prints directly under the
// emulator, and Debian's own programs make, change and remove trees alike.
#include "rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t APP = 10057;

// A work folder the app uid may use in a direct run too.
std::string work_dir(const std::string &path) {
    fs::create_directories(path);
    if (getuid() == 0 && chown(path.c_str(), APP, APP) != 0) return "";
    return path;
}

TEST(LinuxAnswers, ProbeAsDirectly) {
    const std::string probe = "guest_linux_answers_static";
    auto root = rig::make_glibc_root("linux-answers", {probe});
    // Started through a link in both runs: the program's own file is the target.
    fs::create_symlink("/system/bin/" + probe, root.host("/system/bin/answers-link"));
    // The working directory is the root in both runs; each works in a folder of its own.
    ASSERT_FALSE(work_dir(root.host("/data/local/tmp/direct")).empty());
    ASSERT_FALSE(work_dir(root.host("/data/local/tmp/run")).empty());
    // The direct run as the app's uid passes through the test's folder and
    // the scratch folder above it, which another test may have made private.
    const fs::path top = fs::path(root.path).parent_path();
    for (const fs::path &p : {top.parent_path(), top})
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const std::string host_link = (top / "answers-link").string();
    fs::create_symlink(root.host("/system/bin/" + probe), host_link);

    // The cases in order, umask last: its exec ends the run. spawn's child
    // prints its umask as umask's does.
    const std::vector<std::string> cases = {"own", "same", "epoll", "small", "unix", "emfile", "links", "slash", "spawn", "umask"};
    std::vector<std::string> spec = {"exe /system/bin/answers-link", "uid 10057", "arg data/local/tmp/run"};
    for (const auto &c : cases) spec.push_back("arg " + c);
    rig::opts o;
    o.env = {"TARVEL_UMASK=022"};
    auto guest = rig::run_guest(root, spec, o);
    ASSERT_EQ(guest.status, 0) << guest.err;
    std::vector<std::string> argv = {host_link, "data/local/tmp/direct"};
    argv.insert(argv.end(), cases.begin(), cases.end());
    rig::opts here;
    here.cwd = root.path;
    auto direct = rig::run(argv, here);
    ASSERT_EQ(direct.status, 0) << direct.err;

    auto want = rig::lines(direct.out), got = rig::lines(guest.out);
    ASSERT_EQ(got.size(), want.size()) << guest.out << "--- directly:\n" << direct.out;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]);
    // The direct run is Linux's answer; these are the ones the runner once missed.
    const std::vector<std::string> expected = {
        "mkdir: ok stat self chmod ok chown ok mode 700",
        "symlink: ok lstat self lchown ok",
        "same file: ok relative=same absolute=same at=same",
        "epoll file: EPERM directory: EPERM",
        "epoll add: ok again EEXIST mod ok del ok del again ENOENT mod unknown ENOENT",
        "epoll number again: same ok",
        "epoll_create1 flag 1: EINVAL",
        "epoll in+out: 2 events socket 0x5 eventfd 0x5",
        "F_GETPIPE_SZ: pipe 65536 file EBADF",
        "closed: fchmod EBADF fchown EBADF tcgetpgrp EBADF fchownat empty EBADF faccessat empty EBADF",
        "prlimit: missing ESRCH self ok",
        "chown: other group EPERM own group ok",
        "exe: " + probe + " by pid same",
        "autobind: ok len 8 abstract yes five hex yes",
        "abstract bind: ok name same",
        "path bind: ok stat socket",
        "until EMFILE: socketpair EMFILE dup EMFILE top+1==limit yes stat when full ok close errors 0 after ok ok",
        "link to folder: O_DIRECTORY ok/dir +O_NONBLOCK ok/dir +O_NOFOLLOW ENOTDIR plain ok/dir slash ok/dir "
        "slash+O_NOFOLLOW ok/dir",
        "opendir link: ok, x listed",
        "link to file: O_DIRECTORY ENOTDIR slash ENOTDIR plain ok/file",
        "create with slash: missing EISDIR folder EISDIR file EISDIR link EISDIR excl EISDIR",
        "create without slash: folder EISDIR missing+O_DIRECTORY EINVAL read missing/ ENOENT",
        "after: missing ENOENT",
        "umask after exec: 027"};
    for (const auto &line : expected)
        EXPECT_TRUE(rig::has_line(guest.out, line)) << line << "\n" << guest.out;
}

// Debian's busybox, coreutils and tar as an app: a tree made, its modes
// changed and removed again, and an archive with folder modes unpacked, as
// directly (the working directory is the root in both runs; the direct one
// first). busybox makes the tree: coreutils' mkdir -p walks down it with
// fchdir, and the guest's working directory is always the root.
TEST(LinuxAnswers, TreesAsDirectly) {
    auto root = rig::make_deb_root("linux-answers-trees");
    // An archive made by the same tar directly: folders of modes 0700 and
    // 0750, a file of 0640.
    const std::string src = rig::scratch("linux-answers-tar");
    const std::string x = src + "/data/local/tmp/x/t";
    fs::create_directories(x + "/private/deeper");
    fs::create_directories(x + "/shared");
    fs::create_directories(root.host("/data/local/tmp"));
    rig::write_file(x + "/shared/f", "file\n");
    chmod((x + "/shared/f").c_str(), 0640);
    chmod((x + "/private").c_str(), 0700);
    chmod((x + "/shared").c_str(), 0750);
    ASSERT_EQ(rig::run_direct(root, {"/bin/tar", "cf", root.host("/data/local/tmp/t.tar"), "-C", src, "data"})
                  .status,
              0);

    const std::string script =
        "umask 022; W=data/local/tmp/w; busybox mkdir -p $W/a/b/c && touch $W/a/b/c/f && ln -s c $W/a/b/l && "
        "chmod -R go-rx $W/a && chmod 0750 $W/a/b/c && find $W/a -printf '%P %m %y\\n' | sort && rm -rf $W/a "
        "&& "
        "echo removed $? && ls -A $W && tar xpf data/local/tmp/t.tar && "
        "find data/local/tmp/x -printf '%P %m %y\\n' | sort && rm -r data/local/tmp/x && "
        "(umask 027; exec /bin/sh -c umask)";
    rig::opts direct;
    direct.cwd = root.path;
    direct.env = {"PATH=" + root.host("/usr/bin") + ":" + root.host("/bin")};
    auto want = rig::run_direct(root, {"/bin/dash", "-c", script}, direct);
    ASSERT_EQ(want.status, 0) << want.err;
    auto guest = rig::run_guest(
        root, {"exe /bin/dash", "uid 10057", "env PATH=/usr/bin:/bin", "arg -c", "arg " + script});
    EXPECT_EQ(guest.status, 0) << guest.err;
    EXPECT_EQ(guest.err, "");
    EXPECT_EQ(guest.out, want.out);
    for (const char *line : {"b/c 750 d", "b/l 777 l", "removed 0", "t/private 700 d", "t/shared 750 d",
                             "t/shared/f 640 f", "0027"})
        EXPECT_TRUE(rig::has_line(guest.out, line)) << line << "\n" << guest.out;
}

} // namespace
