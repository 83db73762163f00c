// The warm-up tool on trees of signed files: its command line, which files
// it registers and marks for this boot, what it reports, and its progress
// file.
#include "rig.h"
#include "sign.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs the warm-up tool as a separate process on scratch trees and judges it from outside: by exit
// status, printed text, extended attributes and the progress file. A test makes its files, signs
// them well or badly with the sig helpers, runs the tool, then compares the parsed summary and
// reports with counts worked out from its own table or loop. Signing comes after a file's contents
// and times are settled, since the signature records them. Some runs preload a library that
// replaces mmap, to log executable mappings or to change the tree at that moment.
const std::string USAGE = " [-j jobs] [-v] [-p progress file] <file or directory>...\n";

std::string tool() {
    return rig::host_program("tools/tarvel_codewarm");
}

// The tool's path goes in as argv[0], the same string the usage text is expected to begin with.
rig::result codewarm(const std::vector<std::string> &args, const rig::opts &o = {}) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return rig::run(argv, o);
}

struct summary {
    // The value -1 stands for a summary that was not understood; the real counts are zero or more,
    // so an unparsed output fails the comparisons that follow.
    long signed_files = -1, mapped = -1, not_mapped = -1, jobs = -1;
};

summary summary_of(const std::string &out) {
    std::smatch m;
    summary s;
    // regex_match must cover the whole output, so one extra line or a missing newline leaves the
    // -1 values in place. The total time and the slowest file's time are matched but not captured,
    // as they differ from run to run.
    if (std::regex_match(
            out, m,
            std::regex("codewarm: (\\d+) signed files, (\\d+) mapped, (\\d+) not, \\d+\\.\\d s with "
                       "(\\d+) jobs \\(slowest file \\d+ ms\\)\n")))
        s = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
    return s;
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> v;
    // The iterator lists a link to a folder by its own name and does not go into it.
    for (auto &e : fs::recursive_directory_iterator(dir)) v.insert(e.path().string());
    return v;
}

// The verbose reports with their times left out.
std::multiset<std::string> reports(const std::string &err, const std::string &strip = "") {
    // A multiset, because several jobs may report in any order while a line printed twice must
    // still count twice.
    std::multiset<std::string> v;
    for (auto &l : rig::lines(err)) {
        // Only the leading time goes: "  12 ms NO /t/a.so" becomes "ms NO /t/a.so".
        std::string s = std::regex_replace(l, std::regex("^ *\\d+ ms "), "ms ");
        // strip is used as a regular expression, and each match in the line is removed, so a path
        // given here has its dots match any character.
        if (!strip.empty()) s = std::regex_replace(s, std::regex(strip), "");
        // Files that were warmed are reported only when they were slow.
        if (s.rfind("ms    ", 0) != 0) v.insert(s);
    }
    return v;
}

TEST(Codewarm, CommandLine) {
    std::string dir = rig::scratch("codewarm-cli");
    sig::make_file(dir + "/tree/a.so", 40000, 1);
    sig::make_file(dir + "/-lead.so", 20000, 2);
    ASSERT_TRUE(sig::sign(dir + "/tree/a.so"));
    ASSERT_TRUE(sig::sign(dir + "/-lead.so"));
    fs::create_symlink("tree/a.so", dir + "/link.so");
    // Taken once the files and the link are in place, so that a name added by one of the runs
    // shows up in the comparison at the end.
    auto before = names_in(dir);
    const struct {
        std::vector<std::string> args;
        int status;
        long signed_files, jobs;
    } cases[] = {
        {{}, 2, -1, -1},
        {{"-j"}, 2, -1, -1},
        {{"-v", "-p"}, 2, -1, -1},
        {{"tree"}, 0, 1, 4},
        {{"-j", "0", "tree"}, 0, 1, 1},
        {{"-j", "1", "tree"}, 0, 1, 1},
        {{"-j", "3", "tree"}, 0, 1, 3},
        {{"-j", "200", "tree"}, 0, 1, 64},
        {{"-x", "--", "tree/"}, 0, 1, 4},
        // Every argument from the first path on is a path.
        {{"tree", "-lead.so", "-v"}, 0, 2, 4},
        {{"link.so"}, 0, 0, 4},
        {{"missing", "tree/a.so", "."}, 0, 3, 4},
    };
    // The cases run in order on one tree, so later ones meet files that are already marked; these
    // must still count as mapped. The last case counts tree/a.so twice, once by name and once
    // below ".", which with -lead.so makes 3, while the missing path adds nothing.
    for (auto &c : cases) {
        std::string what;
        for (auto &a : c.args) what += "'" + a + "' ";
        SCOPED_TRACE(what);
        rig::opts o;
        // The paths in the table are relative to this folder.
        o.cwd = dir;
        auto r = codewarm(c.args, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A usage error prints no summary, so there is nothing further to parse.
        if (c.status == 2) {
            EXPECT_EQ(r.err, "usage: " + tool() + USAGE);
            EXPECT_EQ(r.out, "");
            continue;
        }
        summary s = summary_of(r.out);
        EXPECT_EQ(s.signed_files, c.signed_files) << r.out;
        EXPECT_EQ(s.mapped, c.signed_files);
        EXPECT_EQ(s.jobs, c.jobs);
        // Holds for the missing path too: without -v it is passed over silently and the status
        // stays 0.
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(sig::warm_of(dir + "/-lead.so"), sig::boot_time());
    // Nothing but the attributes is written without -p.
    EXPECT_EQ(names_in(dir), before);
}

TEST(Codewarm, OnlyFilesWhoseSignatureHoldsAreMarked) {
    std::string dir = rig::scratch("codewarm-tree"), tree = dir + "/tree", progress = dir + "/progress";
    // counted says the file is among the signed files of the summary, warmed that it ends up
    // mapped and marked. A file that carries only the header is not counted at all. late.so has
    // its changed byte at 655365 * 3 / 4 = 491523, well past the start, so a check of the first
    // pages alone would miss it. empty.so has a good signature, but mmap refuses a length of zero.
    const struct {
        const char *name;
        size_t size;
        int how; // -1: not signed
        bool counted, warmed;
        const char *report;
    } files[] = {
        {"good.so", 3 * 16384 + 100, sig::good, true, true, nullptr},
        {"sub/.hidden.so", 16384, sig::good, true, true, nullptr},
        {"sub/deeper/big.so", 3 << 20, sig::good, true, true, nullptr},
        {"size.so", 20000, sig::wrong_size, true, false, nullptr},
        {"mtime.so", 20000, sig::wrong_mtime, true, false, nullptr},
        {"damaged.so", 50000, sig::damaged_page, true, false,
         "F_ADDSIGS refused (Operation not permitted): "},
        {"late.so", 40 * 16384 + 5, sig::damaged_late_page, true, false,
         "F_ADDSIGS refused (Operation not permitted): "},
        {"malformed.so", 50000, sig::malformed, true, false, "F_ADDSIGS refused (Invalid argument): "},
        {"toolong.so", 50000, sig::too_long, true, false, "F_ADDSIGS refused (Invalid argument): "},
        {"empty.so", 0, sig::good, true, false, "mmap refused (Invalid argument): "},
        {"header.so", 20000, sig::header_only, false, false, nullptr},
        {"plain.so", 20000, -1, false, false, nullptr},
    };
    std::multiset<std::string> want_reports;
    long counted = 0, warmed = 0;
    for (auto &f : files) {
        sig::make_file(tree + "/" + f.name, f.size, (unsigned)f.size);
        // A negative value leaves the file without a signature attribute.
        if (f.how >= 0) {
            ASSERT_TRUE(sig::sign(tree + "/" + f.name, (sig::how)f.how)) << f.name;
        }
        counted += f.counted;
        warmed += f.warmed;
        // A refusal gives two lines, the reason here and the NO line below. A wrong size or time
        // gives the NO line alone. The table comes to 10 counted, 3 warmed and 12 expected lines.
        if (f.report) want_reports.insert(f.report + tree + "/" + f.name);
        if (f.counted && !f.warmed) want_reports.insert("ms NO " + tree + "/" + f.name);
    }
    // Links are neither followed nor taken: not to a file, not out of the tree.
    sig::make_file(dir + "/outside/lib.so", 20000, 9);
    // This signature is good, so only the refusal to follow the link can keep the file unmarked.
    ASSERT_TRUE(sig::sign(dir + "/outside/lib.so"));
    fs::create_symlink(tree + "/good.so", tree + "/link.so");
    fs::create_symlink(dir + "/outside", tree + "/sub/out");
    // Opening a FIFO for reading normally blocks until a writer comes, so a walk that opened it
    // like a plain file would hang here.
    mkfifo((tree + "/fifo").c_str(), 0600);

    auto r = codewarm({"-v", "-p", progress, tree});
    ASSERT_EQ(r.status, 0) << r.err;
    summary s = summary_of(r.out);
    EXPECT_EQ(s.signed_files, counted) << r.out;
    EXPECT_EQ(s.mapped, warmed);
    EXPECT_EQ(s.not_mapped, counted - warmed);
    EXPECT_EQ(reports(r.err), want_reports) << r.err;
    const std::string boot = sig::boot_time();
    // Files that were not warmed must carry no mark, whatever the reason.
    for (auto &f : files) EXPECT_EQ(sig::warm_of(tree + "/" + f.name), f.warmed ? boot : "") << f.name;
    EXPECT_EQ(sig::warm_of(dir + "/outside/lib.so"), "");
    // When the run is over the first two numbers agree, here "10 10" and then a number that
    // varies.
    EXPECT_TRUE(std::regex_match(rig::read_file(progress), std::regex(std::to_string(counted) + " " +
                                                                      std::to_string(counted) + " \\d+\n")))
        << rig::read_file(progress);
    // The name beside the progress file must not be left behind.
    EXPECT_FALSE(rig::exists(progress + ".new"));

    // A second run in the same boot leaves the marks alone (writing one
    // would change the file's status time); a mark of another boot is
    // replaced.
    struct stat before, after;
    ASSERT_EQ(stat((tree + "/good.so").c_str(), &before), 0);
    // Stands for a mark from another boot. The length 3 leaves out the closing NUL, as a mark is
    // compared by its exact bytes.
    ASSERT_EQ(setxattr((tree + "/sub/.hidden.so").c_str(), "user.tarvel.warm", "123", 3, 0), 0);
    r = codewarm({tree});
    // Files that already have this boot's mark are still counted as mapped.
    EXPECT_EQ(summary_of(r.out).mapped, warmed) << r.out;
    ASSERT_EQ(stat((tree + "/good.so").c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(sig::warm_of(tree + "/sub/.hidden.so"), boot);
}

TEST(Codewarm, AFileChangedWhileItIsWarmedIsNotMarked) {
    for (const char *how : {"touch", "cut"}) {
        SCOPED_TRACE(how);
        std::string dir = rig::scratch(std::string("codewarm-change-") + how);
        sig::make_file(dir + "/changing.so", 5 * 16384, 3);
        sig::make_file(dir + "/steady.so", 5 * 16384, 4);
        // An old modification time, so that a touch surely changes it.
        timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        // Must come before signing: sign() reads the modification time with stat and records it.
        // Setting the attribute afterwards does not alter that time.
        ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/changing.so").c_str(), old, 0), 0);
        ASSERT_TRUE(sig::sign(dir + "/changing.so"));
        ASSERT_TRUE(sig::sign(dir + "/steady.so"));
        rig::opts o;
        // The file name is made canonical because the preloaded mmap compares it, byte for byte,
        // with the path that /proc/self/fd gives, which has its links resolved.
        o.env = {std::string("LD_PRELOAD=") + TARVEL_CHANGE_ON_MAP, "TARVEL_TEST_CHANGE=" + std::string(how),
                 "TARVEL_TEST_CHANGE_FILE=" + fs::canonical(dir + "/changing.so").string()};
        auto r = codewarm({"-v", "-j", "1", dir}, o);
        // In the cut case the file shrinks after it has been mapped, and reading a page past the
        // new end raises SIGBUS; a status of 0 shows that the tool lived through it.
        ASSERT_EQ(r.status, 0) << r.err;
        summary s = summary_of(r.out);
        EXPECT_EQ(s.signed_files, 2) << r.out;
        EXPECT_EQ(s.mapped, 1);
        EXPECT_EQ(s.not_mapped, 1);
        // The signature itself was accepted, so there is a NO line and no refusal before it.
        EXPECT_EQ(reports(r.err), std::multiset<std::string>{"ms NO " + dir + "/changing.so"}) << r.err;
        EXPECT_EQ(sig::warm_of(dir + "/changing.so"), "");
        EXPECT_EQ(sig::warm_of(dir + "/steady.so"), sig::boot_time());
    }
}

// A signature is registered before its file is ever mapped as code: a
// refused one is never mapped executable at all.
TEST(Codewarm, ARefusedSignatureIsNeverMappedAsCode) {
    std::string dir = rig::scratch("codewarm-order"), log = dir + "/maps";
    const struct {
        const char *name;
        sig::how how;
        bool mapped;
    } files[] = {
        {"good.so", sig::good, true},
        {"damaged.so", sig::damaged_page, false},
        {"malformed.so", sig::malformed, false},
        {"toolong.so", sig::too_long, false},
    };
    std::set<std::string> want;
    for (auto &f : files) {
        sig::make_file(dir + "/tree/" + f.name, 3 * 16384, 5);
        ASSERT_TRUE(sig::sign(dir + "/tree/" + f.name, f.how));
        // The log holds resolved paths, so the expected ones are resolved as well.
        if (f.mapped) want.insert(fs::canonical(dir + "/tree/" + f.name).string());
    }
    rig::opts o;
    // Only the log is asked for; without TARVEL_TEST_CHANGE the preloaded mmap alters nothing. The
    // log lies beside the tree and not in it, so the walk does not meet it.
    o.env = {std::string("LD_PRELOAD=") + TARVEL_CHANGE_ON_MAP, "TARVEL_TEST_MAP_LOG=" + log};
    auto r = codewarm({"-j", "1", dir + "/tree"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_of(r.out).mapped, 1) << r.out;
    auto mapped = rig::lines(rig::read_file(log));
    // Compared as a set, so mapping the good file more than once would be fine, while a single
    // executable mapping of a refused one fails.
    EXPECT_EQ(std::set<std::string>(mapped.begin(), mapped.end()), want);
}

// The trees are held as descriptors and walked below them with no link: a
// folder swapped for a link to another tree while the tool works marks none
// of that tree's files, and the progress file stays in its own folder.
TEST(Codewarm, AHostileTreeLeadsNowhereElse) {
    std::string dir = rig::scratch("codewarm-hostile");
    // Both trees hold the same names with good signatures, so a tool that looked a path up again
    // after the swap would find files it could mark.
    for (const char *t : {"/tree/sub", "/other/sub"})
        for (int i = 0; i < 4; i++) {
            std::string f = dir + t + "/lib" + std::to_string(i) + ".so";
            sig::make_file(f, 2 * 16384, (unsigned)i);
            ASSERT_TRUE(sig::sign(f));
        }
    rig::opts o;
    o.env = {std::string("LD_PRELOAD=") + TARVEL_CHANGE_ON_MAP, "TARVEL_TEST_CHANGE=swap",
             "TARVEL_TEST_CHANGE_FILE=" + dir + "/tree/sub", "TARVEL_TEST_SWAP_TO=" + dir + "/other/sub"};
    auto r = codewarm({"-j", "1", dir + "/tree"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // Proves that the swap took place; without it the checks below would pass and show nothing.
    ASSERT_TRUE(fs::is_symlink(dir + "/tree/sub"));
    EXPECT_EQ(summary_of(r.out).signed_files, 4) << r.out;
    for (int i = 0; i < 4; i++) {
        std::string name = "/sub/lib" + std::to_string(i) + ".so";
        EXPECT_EQ(sig::warm_of(dir + "/other" + name), "") << name;
    }

    // The progress file's folder is a guest's data/local/tmp: a link there,
    // or a link made to another file at the aside name, is never written
    // through.
    std::string root = dir + "/root", tmp = root + "/data/local/tmp", outside = dir + "/outside";
    fs::create_directories(tmp);
    fs::create_directories(outside);
    rig::write_file(outside + "/keep", "host file\n");
    // A hard link, so opening the aside name and truncating it would empty the file outside,
    // though no symbolic link is involved.
    ASSERT_EQ(link((outside + "/keep").c_str(), (tmp + "/tarvel-warm.txt.new").c_str()), 0);
    r = codewarm({"-p", tmp + "/tarvel-warm.txt", dir + "/other"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig::read_file(outside + "/keep"), "host file\n");
    // The planted link must not stop the progress from being written either.
    EXPECT_TRUE(std::regex_match(rig::read_file(tmp + "/tarvel-warm.txt"), std::regex("4 4 \\d+\n")));
    // Removes only the folder's own names; the file outside keeps its other link. The folder's
    // place is then taken by a symbolic link.
    fs::remove_all(tmp);
    fs::create_directory_symlink(outside, tmp);
    r = codewarm({"-p", tmp + "/tarvel-warm.txt", dir + "/other"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A progress file that cannot be placed does not stop the warming or change the exit status.
    EXPECT_EQ(summary_of(r.out).mapped, 4) << r.out;
    EXPECT_FALSE(rig::exists(outside + "/tarvel-warm.txt"));
    EXPECT_FALSE(rig::exists(outside + "/tarvel-warm.txt.new"));
}

// A guest's file name is any bytes but "/" and NUL: in a report it is written
// with its control characters escaped, on the report's own line.
TEST(Codewarm, AFileNameMakesNoLineOfItsOwn) {
    std::string dir = rig::scratch("codewarm-names");
    // Printed raw, the part after the newline would look like a refusal report of its own. The
    // newline must appear as a backslash and n, the escape byte as \x1b.
    const std::string name = "a\nF_ADDSIGS refused (forged): \x1b[2Jb.so", shown = "a\\nF_ADDSIGS refused (forged): \\x1b[2Jb.so";
    sig::make_file(dir + "/" + name, 16384, 1);
    ASSERT_TRUE(sig::sign(dir + "/" + name, sig::damaged_page));
    auto r = codewarm({"-v", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    // reports() splits at newlines, so an unescaped one would give an extra entry and fail the
    // comparison.
    EXPECT_EQ(reports(r.err), (std::multiset<std::string>{"F_ADDSIGS refused (Operation not permitted): " + dir +
                                                              "/" + shown,
                                                          "ms NO " + dir + "/" + shown}))
        << r.err;
}

// A tree of a few thousand files of every kind, made alike under two roots.
long make_mixed_tree(const std::string &root, long *warmed) {
    // Returns how many files were signed and sets *warmed to how many of them should be marked:
    // 2700 and 2100 of the 3000. Everything derives from the index, so two roots get the same
    // files.
    long counted = 0;
    *warmed = 0;
    for (int i = 0; i < 3000; i++) {
        // 7 and 13 share no factor, so the files spread over all 91 pairs of folders.
        std::string path = root + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 13) + "/f" +
                           std::to_string(i) + ".so";
        sig::make_file(path, 100 + (size_t)(i % 4) * 6000, (unsigned)i);
        int kind = i % 10;
        // Of ten files in a row, seven are good, one has a wrong size and one a damaged page; the
        // tenth takes the last value here too but is left unsigned by the next line.
        sig::how h = kind < 7 ? sig::good : kind == 7 ? sig::wrong_size : sig::damaged_page;
        if (kind == 9) continue;
        sig::sign(path, h);
        counted++;
        *warmed += h == sig::good;
    }
    return counted;
}

TEST(Codewarm, FourJobsGiveWhatOneGives) {
    std::string dir = rig::scratch("codewarm-jobs");
    long warmed_a, warmed_b;
    long counted = make_mixed_tree(dir + "/a", &warmed_a);
    make_mixed_tree(dir + "/b", &warmed_b);
    ASSERT_EQ(warmed_a, warmed_b);

    // The progress file is watched throughout the four-job run: whenever it
    // is there it holds one whole line, and the count only grows.
    std::string progress = dir + "/progress";
    std::atomic<bool> stop{false};
    // The watcher alone writes this and reads; the test looks at them only after join, so they
    // need no lock.
    std::vector<std::string> bad;
    long reads = 0;
    std::thread watcher([&] {
        long last = -1;
        std::regex line("(\\d+) (\\d+) (\\d+)\n");
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            // Covers the whole one-job run, which is given no progress file, and the start of the
            // second.
            if (!rig::exists(progress)) continue;
            std::string text = rig::read_file(progress);
            std::smatch m;
            reads++;
            // The match is tested first because the groups mean nothing without it. The total must
            // be right from the first read on, and last moves only on a good read, so one bad
            // value does not shift the limit for those after it.
            if (!std::regex_match(text, m, line) || std::stol(m[2]) != counted || std::stol(m[1]) < last ||
                std::stol(m[1]) > counted)
                bad.push_back(text);
            else
                last = std::stol(m[1]);
        }
    });
    auto one = codewarm({"-v", "-j", "1", dir + "/a"});
    auto four = codewarm({"-v", "-j", "4", "-p", progress, dir + "/b"});
    // The watcher is stopped and joined before any further ASSERT, since a failed one returns from
    // the test, and destroying a thread that is still joinable ends the process.
    stop = true;
    watcher.join();
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(four.status, 0);
    summary s1 = summary_of(one.out), s4 = summary_of(four.out);
    EXPECT_EQ(s1.signed_files, counted) << one.out;
    EXPECT_EQ(s1.mapped, warmed_a);
    EXPECT_EQ(s4.signed_files, s1.signed_files) << four.out;
    EXPECT_EQ(s4.mapped, s1.mapped);
    EXPECT_EQ(s4.not_mapped, s1.not_mapped);
    EXPECT_EQ(s4.jobs, 4);
    // Each root is cut from its own reports, so that equal trees give equal lines.
    EXPECT_EQ(reports(one.err, dir + "/a"), reports(four.err, dir + "/b"));
    std::set<std::string> marked_a, marked_b;
    for (auto &e : fs::recursive_directory_iterator(dir + "/a"))
        if (e.is_regular_file() && !sig::warm_of(e.path()).empty())
            marked_a.insert(fs::relative(e.path(), dir + "/a").string());
    for (auto &e : fs::recursive_directory_iterator(dir + "/b"))
        if (e.is_regular_file() && !sig::warm_of(e.path()).empty())
            marked_b.insert(fs::relative(e.path(), dir + "/b").string());
    // With the two sets equal as well, this shows that neither run marked a file beyond the good
    // ones.
    EXPECT_EQ((long)marked_a.size(), warmed_a);
    EXPECT_EQ(marked_a, marked_b);
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads of " << reads << ", first: '" << bad[0] << "'";
    // Without a single read the empty list of bad ones would prove nothing.
    EXPECT_GT(reads, 0);
}

} // namespace
