// Guest code reaching the runner through the rewriter: glibc programs,
// static and dynamically linked, whose calls only the runner answers as seen.
#include "rig.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

const char *RELEASE = "6.6.66-android15-8-g8c41a2f7d3b9-ab13154628";

// The value of "name=<number>" in the exit statistics, or -1.
long stat_of(const std::string &err, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(name + "=(\\d+)"))) return -1;
    return std::stol(m[1]);
}

TEST(Rewrite, GlibcProgramsAreAnsweredByTheRunner) {
    auto root = rig::make_glibc_root("rewrite-hello", {"guest_hello", "guest_hello_static"});
    for (const char *prog : {"guest_hello_static", "guest_hello"}) {
        SCOPED_TRACE(prog);
        auto r = rig::run_guest(root, {std::string("exe /system/bin/") + prog, "arg one", "uid 10057"},
                                {{"TARVEL_STATS=1", "TARVEL_REWRITE_CHECK=1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  std::string("tls=42 uid=10057 release=") + RELEASE + " ctr=0x84448004 tp=kept\narg one\n");
        EXPECT_EQ(r.err.find("rewrite check"), std::string::npos) << r.err;
        EXPECT_GT(stat_of(r.err, "svc"), 10) << r.err;
        EXPECT_GT(stat_of(r.err, "mrs"), 10);
        EXPECT_GE(stat_of(r.err, "ctr_el0 sites"), 1);
    }
}

} // namespace
