// Debian's own arm64 programs under the runner give what they give when run
// directly under the emulator: ls, cat, find, cp -a and sqlite3 on a tree in
// the guest root.
#include "rig.h"

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A small tree with files, a subdirectory, links, modes and fixed times.
void make_tree(const rig::root &root) {
    rig::write_file(root.host("/data/t/a"), "alpha\n");
    rig::write_file(root.host("/data/t/sub/b"), "beta\nbeta\n");
    rig::write_file(root.host("/data/t/empty"), "");
    fs::create_symlink("a", root.host("/data/t/rel"));
    fs::create_symlink("/data/t/sub/b", root.host("/data/t/abs"));
    chmod(root.host("/data/t/sub/b").c_str(), 0640);
    chmod(root.host("/data/t/sub").c_str(), 0750);
    struct utimbuf t{1700000000, 1700000000};
    for (const char *p : {"/data/t/a", "/data/t/sub/b", "/data/t/empty", "/data/t/sub", "/data/t"})
        utime(root.host(p).c_str(), &t);
}

// ls -l lines with the owner and group columns taken out (the runner shows
// its own host user as uid 0), and without the mark of a security label
// (every guest file has one).
std::string without_owners(const std::string &text) {
    static const std::regex owners(R"(^([-dlpcbs][-rwxsStT]{9})\.? +(\d+) +\S+ +\S+ )", std::regex::multiline);
    return std::regex_replace(text, owners, "$1 $2 ");
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// A spec running argv; the arguments travel hex-coded, newlines and all.
std::vector<std::string> spec_of(const std::vector<std::string> &argv) {
    std::vector<std::string> spec = {"exe " + argv[0], "env PATH=/usr/bin:/bin"};
    for (size_t i = 1; i < argv.size(); i++) {
        std::string hex;
        for (unsigned char ch : argv[i]) {
            char b[3];
            snprintf(b, sizeof b, "%02x", ch);
            hex += b;
        }
        spec.push_back("argx " + hex);
    }
    return spec;
}

// Runs argv under the runner.
rig::result guest(const rig::root &root, const std::vector<std::string> &argv) {
    return rig::run_guest(root, spec_of(argv));
}

TEST(Programs, AsDirectly) {
    auto root = rig::make_deb_root("programs");
    make_tree(root);
    const std::string t = root.host("/data/t");

    auto ls = guest(root, {"/bin/ls", "-la", "--time-style=+%s", "/data/t", "/data/t/sub"});
    auto ls_direct = rig::run_direct(root, {"/bin/ls", "-la", "--time-style=+%s", t, t + "/sub"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(without_owners(ls.out), without_owners(replace_all(ls_direct.out, root.path, "")));

    auto cat = guest(root, {"/bin/cat", "/data/t/a", "/data/t/abs", "/data/t/rel"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "alpha\nbeta\nbeta\nalpha\n");

    const std::string fmt = "%p %s %y %l %m %n %T@\n";
    auto find = guest(root, {"/usr/bin/find", "/data/t", "-printf", fmt});
    auto find_direct = rig::run_direct(root, {"/usr/bin/find", t, "-printf", fmt});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_EQ(find.out, replace_all(find_direct.out, root.path, ""));
    auto found = guest(root, {"/usr/bin/find", "/data/t", "-name", "b", "-o", "-type", "l", "-print"});
    EXPECT_EQ(found.out, replace_all(rig::run_direct(root, {"/usr/bin/find", t, "-name", "b", "-o", "-type", "l",
                                                            "-print"}).out,
                                     root.path, ""));

    // cp -a under the runner and directly: the copies list alike.
    auto cp = guest(root, {"/bin/cp", "-a", "/data/t", "/data/copy"});
    ASSERT_EQ(cp.status, 0) << cp.err;
    ASSERT_EQ(rig::run_direct(root, {"/bin/cp", "-a", t, root.host("/data/copy2")}).status, 0);
    auto lr = guest(root, {"/bin/ls", "-laR", "--time-style=+%s", "/data/copy"});
    auto lr2 = guest(root, {"/bin/ls", "-laR", "--time-style=+%s", "/data/copy2"});
    EXPECT_EQ(without_owners(lr.out), replace_all(without_owners(lr2.out), "/data/copy2", "/data/copy"));
    EXPECT_EQ(rig::read_file(root.host("/data/copy/sub/b")), "beta\nbeta\n");

    // sqlite3 makes and queries a database; the file is a real one.
    const std::string sql = "create table t(a integer, b text); insert into t values (1, 'one'), (2, 'two'), (3, "
                            "'three'); update t set b = upper(b) where a > 1; select a, b, length(b) from t order "
                            "by a desc;";
    auto db = guest(root, {"/usr/bin/sqlite3", "/data/db.sqlite", sql});
    auto db_direct = rig::run_direct(root, {"/usr/bin/sqlite3", root.host("/data/direct.sqlite"), sql});
    EXPECT_EQ(db.status, 0) << db.err;
    EXPECT_EQ(db.out, "3|THREE|5\n2|TWO|3\n1|one|3\n");
    EXPECT_EQ(db.out, db_direct.out);
    auto count = rig::run_direct(root, {"/usr/bin/sqlite3", root.host("/data/db.sqlite"), "select count(*) from t;"});
    EXPECT_EQ(count.out, "3\n");
    auto again = guest(root, {"/usr/bin/sqlite3", "/data/db.sqlite", "insert into t values (4, 'four'); "
                                                                     "select group_concat(a) from t;"});
    EXPECT_EQ(again.out, "1,2,3,4\n") << again.err;
}

TEST(Programs, ShellPipelinesAsDirectly) {
    auto root = rig::make_deb_root("programs-sh");
    make_tree(root);
    // Relative paths: the guest's working directory is the root, and the
    // direct run starts in the root too.
    const std::string script =
        "cat data/t/a data/t/sub/b | tr a-z A-Z | sort | uniq -c | tee data/out | wc -l; "
        "echo $(ls data/t | sort -r | head -n 2) $(cat data/out | wc -c); "
        "printf 'x\\ny\\n' | tee -a data/out | tail -n 1; find data/t -type f | sort | tr / :; "
        "cat data/out | tr -d ' ' | sort -r";
    auto sh = guest(root, {"/bin/dash", "-c", script});
    ASSERT_EQ(sh.status, 0) << sh.err;
    EXPECT_EQ(sh.out, "2\nsub rel 27\ny\ndata:t:a\ndata:t:empty\ndata:t:sub:b\ny\nx\n2BETA\n1ALPHA\n");
    rig::opts direct;
    direct.cwd = root.path;
    direct.env = {"PATH=" + root.host("/usr/bin") + ":" + root.host("/bin")};
    std::filesystem::remove(root.host("/data/out"));
    EXPECT_EQ(sh.out, rig::run_direct(root, {"/bin/dash", "-c", script}, direct).out);
}

// Hundreds of fork+exec pipelines, eight shells at a time: dash pipelines
// through sort and uniq, and bash with tar, which forks gzip for each
// archive it writes or reads (208 pipelines in all). Every shell ends with
// the pipelines' output; one that does not end in time is dumped and named.
TEST(Programs, HundredsOfPipelinesEightAtATime) {
    auto root = rig::make_deb_root("programs-pipes");
    constexpr int WORKERS = 8, JOBS = 4, ROUNDS = 10;
    struct job {
        std::string name;
        std::vector<std::string> argv;
        std::string want;
        rig::result got;
    };
    std::vector<job> jobs;
    for (int w = 0; w < WORKERS; w++) {
        const std::string dir = "data/w" + std::to_string(w), ws = std::to_string(w);
        for (int f = 1; f <= 3; f++) {
            std::string text;
            for (int k = 1; k <= w * 10 + f; k++) text += std::to_string(k) + "\n";
            rig::write_file(root.host("/" + dir + "/src/f" + std::to_string(f)), text);
        }
        for (int j = 0; j < JOBS; j++) {
            job k;
            k.name = "w" + ws + "." + std::to_string(j);
            if (j % 2 == 0) {
                k.argv = {"/bin/dash", "-c",
                          "i=0; while [ $i -lt " + std::to_string(ROUNDS) + " ]; do printf '%s\\n' b w" + ws +
                              " a b $i | sort | uniq -c | tr -s ' '; i=$((i+1)); done"};
                for (int i = 0; i < ROUNDS; i++)
                    k.want += " 1 " + std::to_string(i) + "\n 1 a\n 2 b\n 1 w" + ws + "\n";
            } else {
                const std::string tgz = dir + "/t" + std::to_string(j) + ".tgz";
                k.argv = {"/bin/bash", "-c",
                          "tar czf " + tgz + " " + dir + "/src && tar tzf " + tgz + " | sort | tr '\\n' ' ' && " +
                              "tar xzOf " + tgz + " | sort -n | uniq | wc -l"};
                k.want = dir + "/src/ " + dir + "/src/f1 " + dir + "/src/f2 " + dir + "/src/f3 " +
                         std::to_string(w * 10 + 3) + "\n";
            }
            jobs.push_back(k);
        }
    }
    rig::opts o;
    o.env = {"TARVEL_DUMP_ALL=1"};
    o.dump_signal = SIGUSR1;
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; w++)
        workers.emplace_back([&, w] {
            for (int j = 0; j < JOBS; j++) {
                job &k = jobs[(size_t)(w * JOBS + j)];
                k.got = rig::run({rig::runner(), root.path, rig::spec(root, "spec-" + k.name, spec_of(k.argv))}, o);
            }
        });
    for (auto &t : workers) t.join();
    for (auto &k : jobs) {
        SCOPED_TRACE(k.name + ": " + k.argv[2]);
        EXPECT_FALSE(k.got.timed_out) << k.got.err;
        EXPECT_EQ(k.got.status, 0) << k.got.err;
        EXPECT_EQ(k.got.out, k.want) << k.got.err;
    }
}

// What a program writes to its standard error is all there is: a shell whose
// commands each run under a runner of their own reads no runner's words, and
// a program under a folder that is not there is not found (it was once
// "File name too long").
TEST(Programs, StandardErrorAsDirectly) {
    auto root = rig::make_deb_root("programs-err");
    const std::string script = "ls /nonexistent; cat /nonexistent; ls / >/dev/null; /nonexistent/dir/x; true";
    auto sh = guest(root, {"/bin/bash", "-c", script});
    rig::opts direct;
    direct.cwd = root.path;
    auto d = rig::run_direct(root, {"/bin/bash", "-c", script}, direct);
    EXPECT_EQ(sh.status, 0);
    EXPECT_EQ(sh.out, "");
    // The direct run's shell names itself by its host path.
    EXPECT_EQ(sh.err, replace_all(d.err, root.path, ""));
    EXPECT_EQ(sh.err, "ls: cannot access '/nonexistent': No such file or directory\n"
                      "cat: /nonexistent: No such file or directory\n"
                      "/bin/bash: line 1: /nonexistent/dir/x: No such file or directory\n");
}

// GNU make starts every recipe through posix_spawn (a clone of the process's
// memory with a stack of its own, the child running until it execs): each
// recipe runs, in order, with its output and exit status as directly.
TEST(Programs, MakeRunsItsRecipesAsDirectly) {
    auto root = rig::make_deb_root("programs-make");
    rig::write_file(root.host("/data/mk/Makefile"),
                    "O := data/mk/out\n"
                    "all: $(O)/c\n"
                    "\t@echo all done: $(shell cat $(O)/c | wc -c) bytes\n"
                    "$(O)/a:\n"
                    "\tmkdir $(O)\n"
                    "\techo alpha > $@\n"
                    "$(O)/b: $(O)/a\n"
                    "\tcat $(O)/a $(O)/a > $@\n"
                    "\t@echo built $@\n"
                    "$(O)/c: $(O)/b\n"
                    "\ttr a-z A-Z < $(O)/b > $@; wc -l < $@\n"
                    "fail:\n"
                    "\tfalse\n"
                    ".PHONY: all fail\n");
    auto mk = guest(root, {"/usr/bin/make", "-f", "data/mk/Makefile"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    EXPECT_EQ(mk.out,
              "mkdir data/mk/out\n"
              "echo alpha > data/mk/out/a\n"
              "cat data/mk/out/a data/mk/out/a > data/mk/out/b\n"
              "built data/mk/out/b\n"
              "tr a-z A-Z < data/mk/out/b > data/mk/out/c; wc -l < data/mk/out/c\n"
              "2\n"
              "all done: 12 bytes\n");
    EXPECT_EQ(rig::read_file(root.host("/data/mk/out/c")), "ALPHA\nALPHA\n");
    auto failed = guest(root, {"/usr/bin/make", "-f", "data/mk/Makefile", "fail"});
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.err.find("make: *** [data/mk/Makefile:13: fail] Error 1"), std::string::npos) << failed.err;

    std::filesystem::remove_all(root.host("/data/mk/out"));
    rig::opts direct;
    direct.cwd = root.path;
    direct.env = {"PATH=" + root.host("/usr/bin") + ":" + root.host("/bin")};
    EXPECT_EQ(mk.out, rig::run_direct(root, {"/usr/bin/make", "-f", "data/mk/Makefile"}, direct).out);
}

}  // namespace
