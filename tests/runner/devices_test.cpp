// The emulated devices seen from guests: the evdev touch screen and keyboard
// fed through the root's FIFOs (a probe of every ioctl answer, and Debian's
// evtest), the Android log socket, and the sound card (Debian's aplay and
// arecord, and a probe of the raw ioctls) with a listener playing the
// hardware service.
#include "common/sockdir.h"
#include "rig.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

namespace {

struct input_event_rec {
    int64_t sec, usec;
    uint16_t type, code;
    int32_t value;
};

std::string records(std::initializer_list<input_event_rec> r) {
    return std::string((const char *)r.begin(), r.size() * sizeof(input_event_rec));
}

void make_fifos(const rig::root &root) {
    std::filesystem::create_directories(root.host("/dev/input"));
    ASSERT_EQ(mkfifo(root.host("/dev/input/event0").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(root.host("/dev/input/event1").c_str(), 0600), 0);
}

// Writes bytes into a FIFO as the touch tool does: opened write-only and
// non-blocking, which fails while no runner has it open; retried for a while.
bool feed(const std::string &fifo, const std::string &bytes, int wait_ms = 0) {
    int fd = -1;
    for (int i = 0; i < 1200 && fd < 0; i++) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

TEST(Devices, InputIoctlsAsTheKernelsEvdev) {
    auto root = rig::make_glibc_root("input-ioctls", {"guest_input"});
    make_fifos(root);
    struct size_case {
        const char *env;
        const char *x, *y;
    };
    for (const size_case &c : {size_case{"", "0..719", "0..1279"}, size_case{"1080x2400", "0..1079", "0..2399"},
                               size_case{"32x32", "0..719", "0..1279"}}) {
        rig::opts o;
        if (*c.env) o.env.push_back(std::string("TARVEL_DISPLAY_SIZE=") + c.env);
        else o.unset.push_back("TARVEL_DISPLAY_SIZE");
        auto r = rig::run_guest(root, {"exe /system/bin/guest_input"}, o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(rig::has_line(r.out, std::string("touch.abs0x35=") + c.x)) << c.env << "\n" << r.out;
        EXPECT_TRUE(rig::has_line(r.out, std::string("touch.abs0x36=") + c.y)) << c.env;
        if (*c.env) continue;
        for (const char *want : {
                 "touch.version=0x10001", "touch.id=6 0x5441 1 1", "touch.name=13 tarvel-touch",
                 "touch.name4=4 tarv--", "touch.phys=-1 2", "touch.prop=96 0x2", "touch.types=96 0xb 0",
                 "touch.keys=96 1 touch=1", "touch.abs=8 0x260800000000000", "touch.abs6=6 0x80 0x60",
                 "touch.abs0x2f=0..9", "touch.abs0x39=0..65535", "touch.abs0=errno 22", "touch.grab=0",
                 "touch.other=25", "touch.unknown=22",
                 "keys.id=6 0x5441 2 1", "keys.name=16 tarvel-keyboard", "keys.prop=96 0", "keys.types=96 0x3 0",
                 "keys.keys=96 255 touch=0", "keys.abs=8 000000000000000", "keys.abs0x35=errno 22",
             })
            EXPECT_TRUE(rig::has_line(r.out, want)) << want << "\n" << r.out;
    }
}

// Records reach the guest whole, stamped with the time they were read;
// epoll and poll wake for them.
TEST(Devices, InputRecordsWakeAndAreStamped) {
    auto root = rig::make_glibc_root("input-read", {"guest_input"});
    make_fifos(root);
    std::thread touch([&] {
        feed(root.host("/dev/input/event0"),
             records({{0, 0, 3, 47, 0}, {0, 0, 3, 57, 5}, {0, 0, 0, 0, 0}}), 500);
    });
    std::thread keys([&] { feed(root.host("/dev/input/event1"), records({{0, 0, 1, 30, 1}}), 1500); });
    auto r = rig::run_guest(root, {"exe /system/bin/guest_input", "arg read"});
    touch.join();
    keys.join();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *want : {"short=22", "epoll=1 7", "read=48 same=1 fresh=1", "rec=3 47 0 / 3 57 5",
                             "rest=24 0 0 0", "empty=11", "poll=1 0x1 key=24 1 30 1"})
        EXPECT_TRUE(rig::has_line(r.out, want)) << want << "\n" << r.out;
}

// Debian's evtest lists both devices as the kernel would and prints a tap
// written into the FIFO.
TEST(Devices, EvtestListsTheDevicesAndPrintsATap) {
    auto root = rig::make_deb_root("evtest");
    make_fifos(root);
    rig::write_file(root.path + "/../spec", "exe /usr/bin/evtest\n");
    spawn::proc p;
    spawn::start(p, {rig::runner(), root.path, root.path + "/../spec"}, {}, "0\n");
    ASSERT_TRUE(p.wait_for("Testing ... (interrupt to exit)", 120)) << p.text;
    for (const char *want : {"/dev/input/event0:\ttarvel-touch", "/dev/input/event1:\ttarvel-keyboard",
                             "Input device ID: bus 0x6 vendor 0x5441 product 0x1 version 0x1",
                             "    Event code 53 (ABS_MT_POSITION_X)", "      Max      719",
                             "      Max     1279", "  Property type 1 (INPUT_PROP_DIRECT)"})
        EXPECT_NE(p.text.find(want), std::string::npos) << want << "\n" << p.text;
    // A touch down and a lift, as the touch tool writes them.
    ASSERT_TRUE(feed(root.host("/dev/input/event0"),
                     records({{0, 0, 3, 47, 0}, {0, 0, 3, 57, 1}, {0, 0, 3, 53, 100}, {0, 0, 3, 54, 200},
                              {0, 0, 1, 330, 1}, {0, 0, 0, 0, 0}})));
    ASSERT_TRUE(feed(root.host("/dev/input/event0"), records({{0, 0, 3, 57, -1}, {0, 0, 1, 330, 0}, {0, 0, 0, 0, 0}})));
    EXPECT_TRUE(p.wait_for("code 330 (BTN_TOUCH), value 0", 60)) << p.text;
    for (const char *want : {"type 3 (EV_ABS), code 53 (ABS_MT_POSITION_X), value 100",
                             "type 3 (EV_ABS), code 54 (ABS_MT_POSITION_Y), value 200",
                             "type 1 (EV_KEY), code 330 (BTN_TOUCH), value 1", "-------------- SYN_REPORT ------------"})
        EXPECT_NE(p.text.find(want), std::string::npos) << want << "\n" << p.text;
    EXPECT_EQ(p.text.find("time 0.000000"), std::string::npos) << "records keep the writer's zero times";
}

TEST(Devices, LogRecordsBecomeLines) {
    auto root = rig::make_glibc_root("logd", {"guest_logd"});
    auto r = rig::run_guest(root, {"exe /system/bin/guest_logd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> want = {
        "[logd] prio2: a verbose line", "[logd] prio3: a debug line", "[logd] prio4: a info line",
        "[logd] prio5: a warn line",    "[logd] prio6: a error line", "[logd] prio7: a fatal line",
        "[logd] Tag: hello",            "[logd] Unended: the tag has no NUL",
        "[logd] log: three entries",    "[logd] Tabs: a\tb\nc",       "[logd] Msg: by sendmsg",
    };
    // The tab-and-newline message is one record over two lines.
    std::vector<std::string> joined;
    for (const auto &l : rig::lines(r.err))
        if (l.rfind("[logd]", 0) == 0) joined.push_back(l);
        else if (!joined.empty() && l == "c") joined.back() += "\nc";
    EXPECT_EQ(joined, want) << r.err;
    // Every write is taken whole: the sum of its entries.
    for (const char *res : {"writev=23", "writev=26", "writev=20", "writev=37", "writev=21", "writev=10",
                            "sendmsg=27", "setsockopt=0", "longer-name=-1"})
        EXPECT_TRUE(rig::has_line(r.out, res)) << res << "\n" << r.out;
    auto quiet = rig::run_guest(root, {"exe /system/bin/guest_logd"}, {{"TARVEL_NOLOGD=1"}});
    EXPECT_EQ(quiet.err.find("[logd]"), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.out, r.out);
}

}  // namespace

namespace {

// The sound card: Debian's aplay and arecord on hw:0,0, with a listener
// playing the hardware service on its socket, and a probe of the raw ioctls.

// The hardware service's sound side as the runner meets it: each connection
// gives its header line; playback bytes are kept, capture gets a known
// sample stream at 48 kHz mono, and a stalled service takes nothing at all.
struct fake_hw {
    enum mode_t { KEEP, STALL } mode = KEEP;
    int fd = -1;
    std::thread th;
    std::atomic<bool> done{false};
    std::mutex m;
    std::vector<std::string> headers;
    std::string played;

    void start(const std::string &root_real, mode_t how) {
        mode = how;
        char dir[128], entry[160];
        ASSERT_EQ(tarvel_sockdir_make(root_real.c_str(), dir, sizeof dir), 0);
        ASSERT_EQ(tarvel_sockdir_entry(dir, 'a', "tarvel-hw", 9, entry, sizeof entry), 0);
        unlink(entry);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, entry);
        ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(listen(fd, 8), 0);
        th = std::thread([this] { serve(); });
    }
    void serve() {
        std::vector<std::thread> conns;
        while (!done) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) conns.emplace_back([this, c] { one(c); });
        }
        for (auto &t : conns) t.join();
    }
    void one(int c) {
        std::string line;
        char ch;
        while (!done && line.size() < 256 && read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        {
            std::lock_guard<std::mutex> g(m);
            headers.push_back(line);
        }
        bool capture = line.rfind("audio capture", 0) == 0;
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t n = 0; !done;) {
            if (mode == STALL) {
                usleep(10000);
                continue;
            }
            if (capture) {
                // Every 10 ms, 10 ms of samples that count the 10 ms steps
                // (1, 2, 3 ...); what the client does not take in time is
                // dropped, as the service drops it.
                auto due = (uint32_t)(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count() /
                                      10);
                bool gone = false;
                for (; n < due && !gone; n++) {
                    int16_t s[480];
                    for (auto &v : s) v = (int16_t)((n + 1) % 30000 + 1);
                    gone = send(c, s, sizeof s, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
                }
                if (gone) break;
                usleep(5000);
                continue;
            }
            char buf[65536];
            ssize_t r = read(c, buf, sizeof buf);
            if (r <= 0) break;
            std::lock_guard<std::mutex> g(m);
            played.append(buf, (size_t)r);
        }
        close(c);
    }
    ~fake_hw() {
        done = true;
        if (th.joinable()) th.join();
        if (fd >= 0) close(fd);
    }
};

// A WAV file of seconds of 48 kHz stereo 16-bit sound, and its sample bytes.
std::string wav(double seconds, std::string *samples) {
    uint32_t frames = (uint32_t)(48000 * seconds), bytes = frames * 4;
    for (uint32_t i = 0; i < frames; i++) {
        int16_t lr[2] = {(int16_t)(8000 * std::sin(i * 0.0576)), (int16_t)(i % 32749)};
        samples->append((const char *)lr, 4);
    }
    std::string h = "RIFF";
    auto u32 = [&](uint32_t v) { h.append((const char *)&v, 4); };
    auto u16 = [&](uint16_t v) { h.append((const char *)&v, 2); };
    u32(36 + bytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(192000);
    u16(4);
    u16(16);
    h += "data";
    u32(bytes);
    return h + *samples;
}

struct sound_root {
    rig::root root;
    std::string real;
};

sound_root make_sound_root(const std::string &name) {
    unsetenv("TARVEL_SOCKDIR");
    unsetenv("TARVEL_TMP");
    auto root = rig::make_deb_root(name);
    char real[4096];
    EXPECT_NE(realpath(root.path.c_str(), real), nullptr);
    return {root, real};
}

const rig::opts k_sound = {{}, {"TARVEL_SOCKDIR", "TARVEL_TMP"}};

double seconds_of(const std::function<void()> &f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Sound, AplayStreamsTheFileToTheService) {
    auto s = make_sound_root("sound-aplay");
    std::string samples;
    rig::write_file(s.root.host("/t.wav"), wav(2, &samples));
    rig::result r;
    {
        fake_hw hw;
        hw.start(s.real, fake_hw::KEEP);
        double took = seconds_of([&] {
            r = rig::run_guest(s.root, {"exe /usr/bin/aplay", "arg -D", "arg hw:0,0", "arg /t.wav"}, k_sound);
        });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_GT(took, 1.5) << "paced at the card's rate";
        for (int i = 0; i < 50 && hw.played.size() < samples.size(); i++) usleep(100000);
        hw.done = true;
        hw.th.join();
        ASSERT_EQ(hw.headers.size(), 1u);
        EXPECT_EQ(hw.headers[0], "audio playback 48000 2 16");
        EXPECT_TRUE(hw.played == samples) << hw.played.size() << " of " << samples.size() << " bytes";
    }
    EXPECT_TRUE(rig::has_line(r.err, "tarvel: sound device set up: 2 channels, 48000 Hz, 16 bits, buffer 3840 frames"))
        << r.err;
    EXPECT_NE(r.err.find("2.0 s of sound written, 0 bytes of it not taken by the host"), std::string::npos) << r.err;

    // Without a service the sound is dropped and counted; the pace stays.
    double took = seconds_of([&] {
        r = rig::run_guest(s.root, {"exe /usr/bin/aplay", "arg -D", "arg hw:0,0", "arg /t.wav"}, k_sound);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(took, 1.5);
    EXPECT_NE(r.err.find("2.0 s of sound written, 384000 bytes of it not taken by the host"), std::string::npos)
        << r.err;
}

// A service that accepts and then takes nothing holds the guest no longer
// than the sound itself lasts: what does not fit is dropped.
TEST(Sound, StalledServiceNeverHoldsPlayback) {
    auto s = make_sound_root("sound-stall");
    std::string samples;
    rig::write_file(s.root.host("/t.wav"), wav(4, &samples));
    fake_hw hw;
    hw.start(s.real, fake_hw::STALL);
    rig::result r;
    double took = seconds_of([&] {
        r = rig::run_guest(s.root, {"exe /usr/bin/aplay", "arg -D", "arg hw:0,0", "arg /t.wav"}, k_sound);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 4 + 6) << "generous for a loaded machine, far below a blocked stream";
    static const std::regex dropped(R"(4\.0 s of sound written, ([1-9][0-9]*) bytes of it not taken by the host)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.err, m, dropped)) << r.err;
}

TEST(Sound, ArecordRecordsFromTheService) {
    auto s = make_sound_root("sound-arecord");
    const std::vector<std::string> rec = {"exe /usr/bin/arecord", "arg -D",  "arg hw:0,0", "arg -f", "arg S16_LE",
                                          "arg -r",               "arg 48000", "arg -c",     "arg 1",  "arg -d",
                                          "arg 1",                "arg /rec.wav"};
    auto samples = [&] {
        std::string w = rig::read_file(s.root.host("/rec.wav"));
        std::vector<int16_t> v(w.size() > 44 ? (w.size() - 44) / 2 : 0);
        if (!v.empty()) memcpy(v.data(), w.data() + 44, v.size() * 2);
        return v;
    };
    {
        fake_hw hw;
        hw.start(s.real, fake_hw::KEEP);
        auto r = rig::run_guest(s.root, rec, k_sound);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(rig::has_line(r.err, "tarvel: sound: capture started")) << r.err;
        EXPECT_EQ(hw.headers.size(), 1u);
        if (!hw.headers.empty()) {
            EXPECT_EQ(hw.headers[0], "audio capture 48000 1 16");
        }
    }
    auto v = samples();
    ASSERT_EQ(v.size(), 48000u);
    // 30 ms of leading silence, then the service's samples in order.
    for (int i = 0; i < 1440; i++) ASSERT_EQ(v[i], 0) << i;
    size_t sound = 0, steps = 0, back = 0;
    for (size_t i = 1441; i < v.size(); i++) {
        sound += v[i] != 0;
        steps += v[i] == v[i - 1] + 1;
        back += v[i] && v[i] < v[i - 1];  // zeros fill in where the service was late
    }
    EXPECT_GT(sound, 40000u);
    EXPECT_GT(steps, 50u) << "a second holds about a hundred steps";
    EXPECT_EQ(back, 0u);

    auto r = rig::run_guest(s.root, rec, k_sound);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig::has_line(r.err, "tarvel: sound: capture started (no tarvel_hw: silence)")) << r.err;
    v = samples();
    ASSERT_EQ(v.size(), 48000u);
    for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i], 0) << i;
}

// After the guest paused for 2 s, a capture read gives the sound of now,
// not the sound that followed the last read.
TEST(Sound, CaptureAfterAPauseIsCurrent) {
    auto root = rig::make_glibc_root("sound-pause", {"guest_sound"});
    unsetenv("TARVEL_SOCKDIR");
    unsetenv("TARVEL_TMP");
    char real[4096];
    ASSERT_NE(realpath(root.path.c_str(), real), nullptr);
    fake_hw hw;
    hw.start(real, fake_hw::KEEP);
    auto r = rig::run_guest(root, {"exe /system/bin/guest_sound", "arg pause", "arg 2"}, k_sound);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(before=(\d+) after=(\d+))"))) << r.out;
    int before = std::stoi(m[1]), after = std::stoi(m[2]);
    EXPECT_GT(before, 0) << r.out;
    // 2 s are 200 steps; old sound would be a step or two on, and what the
    // connection held when the service began to drop about a second on.
    EXPECT_GE(after - before, 180) << r.out;
}

// A fork child does not write into its parent's stream.
TEST(Sound, ForkChildKeepsOutOfTheParentsStream) {
    auto root = rig::make_glibc_root("sound-fork", {"guest_sound"});
    unsetenv("TARVEL_SOCKDIR");
    unsetenv("TARVEL_TMP");
    char real[4096];
    ASSERT_NE(realpath(root.path.c_str(), real), nullptr);
    fake_hw hw;
    hw.start(real, fake_hw::KEEP);
    auto r = rig::run_guest(root, {"exe /system/bin/guest_sound", "arg fork"}, k_sound);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(rig::has_line(r.out, "forked: child=0")) << r.out;
    for (int i = 0; i < 50 && hw.played.size() < 2 * 19200; i++) usleep(100000);
    std::lock_guard<std::mutex> g(hw.m);
    EXPECT_EQ(hw.played.size(), 2u * 19200);
    EXPECT_EQ(hw.played.find('\x11'), std::string::npos);
}

TEST(Sound, RawIoctls) {
    auto root = rig::make_glibc_root("sound-ioctls", {"guest_sound"});
    auto r = rig::run_guest(root, {"exe /system/bin/guest_sound"}, k_sound);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *want : {
             "ctl.version=0 0x20007", "ctl.card=0 tarvel 0", "ctl.list=0 0 0", "ctl.info=-2",
             "ctl.subscribe=0 other=0 foreign=-25", "pcm.version=0 0x20012",
             "pcm.info=0 tarvel Tarvel playback stream=0 subdevices=1", "pcm.unknown=-25", "pcm.early-write=-77",
             "pcm.nine-channels=-22", "pcm.low-rate=-22", "pcm.half-byte-frames=-22",
             "pcm.params=0 period=882 periods=4 buffer=3528 bits=16 frame=32", "pcm.set-up-write=-77",
             "pcm.prepare=0", "pcm.huge-write=-22", "pcm.writes bad=0 paced=1",
             "pcm.status state=3 appl=44100 delay-within-buffer=1 avail+delay=3528", "pcm.delay-within-buffer=1",
             "pcm.sync=0 state=3 appl=44100 avail_min=1", "pcm.sync-kept appl=5 avail_min=9", "pcm.drop=0",
             "pcm.after-drop state=1", "pcm.poll-set-up=0", "pcm.poll-prepared=1 0x4", "pcm.read-on-playback=-25",
         })
        EXPECT_TRUE(rig::has_line(r.out, want)) << want << "\n" << r.out;
    EXPECT_TRUE(rig::has_line(r.err, "tarvel: sound device set up: 2 channels, 44100 Hz, 16 bits, buffer 3528 frames"))
        << r.err;
    EXPECT_NE(r.err.find("1.0 s of sound written, 176400 bytes of it not taken by the host"), std::string::npos)
        << r.err;
}

}  // namespace
