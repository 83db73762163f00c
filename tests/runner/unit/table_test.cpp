// The call table agrees with the routing the runner promises, number by
// number, its rows carry the flags the trace, the signal paths, the vfork
// child and the hang report ask about, and the host error table agrees with
// the target host's numbering.
#include "platform/errno.h"
#include "runner/linux/calls.h"
#include "../routing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

// The routing sets are asked in the order quiet, accepted, handled, and a number in none of them
// must have no entry at all. Going up to 520 passes 441 (epoll_pwait2), so gaps and the end of the
// table are covered too.
TEST(Table, EveryNumberHasItsClass) {
    for (int n = 0; n <= 520; n++) {
        SCOPED_TRACE(n);
        const lx_entry *e = tarvel_call_entry(n);
        if (routing::quiet.count(n)) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->cls, LX_QUIET);
        } else if (routing::accepted.count(n)) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->cls, LX_ACCEPT);
        } else if (routing::handled.count(n)) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->cls, LX_HANDLED);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        if (e) {
            // Catches a lookup that lands on a neighbouring row of the same class, which the
            // checks above would let through.
            EXPECT_EQ(e->nr, n);
        }
    }
}

TEST(Table, NamesFollowTheKernelNumbering) {
    const struct {
        int nr;
        const char *name;
    } known[] = {{5, "setxattr"},     {56, "openat"},        {63, "read"},     {79, "newfstatat"},
                 {93, "exit"},        {160, "uname"},        {214, "brk"},     {220, "clone"},
                 {222, "mmap"},       {293, "rseq"},         {434, "pidfd_open"}, {441, "epoll_pwait2"}};
    // Only numbers with an entry can stand in this list, because the result is read through
    // directly; an UNIMPL row has a null entry.
    for (auto &k : known) EXPECT_STREQ(tarvel_call_entry(k.nr)->name, k.name);
}

TEST(Table, HandledRowsHaveTheirHandlerAndNoOtherRowHasOne) {
    int n = 0;
    const lx_entry *rows = tarvel_call_rows(&n);
    // A floor on the row count, so that an empty or badly shortened table cannot pass by giving
    // the loop nothing to check.
    ASSERT_GT(n, 180);
    for (int i = 0; i < n; i++) {
        const lx_entry &e = rows[i];
        SCOPED_TRACE(e.name);
        // Comparing the two truths tests both directions: a handled row without a function fails,
        // and so does a function on any other row.
        EXPECT_EQ(e.fn != nullptr, e.cls == LX_HANDLED);
        ASSERT_TRUE(e.note && e.note[0]);
        if (i) {
            // Strictly less, so the rows ascend and no number appears twice. The first row has no
            // predecessor to compare with.
            EXPECT_LT(rows[i - 1].nr, e.nr);
        }
        EXPECT_EQ(tarvel_call_class(e.nr), e.cls);
        EXPECT_EQ(tarvel_call_flags(e.nr), e.flags);
        // An UNIMPL row only carries flags: the dispatcher sees no entry.
        EXPECT_EQ(tarvel_call_entry(e.nr), e.cls == LX_UNIMPL ? nullptr : &e);
    }
}

TEST(Table, NumbersOutsideTheListHaveNoFlags) {
    // 244 lies in a gap between rows, 442 follows epoll_pwait2, and the last two would both become
    // -1 if narrowed to a 32-bit int. None may wrap or be cut down onto a real row.
    for (uint64_t nr : {0ull, 4ull, 244ull, 442ull, 511ull, 0xfff0ull, 0xffffffffull, ~0ull}) {
        SCOPED_TRACE(nr);
        EXPECT_EQ(tarvel_call_flags(nr), 0u);
        EXPECT_EQ(tarvel_call_class(nr), LX_UNIMPL);
        EXPECT_EQ(tarvel_call_entry(nr), nullptr);
    }
}

TEST(Table, NumberNamesAreTheRows) {
    // Checked while compiling, so a wrong constant stops the build; the lookups below tie
    // constants to row names at run time.
    static_assert(LX_NR_openat == 56 && LX_NR_mmap == 222 && LX_NR_epoll_pwait2 == 441 && LX_NR_close_range == 436);
    EXPECT_STREQ(tarvel_call_entry(LX_NR_execve)->name, "execve");
    EXPECT_STREQ(tarvel_call_entry(LX_NR_rt_sigreturn)->name, "rt_sigreturn");
}

// Each flag against the numbers that carried it before there was a list.
TEST(Table, FlagsAsTheCallsHadThem) {
    const struct {
        const char *what;
        bool (*has)(lx_flags f, int nr);
        // The complete set for the flag: a number left out is required not to have it, so a call
        // that gains or loses a flag must be changed here too.
        std::set<int> nrs;
    } cases[] = {
        {"traced path in x1", [](lx_flags f, int) { return lx_trace_of(f) == LX_TRACE_PATH && lx_trace_arg(f) == 1; },
         {34, 35, 48, 53, 56, 78, 79, 439}},
        {"traced path in x0", [](lx_flags f, int) { return lx_trace_of(f) == LX_TRACE_PATH && lx_trace_arg(f) == 0; },
         {43}},
        {"traced address in x1", [](lx_flags f, int) { return lx_trace_of(f) == LX_TRACE_SOCKADDR && lx_trace_arg(f) == 1; },
         {203}},
        {"traced address in x4", [](lx_flags f, int) { return lx_trace_of(f) == LX_TRACE_SOCKADDR && lx_trace_arg(f) == 4; },
         {206}},
        {"may not return", [](lx_flags f, int) { return (f & LXF_MAY_NOT_RETURN) != 0; }, {22, 93, 94, 98, 137}},
        {"never restarted", [](lx_flags f, int) { return (f & LXF_NEVER_RESTARTED) != 0; },
         {22, 72, 73, 101, 115, 133, 137, 441}},
        {"EINTR kept", [](lx_flags f, int) { return (f & LXF_EINTR_KEPT) != 0; }, {101, 115}},
        {"watched memory call", [](lx_flags f, int) { return (f & LXF_WATCHED_MEMORY) != 0; }, {215, 216, 222, 226, 233}},
        {"hang: futex", [](lx_flags f, int) { return lx_hang_of(f) == LX_HANG_FUTEX; }, {98}},
        {"hang: poll", [](lx_flags f, int) { return lx_hang_of(f) == LX_HANG_POLL; }, {73}},
        {"hang: epoll", [](lx_flags f, int) { return lx_hang_of(f) == LX_HANG_EPOLL; }, {22, 441}},
        {"vfork: ignored", [](lx_flags f, int) { return lx_vf_of(f) == LX_VF_IGNORED; }, {49, 50, 154, 159}},
        {"vfork: own", [](lx_flags f, int) { return lx_vf_of(f) == LX_VF_OWN; },
         {23, 24, 25, 57, 59, 93, 94, 134, 135, 143, 144, 145, 146, 147, 149, 157, 166, 199, 220, 221, 435, 436}},
    };
    for (auto &k : cases)
        for (int nr = 0; nr <= 520; nr++) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(nr));
            // Works both ways, as count() is 0 or 1. For 203 the x1 address case expects true and
            // the x4 case false. Numbers without a row have zero flags, so zero must not satisfy
            // any of these predicates.
            EXPECT_EQ(k.has(tarvel_call_flags(nr), nr), k.nrs.count(nr) == 1);
        }
}

TEST(Table, SigpipeAsTheCallsRaisedIt) {
    // Argument vectors by position: quiet3 has the 0x4000 bit in argument 3, quiet2 has it in
    // argument 2, plain nowhere.
    const uint64_t plain[6] = {}, quiet3[6] = {0, 0, 0, 0x4000}, quiet2[6] = {0, 0, 0x4000};
    const std::set<int> always = {64, 66, 68, 70, 71, 76, 285, 287}, unless3 = {206, 269}, unless2 = {211};
    for (int nr = 0; nr <= 520; nr++) {
        SCOPED_TRACE(nr);
        lx_flags f = tarvel_call_flags(nr);
        bool raises = always.count(nr) || unless3.count(nr) || unless2.count(nr);
        EXPECT_EQ(lx_raises_sigpipe(f, plain), raises);
        // Number 206 raises with plain and quiet2 but not with quiet3; 211 goes silent only with
        // quiet2; 64 raises with all three, since the bit in either place makes no difference to
        // it.
        EXPECT_EQ(lx_raises_sigpipe(f, quiet3), raises && !unless3.count(nr));
        EXPECT_EQ(lx_raises_sigpipe(f, quiet2), raises && !unless2.count(nr));
    }
}

// The descriptor rules of a vfork child, as the child's own table had them:
// number, kind, argument mask, close-on-exec argument (6 never, 7 always)
// and its bit.
TEST(Table, VforkRulesAsTheChildHadThem) {
    enum { FD = LX_VF_FD_ARGS, DIR = LX_VF_DIR_ARGS, NEW = LX_VF_MAKES_FD };
    const struct {
        // Bit n of the mask stands for argument n: mmap (222) has 16, which is 1 << 4, for the
        // descriptor in its fifth argument, and a mask of 5 names arguments 0 and 2.
        int nr, kind, mask, flag_arg;
        uint64_t bit;
    } rules[] = {
        {7, FD, 1, 0, 0},      {10, FD, 1, 0, 0},       {13, FD, 1, 0, 0},      {16, FD, 1, 0, 0},
        {19, NEW, 0, 1, 0x80000}, {20, NEW, 0, 0, 0x80000}, {21, FD, 5, 0, 0},   {22, FD, 1, 0, 0},
        {26, NEW, 0, 0, 0x80000}, {27, FD, 1, 0, 0},    {28, FD, 1, 0, 0},      {29, FD, 1, 0, 0},
        {32, FD, 1, 0, 0},     {33, DIR, 1, 0, 0},      {34, DIR, 1, 0, 0},     {35, DIR, 1, 0, 0},
        {36, DIR, 2, 0, 0},    {37, DIR, 5, 0, 0},      {38, DIR, 5, 0, 0},     {44, FD, 1, 0, 0},
        {46, FD, 1, 0, 0},     {47, FD, 1, 0, 0},       {48, DIR, 1, 0, 0},     {52, FD, 1, 0, 0},
        {53, DIR, 1, 0, 0},    {54, DIR, 1, 0, 0},      {55, FD, 1, 0, 0},      {56, NEW, 1, 2, 0x80000},
        {61, FD, 1, 0, 0},     {62, FD, 1, 0, 0},       {63, FD, 1, 0, 0},      {64, FD, 1, 0, 0},
        {65, FD, 1, 0, 0},     {66, FD, 1, 0, 0},       {67, FD, 1, 0, 0},      {68, FD, 1, 0, 0},
        {69, FD, 1, 0, 0},     {70, FD, 1, 0, 0},       {71, FD, 3, 0, 0},      {74, FD, 1, 0, 0},
        {76, FD, 5, 0, 0},     {77, FD, 3, 0, 0},       {78, DIR, 1, 0, 0},     {79, DIR, 1, 0, 0},
        {80, FD, 1, 0, 0},     {82, FD, 1, 0, 0},       {83, FD, 1, 0, 0},      {84, FD, 1, 0, 0},
        {85, NEW, 0, 1, 0x80000}, {86, FD, 1, 0, 0},    {87, FD, 1, 0, 0},      {88, DIR, 1, 0, 0},
        {198, NEW, 0, 1, 0x80000}, {200, FD, 1, 0, 0},  {201, FD, 1, 0, 0},     {202, NEW, 1, 6, 0},
        {203, FD, 1, 0, 0},    {204, FD, 1, 0, 0},      {205, FD, 1, 0, 0},     {206, FD, 1, 0, 0},
        {207, FD, 1, 0, 0},    {208, FD, 1, 0, 0},      {209, FD, 1, 0, 0},     {210, FD, 1, 0, 0},
        {211, FD, 1, 0, 0},    {212, FD, 1, 0, 0},      {213, FD, 1, 0, 0},     {222, FD, 16, 0, 0},
        {223, FD, 1, 0, 0},    {242, NEW, 1, 3, 0x80000}, {243, FD, 1, 0, 0},   {269, FD, 1, 0, 0},
        {276, DIR, 5, 0, 0},   {279, NEW, 0, 1, 1},     {285, FD, 5, 0, 0},     {286, FD, 1, 0, 0},
        {287, FD, 1, 0, 0},    {291, DIR, 1, 0, 0},     {424, FD, 1, 0, 0},     {434, NEW, 0, 7, 0},
        {439, DIR, 1, 0, 0},   {441, FD, 1, 0, 0},
    };
    std::set<int> ruled;
    for (auto &r : rules) {
        SCOPED_TRACE(r.nr);
        ruled.insert(r.nr);
        lx_flags f = tarvel_call_flags(r.nr);
        EXPECT_EQ(lx_vf_of(f), r.kind);
        EXPECT_EQ(lx_vf_mask(f), r.mask);
        // The last two columns are zero filler for the FD and DIR rows and are not compared.
        if (r.kind != NEW) continue;
        EXPECT_EQ(lx_vf_cloexec_arg(f), r.flag_arg);
        // 6 and 7 are codes, not argument positions, so there is no bit to compare for 202 and
        // 434.
        if (r.flag_arg < 6) {
            EXPECT_EQ(lx_vf_cloexec_bit(f), r.bit);
        }
    }
    for (int nr = 0; nr <= 520; nr++) {
        lx_vf_kind k = lx_vf_of(tarvel_call_flags(nr));
        if (!ruled.count(nr)) {
            // A number outside the rules may not carry a descriptor kind, so a row that gains one
            // without being listed above fails here.
            EXPECT_TRUE(k == LX_VF_PLAIN || k == LX_VF_OWN || k == LX_VF_IGNORED) << nr;
        }
    }
}

TEST(Errno, IdentityOnThisHost) {
    for (int e = 1; e < 134; e++) EXPECT_EQ(tarvel_lx_errno(e), e);
}

TEST(Errno, TargetHostTable) {
    const struct {
        // The underscore matters: GNU compilers predefine linux as a macro in their default
        // dialects. In the pairs, 11 and 35 trade places, because EDEADLK and EAGAIN are swapped
        // between the two systems, and both 45 and 102 become 95.
        int mac, linux_;
    } cases[] = {{1, 1},    {2, 2},    {34, 34},  {11, 35},  {35, 11},  {36, 115}, {62, 40},
                 {63, 36},  {66, 39},  {78, 38},  {93, 5},   {96, 5},   {101, 5},  {102, 95},
                 {100, 71}, {69, 122}, {150, 5},  {45, 95},  {94, 74},  {84, 75}};
    for (auto &c : cases) EXPECT_EQ(tarvel_mac_lx_errno(c.mac), c.linux_) << c.mac;
    // Pins the size of the table, so adding or removing an entry means updating this number too.
    EXPECT_EQ(tarvel_mac_errno_count, 45);
}

}  // namespace
