// PCM streams and the sound check with the real service, on a PulseAudio
// daemon of the test's own: what a client writes is what reaches the sink,
// capture brings the tone or the source's sound, the counters and their
// reports, the device choices, and a server that stalls or goes away.
#include "hw_rig.h"

#include "common/notify.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

namespace {

std::string noise(size_t bytes, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(bytes, 0);
    for (auto &c : s) c = (char)(g() & 0xff);
    return s;
}

// Sends PCM of 48 kHz stereo 16-bit in 20 ms pieces at the nominal rate.
void send_paced(int fd, const std::string &pcm) {
    double t0 = hwt::now();
    for (size_t at = 0; at < pcm.size(); at += 3840) {
        hwt::send_all(fd, pcm.substr(at, 3840));
        double due = t0 + (at + 3840) / 192000.0 - hwt::now();
        if (due > 0) usleep((useconds_t)(due * 1e6));
    }
}

std::vector<int16_t> samples(const std::string &pcm) {
    std::vector<int16_t> v(pcm.size() / 2);
    memcpy(v.data(), pcm.data(), v.size() * 2);
    return v;
}

// The frequency of a mono sine from its sign changes.
double frequency(const std::vector<int16_t> &s, double rate) {
    size_t changes = 0;
    for (size_t i = 1; i < s.size(); i++) changes += (s[i - 1] < 0) != (s[i] < 0);
    return changes / 2.0 / (s.size() / rate);
}

// Whether the monitor recording holds the PCM as it was written, in order.
// A player the machine starves for longer than its buffers underruns the
// sink: PulseAudio plays silence meanwhile, for the rest of the block it
// renders (of its own size, a few ms at this latency, or more), and drops
// the few frames that were due during it. Such gaps are the host's, not the
// service's (whose own silence and skips its end line counts), so up to
// three runs of silent frames are let through, each costing at most 64
// frames of the PCM; anything else is a mismatch, told in *why.
bool heard_as_written(const std::string &heard, const std::string &pcm, std::string *why) {
    size_t i = heard.find(pcm.substr(0, 3840));
    if (i == std::string::npos) {
        *why = "the start is not heard";
        return false;
    }
    static const char zero[4] = {};
    auto silent = [&](size_t at) { return at + 4 <= heard.size() && memcmp(heard.data() + at, zero, 4) == 0; };
    int gaps = 0;
    for (size_t j = 0; j < pcm.size();) {
        if (i + 4 > heard.size()) {
            *why = "heard up to byte " + std::to_string(j) + " only";
            return false;
        }
        if (memcmp(heard.data() + i, pcm.data() + j, 4) == 0) {
            i += 4, j += 4;
            continue;
        }
        size_t from = i;
        while (silent(i)) i += 4;
        size_t lost = 0;
        while (lost <= 64 * 4 && j + lost < pcm.size() && memcmp(heard.data() + i, pcm.data() + j + lost, 4) != 0)
            lost += 4;
        if (i == from || lost > 64 * 4 || ++gaps > 3) {
            *why = "differs at byte " + std::to_string(j) + " (after " + std::to_string((i - from) / 4) +
                   " silent frames)";
            return false;
        }
        j += lost;
    }
    return true;
}

// What the service gave the speaker (its dump, in whole buffers of the given
// size), without the silent buffers it gave within the sound for want of
// it: a client the machine keeps from sending in time leaves the ring empty.
// Silence before and after the sound stays. *silent counts every silent
// buffer once the sound had begun, to be held against the service's count.
std::string without_want_gaps(const std::string &given, size_t buffer, int *silent) {
    auto is_silent = [&](size_t at) {
        return at + buffer <= given.size() && given.find_first_not_of('\0', at) >= at + buffer;
    };
    size_t last_sound = 0;
    for (size_t at = 0; at < given.size(); at += buffer)
        if (!is_silent(at)) last_sound = at;
    std::string kept;
    bool began = false;
    *silent = 0;
    for (size_t at = 0; at < given.size(); at += buffer) {
        bool quiet = is_silent(at);
        if (began && quiet) ++*silent;
        if (!(began && quiet && at < last_sound)) kept += given.substr(at, buffer);
        began = began || !quiet;
    }
    return kept;
}

TEST(HwSound, HeadersAreCheckedBeforeAnythingStarts) {
    auto root = hwt::make_root("snd-headers");
    auto d = hwt::start(root);
    const struct {
        const char *line;
        bool logged;
    } cases[] = {
        {"audio playback 3999 2 16", true}, {"audio playback 192001 2 16", true}, {"audio capture 48000 0 16", true},
        {"audio playback 48000 9 16", true}, {"audio playback 48000 2 12", true}, {"audio playback 48000 2", true},
        {"audio playback nan 2 16", true},   {"audio record 48000 2 16", false},
    };
    for (auto &c : cases) {
        int fd = hwt::open_channel(d, std::string(c.line) + "\n");
        EXPECT_TRUE(hwt::closed_by_peer(fd)) << c.line;
        close(fd);
        if (c.logged) {
            EXPECT_TRUE(d.wait_for(std::string("sound: not understood: ") + c.line)) << d.text();
        }
    }
    EXPECT_EQ(d.count("audio record"), 0) << d.text();
}

TEST(HwSound, PlaybackReachesTheSinkAsWritten) {
    hwt::pulse pa;
    ASSERT_TRUE(hwt::start_pulse(&pa, "snd-play"));
    auto root = hwt::make_root("snd-play");
    {
        // No skipping: all of it is written at once, and every byte written
        // is to be heard, from the first to the last, though the client
        // closes at once.
        auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_SOUND_KEEP=0", "TARVEL_SOUND_OUT=tv_out2"}});
        std::string mon = rig::scratch("snd-play-rec") + "/mon.raw";
        auto rec = hwt::record_monitor(pa, "tv_out2", mon);
        ASSERT_TRUE(hwt::eventually([&] { return rig::read_file(mon).size() > 0; }, 20));
        const std::string pcm = noise(192000 * 3 / 2, 1);
        int fd = hwt::open_channel(d, "audio playback 48000 2 16\n" + pcm.substr(0, 3840));
        hwt::send_all(fd, pcm.substr(3840));
        close(fd);
        EXPECT_TRUE(d.wait_for("sound: a playback stream of", 20)) << d.text();
        std::string why;
        EXPECT_TRUE(hwt::eventually([&] { return heard_as_written(rig::read_file(mon), pcm, &why); }, 10))
            << why << "\n"
            << d.text();
        EXPECT_TRUE(d.wait_for("sound: playback on the device tv_out2")) << d.text();
        EXPECT_TRUE(d.wait_for("once begun, 0 buffers part silence and 0 wholly for want of sound; 0.0 s skipped"))
            << d.text();
        EXPECT_TRUE(d.wait_for(": 1.5 s of sound, ")) << d.text();
        EXPECT_TRUE(d.wait_for(" 0 bytes lost to a full ring; ")) << d.text();
    }
    {
        // A sink that has idled starts a new stream late (PulseAudio's null
        // sink renders far ahead when nobody listens): what waited for it is
        // not skipped as too late, and the speaker gets all of it, in order.
        std::string dump = rig::scratch("snd-play-dump") + "/dump.raw";
        auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_SOUND_KEEP=0.5", "TARVEL_SOUND_DUMP=" + dump}});
        const std::string pcm = noise(192000 * 2, 4);
        int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
        send_paced(fd, pcm);
        close(fd);
        EXPECT_TRUE(d.wait_for("sound: a playback stream of", 20)) << d.text();
        EXPECT_TRUE(d.wait_for("0.0 s skipped as too late (0 times)")) << d.text();
        int silent = 0;
        std::string given = without_want_gaps(rig::read_file(dump), 3840, &silent);
        EXPECT_NE(given.find(pcm), std::string::npos) << given.size() << " bytes given\n" << d.text();
        EXPECT_TRUE(d.wait_for(" and " + std::to_string(silent) + " wholly for want of sound;")) << d.text();
        EXPECT_LT(given.size(), pcm.size() + 192000 / 5) << "the speaker is not given silence after the end";
    }
}

// Debian's aplay under the runner plays a file on the runner's sound card;
// the card streams it through the service to the sink, byte for byte.
TEST(HwSound, AGuestsPlaybackReachesTheSink) {
    hwt::pulse pa;
    ASSERT_TRUE(hwt::start_pulse(&pa, "snd-guest"));
    auto root = rig::make_deb_root("hw-snd-guest");
    const std::string pcm = noise(192000 * 2, 3);
    std::string wav = "RIFF";
    auto u32 = [&](uint32_t v) { wav.append((const char *)&v, 4); };
    auto u16 = [&](uint16_t v) { wav.append((const char *)&v, 2); };
    u32(36 + (uint32_t)pcm.size());
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(2), u32(48000), u32(192000), u16(4), u16(16);
    wav += "data";
    u32((uint32_t)pcm.size());
    rig::write_file(root.host("/t.wav"), wav + pcm);
    auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_SOUND_KEEP=0"}});
    std::string mon = rig::scratch("snd-guest-rec") + "/mon.raw";
    auto rec = hwt::record_monitor(pa, "tv_out", mon);
    ASSERT_TRUE(hwt::eventually([&] { return rig::read_file(mon).size() > 0; }, 20));
    rig::opts o;
    o.unset = {"TARVEL_SOCKDIR", "TARVEL_TMP"};
    o.timeout_s = 120;
    double t0 = hwt::now();
    auto r = rig::run_guest(root, {"exe /usr/bin/aplay", "arg -D", "arg hw:0,0", "arg /t.wav"}, o);
    double took = hwt::now() - t0;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(took, 1.5) << "played at the card's rate";
    EXPECT_TRUE(d.wait_for("sound: a playback stream of", 20)) << d.text();
    EXPECT_TRUE(d.wait_for(": 2.0 s of sound, ")) << d.text();
    // What the card still held when aplay closed is played out: all of it is
    // heard, byte for byte.
    std::string why;
    EXPECT_TRUE(hwt::eventually([&] { return heard_as_written(rig::read_file(mon), pcm, &why); }, 10))
        << why << "\n"
        << d.text();
    rec.stop();
}

TEST(HwSound, SoundOffIsCountedAndChecked) {
    auto root = hwt::make_root("snd-off");
    auto d = hwt::start(root, {{"--sound", "off"}});
    int idle = hwt::open_channel(d, "sound-check 1\n");
    std::string report = hwt::read_all(idle, 10);
    EXPECT_TRUE(std::regex_match(report, std::regex("0 bytes of sound in 1\\.[0-9] s \\(0\\.0 s at 48000 Hz stereo 16 bit, 0% "
                                                    "of real time\\), 0% of the samples not silent, 0 gaps of more "
                                                    "than 100 ms, 0 buffers to the speaker part and 0 wholly silence "
                                                    "for want of sound\n")))
        << report;
    close(idle);

    // One second of sound in a check of three: a quarter of the samples
    // loud. The check leaves room for a late start of the stream on a busy
    // machine; its span and share of real time are read back and must agree.
    int check = hwt::open_channel(d, "sound-check 3\n");
    std::string pcm(192000, 0);
    for (size_t i = 0; i < pcm.size(); i += 8) pcm[i + 1] = 0x10; // 4096 in every fourth sample
    int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
    send_paced(fd, pcm);
    close(fd);
    report = hwt::read_all(check, 10);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report, m, std::regex("192000 bytes of sound in ([0-9]+\\.[0-9]) s \\(1\\.0 s at 48000 Hz "
                                                       "stereo 16 bit, ([0-9]+)% of real time\\), 25% of the samples "
                                                       "not silent, [0-9]+ gaps of more than 100 ms, 0 buffers to the "
                                                       "speaker part and 0 wholly silence for want of sound\n")))
        << report;
    // The span is at least the seconds asked for, in steps of 100 ms.
    double span = std::stod(m[1]);
    EXPECT_GE(span, 3.0) << report;
    EXPECT_LT(span, 4.0) << report;
    EXPECT_NEAR(std::stoi(m[2]), 100 / span, 1.01) << report;
    close(check);
    EXPECT_TRUE(d.wait_for(": 1.0 s of sound (counted, not played), 0 of 0 buffers silence")) << d.text();
}

// Muted by the option or by the output choice: the speaker is given the
// sound (the dump holds it) and the sink hears none of it.
TEST(HwSound, MutedPlaybackIsGivenButNotHeard) {
    hwt::pulse pa;
    ASSERT_TRUE(hwt::start_pulse(&pa, "snd-mute"));
    const struct {
        std::vector<std::string> args, env;
        const char *end; // what the end line says after the seconds of sound
    } cases[] = {
        {{"--sound", "mute"}, {}, "1.0 s of sound (muted), "},
        {{}, {"TARVEL_SOUND_OUT=mute"}, "1.0 s of sound, "},
    };
    int n = 0;
    for (auto &c : cases) {
        std::string name = "snd-mute-" + std::to_string(n++);
        auto root = hwt::make_root(name);
        std::string dump = rig::scratch(name + "-dump") + "/dump.raw", mon = rig::scratch(name + "-rec") + "/mon.raw";
        std::vector<std::string> env = c.env;
        env.push_back(pa.env());
        env.push_back("TARVEL_SOUND_DUMP=" + dump);
        auto d = hwt::start(root, {c.args, env});
        auto rec = hwt::record_monitor(pa, "tv_out", mon);
        ASSERT_TRUE(hwt::eventually([&] { return rig::read_file(mon).size() > 0; }, 20));
        size_t before = rig::read_file(mon).size();
        const std::string pcm = noise(192000, 5);
        int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
        send_paced(fd, pcm);
        close(fd);
        EXPECT_TRUE(d.wait_for("sound: a playback stream of", 20)) << d.text();
        EXPECT_TRUE(d.wait_for(c.end)) << d.text();
        EXPECT_NE(rig::read_file(dump).find(pcm.substr(0, 19200)), std::string::npos) << "not given to the speaker";
        // The recording covers the stream's second, however late a busy
        // machine lets the recorder write it.
        EXPECT_TRUE(hwt::eventually([&] { return rig::read_file(mon).size() > before + 192000; }, 20));
        rec.stop();
        std::string heard = rig::read_file(mon);
        EXPECT_EQ(heard.find_first_not_of('\0'), std::string::npos) << c.end;
    }
}

TEST(HwSound, SoundFasterThanRealTime) {
    hwt::pulse pa;
    ASSERT_TRUE(hwt::start_pulse(&pa, "snd-fast"));
    auto root = hwt::make_root("snd-fast");
    std::string dump = rig::scratch("snd-fast-dump") + "/dump.raw";
    auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_SOUND_LOG=1", "TARVEL_SOUND_DUMP=" + dump}});
    int fd = hwt::open_channel(d, "audio playback 48000 2 16\n" + noise(19200, 5));
    // Once the speaker plays the stream (it has taken more than it is primed
    // with), 5 s at once: the ring holds 2, and the rest is too late.
    ASSERT_TRUE(hwt::eventually([&] { return rig::read_file(dump).size() > 8 * 3840; }, 20)) << d.text();
    hwt::send_all(fd, noise(192000 * 5, 2));
    EXPECT_TRUE(d.wait_for("ms of it skipped, to stay with the picture")) << d.text();
    EXPECT_TRUE(d.wait_for("sound: ring ", 12)) << d.text(); // the ring log, after 5 s
    close(fd);
    EXPECT_TRUE(d.wait_for("sound: a playback stream of")) << d.text();
    std::string t = d.text();
    EXPECT_EQ(t.find(" 0 bytes lost to a full ring"), std::string::npos) << t;
    EXPECT_EQ(t.find("(0 times)"), std::string::npos) << t;
}

// Reads a capture stream for about s seconds from its first byte: the
// stream's time starts when its thread does, which a busy machine delays.
std::string capture(const hwt::daemon &d, const std::string &header, double s) {
    int fd = hwt::open_channel(d, header + "\n");
    std::string pcm = hwt::read_n(fd, 1, 10);
    pcm += hwt::read_for(fd, s);
    close(fd);
    return pcm;
}

TEST(HwSound, CaptureSources) {
    hwt::pulse pa;
    ASSERT_TRUE(hwt::start_pulse(&pa, "snd-cap"));
    {
        // The microphone off: zeros at the real-time rate.
        auto root = hwt::make_root("snd-cap-off");
        auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_MIC=off"}});
        std::string pcm = capture(d, "audio capture 48000 2 16", 2);
        EXPECT_GT(pcm.size(), 192000u * 3 / 2) << pcm.size();
        EXPECT_LT(pcm.size(), 192000u * 5 / 2) << pcm.size();
        EXPECT_EQ(pcm.size() % 4, 0u);
        EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos);
        EXPECT_TRUE(d.wait_for("sound: capture 48000 Hz, 2 channels, 16 bits: silence (the microphone off)")) << d.text();
        EXPECT_TRUE(d.wait_for("sound: the capture stream stopped after")) << d.text();
    }
    {
        // A 440 Hz tone a quarter of full scale; 8-bit samples are zeros.
        auto root = hwt::make_root("snd-cap-tone");
        auto d = hwt::start(root, {{"--mic-tone", "440"}, {pa.env()}});
        auto s = samples(capture(d, "audio capture 16000 1 16", 1.5));
        ASSERT_GT(s.size(), 16000u);
        int peak = 0;
        for (int16_t v : s) peak = std::max(peak, std::abs((int)v));
        EXPECT_LE(peak, 8191);
        EXPECT_GE(peak, 8100);
        EXPECT_NEAR(frequency(s, 16000), 440, 3);
        EXPECT_TRUE(d.wait_for("16 bits: a tone")) << d.text();
        std::string z = capture(d, "audio capture 8000 1 8", 0.5);
        EXPECT_GT(z.size(), 1000u);
        EXPECT_EQ(z.find_first_not_of('\0'), std::string::npos);
    }
    {
        // The server's source: its 440 Hz sine reaches the client.
        auto root = hwt::make_root("snd-cap-mic");
        auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_MIC=tv_mic"}});
        auto s = samples(capture(d, "audio capture 48000 1 16", 2));
        EXPECT_TRUE(d.wait_for("16 bits: the microphone")) << d.text();
        EXPECT_TRUE(d.wait_for("sound: capture on the device tv_mic")) << d.text();
        ASSERT_GT(s.size(), 24000u);
        // The first pieces may be the source starting up.
        s.erase(s.begin(), s.begin() + 4800);
        EXPECT_NEAR(frequency(s, 48000), 440, 10);
    }
}

// The choice of device: a name the server does not know gives the default;
// a choice written to the preferences and announced moves a running stream.
TEST(HwSound, DeviceChoices) {
    hwt::pulse pa;
    ASSERT_TRUE(hwt::start_pulse(&pa, "snd-choice"));
    hwt::bus bus;
    ASSERT_TRUE(hwt::start_bus(&bus, "snd-choice"));
    std::string config = rig::scratch("snd-choice-config");
    std::vector<std::string> env = {pa.env(), bus.env(), "XDG_CONFIG_HOME=" + config};
    auto root = hwt::make_root("snd-choice");
    {
        auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_SOUND_OUT=nosuch"}});
        int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
        EXPECT_TRUE(d.wait_for("sound: playback on the device nosuch failed (not there?): the default")) << d.text();
        close(fd);
    }
    auto d = hwt::start(root, {{}, env});
    int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
    std::thread feed([&] { send_paced(fd, std::string(192000 * 3, 0)); });
    rig::opts o;
    o.env = {"XDG_CONFIG_HOME=" + config};
    auto w = rig::run({rig::host_program("common/prefs/tarvel_prefs"), "write", "TarvelSoundOut", "tv_out2"}, o);
    EXPECT_EQ(w.status, 0) << w.err;
    hwt::post(bus, TARVEL_NOTE_SOUND);
    EXPECT_TRUE(d.wait_for("sound: a new choice: out tv_out2, microphone default")) << d.text();
    EXPECT_TRUE(d.wait_for("sound: playback on the device tv_out2")) << d.text();
    feed.join();
    close(fd);
}

// A sound server that stalls, or goes away, holds up only the streams on it.
TEST(HwSound, AStalledOrVanishedServerBlocksNoOneElse) {
    hwt::pulse pa;
    ASSERT_TRUE(hwt::start_pulse(&pa, "snd-stall"));
    auto root = hwt::make_root("snd-stall");
    auto d = hwt::start(root, {{"--camera-test"}, {pa.env()}});
    kill(pa.pid, SIGSTOP);
    int play = hwt::open_channel(d, "audio playback 48000 2 16\n");
    std::thread feed([&] { send_paced(play, std::string(192000, 0)); });
    for (int i = 0; i < 3; i++) {
        double t0 = hwt::now();
        int net = hwt::open_channel(d, "net\n");
        EXPECT_NE(hwt::read_n(net, 4, 2), "") << "round " << i;
        close(net);
        int cam = hwt::open_channel(d, std::string("camera\nlist") + '\0');
        EXPECT_EQ(hwt::read_n(cam, 11, 2), "000000d3ok:");
        close(cam);
        EXPECT_LT(hwt::now() - t0, 2.0);
        usleep(200000);
    }
    feed.join();
    close(play);
    EXPECT_TRUE(d.wait_for("sound: a playback stream of", 15)) << d.text();
    kill(pa.pid, SIGCONT);

    // Gone in the middle of a stream: the stream reads on to its end, all of
    // it, and ends when its client does.
    play = hwt::open_channel(d, "audio playback 48000 2 16\n");
    send_paced(play, std::string(192000 / 2, 0));
    kill(pa.pid, SIGKILL);
    send_paced(play, std::string(192000 / 2, 0));
    usleep(300000);
    EXPECT_EQ(d.count("sound: a playback stream of"), 1) << d.text();
    close(play);
    EXPECT_TRUE(hwt::eventually([&] { return d.count("sound: a playback stream of") == 2; })) << d.text();
    EXPECT_EQ(d.count("ended: 1.0 s of sound, "), 2) << d.text();
    int net = hwt::open_channel(d, "net\n");
    EXPECT_NE(hwt::read_n(net, 4, 2), "");
    close(net);
}

} // namespace
