// The launch stub: it becomes the display app beside its real file, with
// "--bundle-launch" and its own arguments after it.
#include "shrig.h"

#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(LaunchStub, BecomesTheDisplayAppBesideItsRealFile) {
    std::string dir = drig::scratch("launch-stub");
    std::string macos = dir + "/X.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(shrig::launch_stub(), macos + "/tarvel_launch");
    // The display app: prints its pid, then what it was started with.
    drig::write_file(macos + "/tarvel_display",
                     "#!/bin/sh\necho \"pid $$\"\nfor a in \"$0\" \"$@\"; do echo \"[$a]\"; done\n");
    fs::permissions(macos + "/tarvel_display", fs::perms::owner_all);
    fs::create_directories(dir + "/elsewhere");
    fs::create_symlink(macos + "/tarvel_launch", dir + "/elsewhere/Tarvel");

    struct {
        const char *what;
        std::string program;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"no arguments", macos + "/tarvel_launch", {}, "[" + macos + "/tarvel_display]\n[--bundle-launch]\n"},
        {"arguments passed on in order",
         macos + "/tarvel_launch",
         {"one", "two words", ""},
         "[" + macos + "/tarvel_display]\n[--bundle-launch]\n[one]\n[two words]\n[]\n"},
        {"through a link: beside the real file",
         dir + "/elsewhere/Tarvel",
         {"x"},
         "[" + macos + "/tarvel_display]\n[--bundle-launch]\n[x]\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        drig::Proc p(argv);
        EXPECT_EQ(p.wait(), 0) << c.what;
        std::string out = p.log();
        EXPECT_EQ(out, "pid " + std::to_string(p.pid()) + "\n" + c.says)
            << c.what << ": the stub's own process";
    }

    // Started with no arguments at all (as the Mac allows): exactly the
    // path and the flag. Electric Fence ends each allocation at a page
    // that cannot be read, so a vector one slot short fails the exec.
    const std::string efence = "/usr/lib/libefence.so.0";
    ASSERT_TRUE(fs::exists(efence)) << "scripts/setup.sh installs electric-fence";
    fs::copy_file(SHELL_LAUNCH_NO_ARGUMENTS, macos + "/tarvel_launch_bare");
    {
        drig::Proc p({macos + "/tarvel_launch_bare"}, {"LD_PRELOAD=" + efence, "EF_DISABLE_BANNER=1"});
        EXPECT_EQ(p.wait(), 0) << p.log();
        EXPECT_EQ(p.log(),
                  "pid " + std::to_string(p.pid()) + "\n[" + macos + "/tarvel_display]\n[--bundle-launch]\n");
    }

    fs::remove(macos + "/tarvel_display");
    drig::Proc p({macos + "/tarvel_launch"});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.log(), "Tarvel: tarvel_display: No such file or directory\n");
}

} // namespace
