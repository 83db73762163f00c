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
    // 100 KiB is 25 pieces of 4 KiB, or six 16 KiB pages and a 4 KiB rest, so the file ends inside
    // a 16 KiB page.
    std::string bytes(100 * 1024, 0);
    // Since 7 * 4096 is a multiple of 256, i * 7 alone would make all 4 KiB pieces alike. Adding i
    // / 4096 makes piece k start with byte k: offset 4096 gives 28673, which is 1 as a byte. Data
    // taken from the wrong piece therefore shows.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(uint8_t)(i * 7 + i / 4096);
    rig::write_file(path, bytes);
    return path;
}

// An ELF file with one loaded segment whose RELRO region ends at 0x6000.
std::string relro_elf(const std::string &dir) {
    // Fields not written below stay zero, among them the offset and address of the loaded segment.
    std::string f(64 * 1024, 0);
    // Stores the low n bytes of v in little-endian order. Nothing checks the range, so off + n
    // must stay within the 64 KiB.
    auto put = [&](size_t off, uint64_t v, int n) {
        for (int i = 0; i < n; i++) f[off + i] = (char)(v >> (8 * i));
    };
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. The fifth byte, 2, marks a 64-bit file.
    f.replace(0, 5,
              "\x7f"
              "ELF\x02");
    // The program headers follow the 64-byte ELF header directly. With 56 bytes per entry, the
    // second one starts at 64 + 56 = 120.
    put(32, 64, 8); // e_phoff
    put(54, 56, 2); // e_phentsize
    put(56, 2, 2);  // e_phnum
    put(64, 1, 4);  // PT_LOAD at offset 0, vaddr 0
    // File size and memory size are both the whole 64 KiB, so the segment has no zero-filled part
    // behind the file's bytes.
    put(64 + 32, 0x10000, 8);
    put(64 + 40, 0x10000, 8);
    // The region ends at 0x4000 + 0x2000 = 0x6000, in the middle of the 16 KiB page from 0x4000 to
    // 0x8000. That page holds bytes on both sides of the RELRO end.
    put(120, 0x6474e552, 4); // PT_GNU_RELRO [0x4000, 0x6000)
    put(120 + 16, 0x4000, 8);
    put(120 + 40, 0x2000, 8);
    std::string path = dir + "/relro.so";
    rig::write_file(path, f);
    return path;
}

// The runner on probe_mm with the given groups; files are open as
// descriptors 3 (read-write) and 4 (read-only).
rig::result run_mm(const rig::root &root, const std::vector<std::string> &groups,
                   const std::vector<std::string> &files = {}, const rig::opts &o = {}) {
    std::vector<std::string> lines = {"exe /system/bin/probe_mm"};
    for (auto &g : groups) lines.push_back("arg " + g);
    std::string spec = rig::spec(root, "mm.spec", lines);
    // Without files no descriptors have to be set up, so the runner starts without a shell.
    if (files.empty()) return rig::run({rig::runner(), root.path, spec}, o);
    // The shell opens the descriptors and then becomes the runner through exec, so the status is
    // the runner's own. 3<> opens for reading and writing without truncating, which keeps the
    // pattern.
    std::string cmd = "exec \"$0\" \"$1\" \"$2\" 3<>\"$3\"";
    if (files.size() > 1) cmd += " 4<\"$4\"";
    // With sh -c, the first word after the command is $0: here the runner, then the root, the spec
    // and the files as $3 and $4.
    std::vector<std::string> argv = {"/bin/sh", "-c", cmd, rig::runner(), root.path, spec};
    argv.insert(argv.end(), files.begin(), files.end());
    return rig::run(argv, o);
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (auto &l : v) s += l + "\n";
    return s;
}

TEST(Memory, CallsAnswerAsLinux) {
    auto root = rig::make_root("mm-calls", {"probe_mm"});
    std::string file = file_pattern(root.path);
    // The wanted lines are compared as a whole and in order, so an additional line fails too.
    // Negative numbers are Linux errors: -22 is EINVAL, -12 ENOMEM, -17 EEXIST, -95 EOPNOTSUPP,
    // -14 EFAULT and -13 EACCES.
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
        {"memfd",
         {"jit_views=1 file_bytes=1", "jit_call=7", "jit_past_end=-22", "jit_views_after_close=1",
          "add_seal=0", "shared_rw=-1", "shared_ro=1 mprotect_rw=-13", "private_rw=1"}},
        {"fork", {"child=0 shared_anon=1 shared_file=2 private=0 shared_window=4"}},
        {"ownstack", {"own_stack=6 gone=-12"}},
        {"files",
         {"direct=1 content=1", "copy=1 content=1", "direct_shares_file=1 copy_does_not=1",
          "copy_dontneed=0 refilled=1", "direct_dontneed=0 refilled=1",
          "direct_piece_dontneed=0 refilled=1 rest=1", "direct_writable=1", "past_end=1 1",
          "window_copy=0x70000000 content=1", "fixed_20k=1", "fixed_20k_content=1 tail_kept=1",
          "piece_dontneed=0 refilled=1", "private_piece_on_shared=-22", "shared_page_kept=1",
          "shared_dontneed=0 kept=1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.group);
        // A runner of its own for the group means no mappings are left over from the one before.
        // The pattern file, however, is shared by the whole loop and open for writing.
        auto r = run_mm(root, {c.group}, {file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, joined(c.want)) << r.err;
    }
}

TEST(Memory, WriteAndExecuteBelow4GiBLosesExecute) {
    auto root = rig::make_root("mm-wx", {"probe_mm"});
    // The same group in the table above wants wx_low=0x20000000: the mapping succeeds at the
    // address asked for, and only the report on stderr tells that execute was dropped.
    auto r = run_mm(root, {"placement"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(rig::has_line(
        r.err, "tarvel: mmap W+X below 4GB (asked for 0x20000000, len=0x4000, flags=0x22): X dropped"))
        << r.err;
}

TEST(Memory, StubMemoryIsRefused) {
    auto root = rig::make_root("mm-stubs", {"probe_mm"});
    auto r = run_mm(root, {"stubs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mmap_fixed=-12 munmap=-22 mprotect=-22 mremap=-22\nstub_call=1\n");
    // The text is compared only up to 0x, because the address that follows is not known here.
    for (const char *call : {"mmap(MAP_FIXED)", "munmap", "mprotect", "mremap(MREMAP_FIXED)"})
        EXPECT_NE(
            r.err.find(std::string("tarvel: refused guest ") + call + " on the runner's stub memory 0x"),
            std::string::npos)
            << call << r.err;
}

TEST(Memory, UnmappedWindowPagesFault) {
    auto root = rig::make_root("mm-fault", {"probe_mm"});
    // Unmapped by the placement group, then touched.
    auto r = run_mm(root, {"placement", "touch", "0x10000000"});
    // 128 + 11 is the status for death by SIGSEGV. Both groups have to run in one process, since
    // the state left by placement ends with it.
    EXPECT_EQ(r.status, 128 + 11);
}

TEST(Memory, PiecesWithoutTheTailTestAreWholePages) {
    auto root = rig::make_root("mm-tail", {"probe_mm"});
    // The pieces row in the table wants nopad_tail_kept=1 with the default setting. Here that one
    // line turns to 0, while the split case must keep its tail either way.
    auto r = run_mm(root, {"pieces"}, {}, {{"TARVEL_P4K_TAIL=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig::has_line(r.out, "nopad_tail_kept=0")) << r.out;
    EXPECT_TRUE(rig::has_line(r.out, "split_zero=1 tail_kept=1")) << r.out;
}

TEST(Memory, FourKiBSegmentsSharingHostPagesKeepTheirBytes) {
    auto root = rig::make_root("mm-load4k", {"probe_mm"});
    // The pattern comes first so that the program lands on descriptor 4, which is read-only.
    auto r = run_mm(root, {"load4k"}, {file_pattern(root.path), rig::probe("probe_exit4k")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "load4k segments=4 content=1 relro=0\n");
}

TEST(Memory, CodeCopiesAreKeptByDontNeed) {
    auto root = rig::make_root("mm-code", {"probe_mm"});
    auto r = run_mm(root, {"code"}, {file_pattern(root.path)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "code_dontneed=0 content=1\n");
    int kept = 0;
    // rfind with position 0 tests for a prefix. Address range and thread number vary between runs,
    // so only the fixed text around them is compared.
    for (auto &l : rig::report_lines(r.err))
        kept += l.rfind("tarvel: madvise(MADV_DONTNEED) on code of /pattern [", 0) == 0 &&
                l.find("by thread ") != std::string::npos && l.find(": kept") != std::string::npos;
    EXPECT_EQ(kept, 3) << r.err;
}

TEST(Memory, RelroEndPagesStayWritablePastTheSlotTable) {
    auto root = rig::make_root("mm-relro", {"probe_mm"});
    auto r = run_mm(root, {"relro"}, {file_pattern(root.path), relro_elf(root.path)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mprotect=0 0\nrelro_end_pages_writable=1\n");
    // This report shows that the run got past the 256 slots. Without it, the writable pages above
    // might all have come from the table.
    EXPECT_TRUE(rig::has_line(r.err,
                              "tarvel: all 256 keep-writable page slots are taken: further RELRO end pages "
                              "are kept in an overflow list"))
        << r.err;
}

TEST(Memory, GlibcUsesItsMemoryAsOnLinux) {
    auto root = rig::make_glibc_root("mm-glibc", {"guest_mem", "guest_mem_static"});
    for (const char *prog : {"guest_mem_static", "guest_mem"}) {
        SCOPED_TRACE(prog);
        // Both programs must print the same text, so one expectation serves the two of them.
        auto r = rig::run_guest(
            root, {std::string("exe /system/bin/") + prog, std::string("argv0 /system/bin/") + prog});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "page=16384\nrealloc to 64 MiB kept=1\nsmall blocks sum=502320\n"
                         "protect=0 0 dontneed=0 zero=1\nown file mapped=1\n")
            << r.err;
    }
}

TEST(Memory, SharedFileSeenByAnotherRunner) {
    auto root = rig::make_root("mm-share", {"probe_mm"});
    std::string file = file_pattern(root.path);
    // The two runners are alive at the same time, so their specs need different file names.
    std::string a = rig::spec(root, "a.spec", {"exe /system/bin/probe_mm", "arg share_a"});
    std::string b = rig::spec(root, "b.spec", {"exe /system/bin/probe_mm", "arg share_b"});
    // The first runner goes to the background and the second runs in front, its status saved in b.
    // wait then yields the first one's status, and the two are joined with a bitwise or, so a
    // failure of either gives a nonzero exit. Each opens the file itself, so they share only the
    // file and not a descriptor.
    auto r = rig::run(
        {"/bin/sh", "-c",
         "\"$0\" \"$1\" \"$2\" 3<>\"$4\" & \"$0\" \"$1\" \"$3\" 3<>\"$4\"; b=$?; wait $!; exit $(($? | b))",
         rig::runner(), root.path, a, b, file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig::has_line(r.out, "share_a=saw B")) << r.out;
    EXPECT_TRUE(rig::has_line(r.out, "share_b=saw A")) << r.out;
    // The file began with the bytes 0 and 7, so AB shows that the writes of both sides reached the
    // host file.
    std::string bytes = rig::read_file(file);
    EXPECT_EQ(bytes.substr(0, 2), "AB");
}

} // namespace
