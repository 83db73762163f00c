// Start-up of the display app: its command line as one table of cases, the
// stand-alone answers, the layer-list wait and the bundle hand-off through
// the launch script and the display-launch file.
#include "drig.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Searched for as one piece, line end included, so a change of wording in the program fails the
// cases that use it.
const std::string kUsage = "usage: tarvel_display <scene file> (--fb <screen.fb> | --window [--tasks f "
                           "--commands fifo] [--input pipe]) ...\n";

struct CliCase {
    const char *what;
    std::vector<std::string> args;
    int status; // -1: still running after a second (a mode was taken)
    std::string log_has;
};

TEST(Startup, CommandLine) {
    std::string dir = drig::scratch("display-cli");
    // An option that lacks its values counts as a plain word: in --window --tap 5 both --tap and 5
    // do, and the last one, 5, becomes the scene file.
    const CliCase cases[] = {
        {"no argument outside a bundle", {}, 2, kUsage},
        {"no mode", {"scene"}, 2, kUsage},
        {"a zoom of 0", {"scene", "--window", "--zoom", "0"}, 2, kUsage},
        {"a negative zoom", {"scene", "--window", "--zoom", "-1.5"}, 2, kUsage},
        {"a value option without its value", {"--window", "--fb"}, -1, "waiting for --fb"},
        {"--tap with one number: both words are scene files",
         {"--window", "--tap", "5"},
         -1,
         "waiting for 5\n"},
        {"the last plain word is the scene file", {"a", "--window", "b"}, -1, "waiting for b\n"},
        {"--write-icon with a third argument", {"--write-icon", "a", "b"}, 2, kUsage},
        {"--screen-info with more", {"--screen-info", "x"}, 2, kUsage},
    };
    for (const CliCase &c : cases) {
        std::vector<std::string> argv = {drig::display_program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        drig::Proc p(argv, {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + dir}, dir);
        if (c.status >= 0) {
            EXPECT_EQ(p.wait(), c.status) << c.what;
        } else {
            // Gives a program that is about to quit the time to do so, so that running() below is
            // not asked too early.
            usleep(300000);
            EXPECT_TRUE(p.wait_log(c.log_has, 10)) << c.what << "\n" << p.log();
            EXPECT_TRUE(p.running()) << c.what;
        }
        EXPECT_NE(p.log().find(c.log_has), std::string::npos) << c.what << "\n" << p.log();
    }
}

TEST(Startup, ScreenInfoAndIcons) {
    {
        // No X server is expected under this display number, which forces the error answer.
        drig::Proc p({drig::display_program(), "--screen-info"}, {"DISPLAY=:4242", "QT_QPA_PLATFORM"});
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.log(), "tarvel_display: no screen\n");
    }
    {
        // The size is odd on purpose: the report is expected to round down to even numbers,
        // 1281x801 to 1280x800.
        drig::XSession x("1281x801x24");
        drig::Proc p({drig::display_program(), "--screen-info"}, {"QT_QPA_PLATFORM"});
        EXPECT_EQ(p.wait(), 0);
        EXPECT_NE(p.log().find("1280x800 160 1\n"), std::string::npos) << p.log();
    }
    // The "set" folder is not created here, so the program has to make it.
    std::string dir = drig::scratch("display-icons") + "/set";
    drig::Proc p({drig::display_program(), "--write-icon", dir}, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(p.wait(), 0);
    int files = 0;
    for (int t : {16, 32, 64, 128, 256, 512})
        for (int two = 1; two <= 2; two++) {
            std::string name =
                "icon_" + std::to_string(t) + "x" + std::to_string(t) + (two == 2 ? "@2x" : "") + ".png";
            QImage img(QString::fromStdString(dir + "/" + name));
            EXPECT_EQ(img.width(), t * two) << name;
            EXPECT_EQ(img.height(), t * two) << name;
            files += !img.isNull();
        }
    EXPECT_EQ(files, 12);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 12)
        << "nothing left aside";
}

TEST(Startup, WaitsForTheLayerList) {
    std::string dir = drig::scratch("display-wait");
    std::string layers = dir + "/root/data/local/tmp/screen.layers";
    // The file exists but is too short to be a layer list, so the program has to go on waiting.
    drig::write_file(layers, "TALS but far too short");
    drig::Proc p({drig::display_program(), layers, "--window", "--headless", dir, "--seconds", "1"},
                 {"XDG_CONFIG_HOME=" + dir});
    ASSERT_TRUE(p.wait_log("[display] waiting for " + layers + "\n"));
    usleep(600000);
    EXPECT_TRUE(p.running());
    { drig::LayerList l(layers, 720, 1280); }
    EXPECT_TRUE(p.wait_log("[display] layer list " + layers + ": display 720x1280\n", 10)) << p.log();
    EXPECT_EQ(p.wait(10), 0) << "--seconds ends it";
    // The wait lasted more than half a second, yet the message may appear once, not once per look
    // at the file.
    EXPECT_EQ(p.count("waiting for"), 1);
    // The guest root is the list's path with data/local/tmp/screen.layers taken off.
    EXPECT_NE(p.log().find("[display] pause: guest root " + dir + "/root (SIGUSR1/SIGUSR2 only)"),
              std::string::npos);
}

// A bundle of the display app whose launch script does what MODE says.
struct Bundle {
    std::string dir, app, proj, fields;
    Bundle() {
        dir = drig::scratch("display-bundle");
        app = dir + "/Tarvel.app/Contents/MacOS/tarvel_display";
        proj = dir + "/proj";
        fields = dir + "/fields";
        fs::create_directories(fs::path(app).parent_path());
        fs::copy_file(drig::display_program(), app);
        fs::create_directories(proj + "/build");
        // "blank" prints nothing but white space, and "quit" names the project folder but ends
        // without a hand-off file. Any other mode, such as "fields", prints the folder with blanks
        // around it, which the reader has to trim, and gives up its standard output so that the
        // reader sees the end while the script still runs. The file follows 0.3 s later, so the
        // program has to wait for it, and the long sleep keeps the script alive past the hand-off.
        drig::write_file(
            dir + "/Tarvel.app/Contents/Resources/tarvel-launch.sh",
            "echo \"args $*\" > \"$SCRATCH/script-args\"\n"
            "echo \"pid $TARVEL_DISPLAY_PID mounts $TARVEL_MOUNTS\" >> \"$SCRATCH/script-args\"\n"
            "case \"$MODE\" in\n"
            "blank) printf '\\n  \\n\\n'; exit 0;;\n"
            "quit) echo \"$SCRATCH/proj\"; exit 0;;\n"
            "esac\n"
            "echo \"  $SCRATCH/proj  \"\n"
            "exec >/dev/null\n"
            "sleep 0.3\n"
            "cp \"$SCRATCH/fields\" \"$SCRATCH/proj/build/display-launch.$TARVEL_DISPLAY_PID\"\n"
            "sleep 60\n");
    }
    // Ends each field with a NUL, so {"a", "b"} is stored as 4 bytes. The NUL is built as a string
    // of length 1 because appending the literal "\0" would add nothing. Call it before
    // run("fields"), as the script copies this file.
    void set_fields(const std::vector<std::string> &f) {
        std::string text;
        for (const auto &s : f) text += s + std::string(1, '\0');
        drig::write_file(fields, text);
    }
    std::unique_ptr<drig::Proc> run(const std::string &mode, std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {app};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<drig::Proc>(
            argv,
            std::vector<std::string>{"MODE=" + mode, "SCRATCH=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
                                     "QT_QPA_PLATFORM=offscreen", "TARVEL_MOUNTS=m\t/x\n"});
    }
};

TEST(Startup, BundleHandOff) {
    Bundle b;
    {
        auto p = b.run("blank");
        EXPECT_EQ(p->wait(), 0) << "the script decided no display is needed";
        EXPECT_EQ(p->log(), "");
    }
    {
        // --bundle-launch itself is not passed on: the script is expected to get just the words
        // after it.
        auto p = b.run("quit", {"--bundle-launch", "one", "two"});
        EXPECT_EQ(p->wait(), 0) << "the script ended before the hand-off";
        std::string args = drig::read_file(b.dir + "/script-args");
        EXPECT_NE(args.find("args one two\n"), std::string::npos) << args;
        EXPECT_NE(args.find("pid " + std::to_string(p->pid()) + " mounts m\t/x"), std::string::npos) << args;
    }
    {
        // Stops after the log name, so the argument count is missing.
        b.set_fields({b.proj, "log"});
        auto p = b.run("fields");
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(p->log(), "tarvel_display: a broken hand-off from the launch script\n");
    }
    {
        b.set_fields({b.proj, "log", "5", "a", "b", "c"});
        auto p = b.run("fields");
        EXPECT_EQ(p->wait(), 1);
        EXPECT_EQ(p->log(), "") << "a count larger than the fields given";
    }
    std::string scene = b.dir + "/root/data/local/tmp/screen.layers";
    drig::LayerList list(scene, 64, 64);
    std::string work = b.dir + "/work";
    fs::create_directories(work);
    // The order is folder, log name, argument count, that many arguments, then environment
    // entries. The 2 covers --window and the scene. Of the three entries left, "=x" has no name
    // and "B" has no "=", and the start has to get past both.
    b.set_fields({work, "display.log", "2", "--window", scene, "TARVEL_SHOW_AT_ONCE=1", "=x", "B"});
    auto p = b.run("fields");
    // After the hand-off the output is looked for in the log named by the fields, not in the
    // Proc's own.
    ASSERT_TRUE(drig::wait_until(
        [&] { return drig::read_file(work + "/display.log").find("layer list") != std::string::npos; }, 30))
        << p->log() << drig::read_file(work + "/display.log");
    std::string log = drig::read_file(work + "/display.log");
    EXPECT_NE(log.find("[display] started with the app (2 arguments from the launch script, pid "),
              std::string::npos)
        << log;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p->pid()) + "/cwd"), work);
    EXPECT_TRUE(drig::wait_until(
        [&] {
            return drig::read_file(work + "/display.log").find("window shown after") != std::string::npos;
        },
        10));
    // run() does not set TARVEL_SHOW_AT_ONCE, so these words show that the entry from the fields
    // took effect.
    EXPECT_NE(drig::read_file(work + "/display.log").find("(at once)"), std::string::npos)
        << "the hand-off's environment is taken";
    EXPECT_FALSE(fs::exists(b.proj + "/build/display-launch." + std::to_string(p->pid())))
        << "deleted once read";
    p->signal(SIGTERM);
    // 128 + 15 = 143, the shell's way of reporting an end by SIGTERM.
    EXPECT_EQ(p->wait(), 128 + SIGTERM);
}

} // namespace
