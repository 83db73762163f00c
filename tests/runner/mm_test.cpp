// The guest memory calls seen from a guest: placement in the low window and
// at host addresses, resizing and moving, 4 KiB pieces, file mappings and
// mappings shared between two runner processes.
#include "rig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

// The file every file case maps: 100 KiB of a pattern the probe knows.
std::string file_pattern(const std::string &dir) {
    std::string path = dir + "/pattern";
    std::string bytes(100 * 1024, 0);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(uint8_t)(i * 7 + i / 4096);
    rig::write_file(path, bytes);
    return path;
}

// The runner on probe_mm with the given groups; with a file, it is open
// read-write as descriptor 3.
rig::result run_mm(const rig::root &root, const std::vector<std::string> &groups,
                   const std::string &file = "", const rig::opts &o = {}) {
    std::vector<std::string> lines = {"exe /system/bin/probe_mm"};
    for (auto &g : groups) lines.push_back("arg " + g);
    std::string spec = rig::spec(root, "mm.spec", lines);
    if (file.empty()) return rig::run({rig::runner(), root.path, spec}, o);
    return rig::run(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" 3<>\"$3\"", rig::runner(), root.path, spec, file}, o);
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (auto &l : v) s += l + "\n";
    return s;
}

TEST(Memory, CallsAnswerAsLinux) {
    auto root = rig::make_root("mm-calls", {"probe_mm"});
    std::string file = file_pattern(root.path);
    const struct {
        const char *group;
        std::vector<std::string> want;
    } cases[] = {
        {"placement",
         {"len0=-22", "nohint_high=1", "hint=0x10000000", "again_high=1", "noreplace=-17", "fixed=0x10000000",
          "fixed_replaced=1", "fixed_4k=-12", "crossing_high=1", "fixed_crossing=-12", "wx_low=0x20000000",
          "unmap=0", "hint_after_unmap=0x10000000", "unmap_twice=0 0"}},
        {"badargs",
         {"type0=-22", "validate_unknown=-95", "private_unknown_ignored=1", "huge=-12", "fixed_odd=-22",
          "fixed_top=-12", "badfd=-9", "munmap_len0=-22", "munmap_odd=-22", "munmap_wrap=-22",
          "mprotect_prot=-22", "mprotect_wrap=-12", "mprotect_free_window=-12", "madvise_advice=-22",
          "mremap_flags=-22", "mremap_fixed_alone=-22", "mremap_free_window=-14"}},
        {"bounds", {"munmap=0", "mprotect=-12", "madvise=0", "msync=-12", "mremap_to=-22", "behind_kept=1"}},
        {"resize",
         {"grow_window=-12", "shrink_window=0x30000000", "after_shrink_free=1", "fixed_odd=-22",
          "grow_in_place=1", "move_to_window=0x40000000 kept=1", "old_gone=-12", "move_back=1 kept=1",
          "window_free_again=1", "dontunmap=1 new=9 old=0"}},
        {"misc",
         {"msync_free=-12", "msync_used=0", "mincore=0 117", "mincore_free=-12", "brk=0", "mlock=0",
          "dontneed_private=0 zero=1", "dontneed_shared=0 kept=1", "free_advice=0 kept=1"}},
        {"pieces",
         {"union=1", "union_zero=1", "union_writable=1", "mprotect_piece=0", "dontneed_piece=0",
          "piece_zero=1 around_kept=1", "unmap_piece=0", "piece_readable=1", "shared_piece=-22",
          "pad_remap=1", "pad_whole_pages=1", "split_remap=1", "split_zero=1 tail_kept=1",
          "nopad_tail_kept=1"}},
        {"files",
         {"direct=1 content=1", "copy=1 content=1", "direct_shares_file=1 copy_does_not=1",
          "copy_dontneed=0 refilled=1", "direct_dontneed=0 kept=1", "past_end=1 1",
          "window_copy=0x70000000 content=1", "fixed_20k=1", "fixed_20k_content=1 tail_kept=1",
          "piece_dontneed=0 refilled=1", "private_piece_on_shared=-22", "shared_page_kept=1",
          "shared_dontneed=0 kept=1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.group);
        auto r = run_mm(root, {c.group}, file);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, joined(c.want)) << r.err;
    }
}

TEST(Memory, WriteAndExecuteBelow4GiBLosesExecute) {
    auto root = rig::make_root("mm-wx", {"probe_mm"});
    auto r = run_mm(root, {"placement"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(rig::has_line(
        r.err, "tarvel: mmap W+X below 4GB (asked for 0x20000000, len=0x4000, flags=0x22): X dropped"))
        << r.err;
}

TEST(Memory, UnmappedWindowPagesFault) {
    auto root = rig::make_root("mm-fault", {"probe_mm"});
    // Unmapped by the placement group, then touched.
    auto r = run_mm(root, {"placement", "touch", "0x10000000"});
    EXPECT_EQ(r.status, 128 + 11);
}

TEST(Memory, PiecesWithoutTheTailTestAreWholePages) {
    auto root = rig::make_root("mm-tail", {"probe_mm"});
    auto r = run_mm(root, {"pieces"}, "", {{"TARVEL_P4K_TAIL=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig::has_line(r.out, "nopad_tail_kept=0")) << r.out;
    EXPECT_TRUE(rig::has_line(r.out, "split_zero=1 tail_kept=1")) << r.out;
}

TEST(Memory, SharedFileSeenByAnotherRunner) {
    auto root = rig::make_root("mm-share", {"probe_mm"});
    std::string file = file_pattern(root.path);
    std::string a = rig::spec(root, "a.spec", {"exe /system/bin/probe_mm", "arg share_a"});
    std::string b = rig::spec(root, "b.spec", {"exe /system/bin/probe_mm", "arg share_b"});
    auto r = rig::run(
        {"/bin/sh", "-c",
         "\"$0\" \"$1\" \"$2\" 3<>\"$4\" & \"$0\" \"$1\" \"$3\" 3<>\"$4\"; b=$?; wait $!; exit $(($? | b))",
         rig::runner(), root.path, a, b, file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig::has_line(r.out, "share_a=saw B")) << r.out;
    EXPECT_TRUE(rig::has_line(r.out, "share_b=saw A")) << r.out;
    std::string bytes = rig::read_file(file);
    EXPECT_EQ(bytes.substr(0, 2), "AB");
}

} // namespace
