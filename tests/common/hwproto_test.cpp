// The hardware service protocol on both architectures: the first lines, the
// audio header checks, the camera framing and the NMEA form, against values
// worked out by hand.
#include "common/fnv1a.h"
#include "common/hwproto.h"
#include "common/sockdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// HW_SOCKET_ENTRY is a constant that has to be changed together with HW_SOCKET_NAME. Computing the
// entry from the name here catches a change to one of them alone.
TEST(HwProto, SocketEntryIsTheHashOfTheName) {
    char entry[64];
    ASSERT_EQ(tarvel_sockdir_entry("/d", 'a', HW_SOCKET_NAME, strlen(HW_SOCKET_NAME), entry, sizeof entry), 0);
    EXPECT_EQ(std::string(entry), std::string("/d/") + HW_SOCKET_ENTRY);
}

// The match is on whole words: "camera" may end the line or be followed by a space, while
// "cameras" is refused. "audio" and "net-set" need the space after them, and "gps" must be the
// entire line, so even a trailing carriage return or space refuses it. Choosing a service does not
// check the fields: "audio " is accepted here and left to the header parser.
TEST(HwProto, FirstLinesChooseTheirService) {
    const struct {
        const char *line;
        hw_service want;
    } cases[] = {
        {"audio playback 48000 2 16", HW_AUDIO},
        {"audio ", HW_AUDIO},
        {"audio", HW_NOT_SERVED},
        {"camera", HW_CAMERA},
        {"camera name=mac-front", HW_CAMERA},
        {"cameras", HW_NOT_SERVED},
        {"sound-check", HW_SOUND_CHECK},
        {"sound-check 30", HW_SOUND_CHECK},
        {"gps", HW_GPS},
        {"gps\r", HW_NOT_SERVED},
        {"gps ", HW_NOT_SERVED},
        {"net", HW_NET},
        {"net-set type wifi", HW_NET_SET},
        {"net-set", HW_NOT_SERVED},
        {"", HW_NOT_SERVED},
    };
    for (auto &c : cases) EXPECT_EQ(hw_first_line_service(c.line, strlen(c.line)), c.want) << c.line;
}

// The rows sit on both sides of the limits: rates from 4000 to 192000, and 1 to 8 channels. Sample
// sizes of 8, 16, 24 and 32 bits pass and 12 does not. The rate may have a decimal part, but nan
// and inf are refused. An unknown direction word is still a valid header, with kind
// HW_AUDIO_OTHER, so a caller has to look at the kind as well as the result.
TEST(HwProto, AudioHeadersAreCheckedFieldByField) {
    const struct {
        const char *line;
        bool accepted;
        hw_audio_kind kind;
    } cases[] = {
        {"audio playback 48000 2 16", true, HW_AUDIO_PLAYBACK},
        {"audio capture 16000 1 16", true, HW_AUDIO_CAPTURE},
        {"audio playback 44100.0 2 16", true, HW_AUDIO_PLAYBACK},
        {"audio playback 4000 1 8", true, HW_AUDIO_PLAYBACK},
        {"audio playback 192000 8 32", true, HW_AUDIO_PLAYBACK},
        {"audio playback 48000 2 24", true, HW_AUDIO_PLAYBACK},
        {"audio other 48000 2 16", true, HW_AUDIO_OTHER},
        {"audio playback 3999 2 16", false, HW_AUDIO_OTHER},
        {"audio playback 192001 2 16", false, HW_AUDIO_OTHER},
        {"audio playback 48000 0 16", false, HW_AUDIO_OTHER},
        {"audio playback 48000 9 16", false, HW_AUDIO_OTHER},
        {"audio playback 48000 2 12", false, HW_AUDIO_OTHER},
        {"audio playback 48000 -1 16", false, HW_AUDIO_OTHER},
        {"audio playback nan 2 16", false, HW_AUDIO_OTHER},
        {"audio playback inf 2 16", false, HW_AUDIO_OTHER},
        {"audio playback 48000 2", false, HW_AUDIO_OTHER},
        {"audio playback", false, HW_AUDIO_OTHER},
    };
    for (auto &c : cases) {
        hw_audio_header h{};
        EXPECT_EQ(hw_audio_header_parse(c.line, &h), c.accepted) << c.line;
        // The kind is compared for accepted lines alone; nothing is required of it after a
        // refusal.
        if (c.accepted) {
            EXPECT_EQ(h.kind, c.kind) << c.line;
        }
    }
    hw_audio_header h{};
    ASSERT_TRUE(hw_audio_header_parse("audio playback 48000 2 16", &h));
    // Two channels of 16 bits are 2 * 2 = 4 bytes a frame.
    EXPECT_EQ(h.frame_bytes(), 4u);
    EXPECT_EQ(h.rate, 48000);

    // What a client writes is what the service takes.
    char line[64];
    // The returned length counts the newline but no terminator: 25 here.
    int n = hw_audio_header_line(line, sizeof line, HW_AUDIO_CAPTURE, 48000, 1, 16);
    EXPECT_EQ(std::string(line, n), "audio capture 48000 1 16\n");
    // The parser is given a line without its newline, so the newline at index 24 is overwritten
    // with the terminator.
    line[n - 1] = 0;
    ASSERT_TRUE(hw_audio_header_parse(line, &h));
    EXPECT_EQ(h.kind, HW_AUDIO_CAPTURE);
    volatile size_t small = 10; // seen only at run time, as a caller's size would be
    // A buffer that cannot hold the line gives -1, not the length that would have been needed, so
    // a caller cannot send a cut header by mistake.
    EXPECT_EQ(hw_audio_header_line(line, small, HW_AUDIO_PLAYBACK, 48000, 2, 16), -1);
}

// Anything unusable falls back to 15 seconds: no number, text, zero, a negative value or one that
// is too long. 3601 is not cut down to a limit but replaced by the default. Fractions are kept.
TEST(HwProto, SoundCheckLength) {
    const struct {
        const char *line;
        double want;
    } cases[] = {{"sound-check", 15}, {"sound-check 30", 30}, {"sound-check 0", 15},     {"sound-check -3", 15},
                 {"sound-check 3601", 15}, {"sound-check 2.5", 2.5}, {"sound-check x", 15}, {"sound-check ", 15}};
    for (auto &c : cases) EXPECT_EQ(hw_sound_check_seconds(c.line, strlen(c.line)), c.want) << c.line;
}

// A reply head is eight lowercase hex digits, "ok" or "ko", and then ":" when a payload follows or
// a zero byte when none does. The number counts what comes after the digits, so it is the payload
// size plus 3.
TEST(HwProto, CameraReplyFraming) {
    char head[HW_CAMERA_REPLY_HEAD];
    hw_camera_reply_head(head, true, false, 0);
    // The explicit length of 11 keeps the final zero byte in the comparison.
    EXPECT_EQ(std::string(head, sizeof head), std::string("00000003ok\0", 11));
    hw_camera_reply_head(head, true, true, sizeof HW_CAMERA_LIST - 1);
    EXPECT_EQ(std::string(head, sizeof head), "000000d3ok:");
    hw_camera_reply_head(head, false, true, strlen(HW_CAMERA_NO_FRAME));
    EXPECT_EQ(std::string(head, sizeof head), "0000000bko:");
    // 1280 * 720 * 4 is 3686400, or 0x384000; with the three status bytes it becomes 0x384003.
    hw_camera_reply_head(head, true, true, 1280 * 720 * 4);
    EXPECT_EQ(std::string(head, sizeof head), "00384003ok:");
    EXPECT_EQ(hw_camera_reply_length("00384003"), 0x384003);
    // Uppercase digits are refused like any other bad character, and -1 marks the failure.
    EXPECT_EQ(hw_camera_reply_length("0000000B"), -1);
    EXPECT_EQ(hw_camera_reply_length("zzzzzzzz"), -1);
}

// Parsing and serving are separate steps: these queries all parse, and a size of 0 then says that
// the format, dimensions or offset are not served. A side may be 4096 but not 4097. For 641x481 in
// the planar format the chroma sides round up to 321x241, which gives 77361 bytes for each of two
// planes.
TEST(HwProto, FrameQueriesAndSizes) {
    const struct {
        const char *query;
        size_t bytes; // 0: not served
    } cases[] = {
        {"frame dim=1280x720 pix=876758866 offset=0", 1280 * 720 * 4},
        {"frame dim=640x480 pix=842093913 offset=0", 460800},
        {"frame dim=641x481 pix=842093913 offset=0", 308321 + 2 * 77361},
        {"frame dim=4096x4096 pix=876758866 offset=0", 4096ull * 4096 * 4},
        {"frame dim=640x480 pix=842094169 offset=0", 0},
        {"frame dim=0x10 pix=876758866 offset=0", 0},
        {"frame dim=4097x10 pix=876758866 offset=0", 0},
        {"frame dim=10x4294967295 pix=876758866 offset=0", 0},
        {"frame dim=10x10 pix=876758866 offset=1", 0},
    };
    for (auto &c : cases) {
        hw_frame_query f{};
        ASSERT_TRUE(hw_frame_query_parse(c.query, &f)) << c.query;
        EXPECT_EQ(hw_frame_bytes(f), c.bytes) << c.query;
    }
    hw_frame_query f{};
    EXPECT_FALSE(hw_frame_query_parse("frame dim=axb pix=1 offset=0", &f));
    EXPECT_FALSE(hw_frame_query_parse("frame dim=10x10 pix=876758866", &f));
    EXPECT_FALSE(hw_frame_query_parse("framedim=10x10 pix=876758866 offset=0", &f));
    char q[64];
    int n = hw_frame_query_line(q, sizeof q, 640, 480, HW_PIX_YU12);
    // The length includes the terminating zero byte: 40 characters plus 1.
    EXPECT_EQ(std::string(q, n), std::string("frame dim=640x480 pix=842093913 offset=0\0", 41));
}

TEST(HwProto, NmeaSentences) {
    char s[HW_NMEA_MAX];
    // The checksum is the XOR of the bytes between "$" and "*".
    int n = hw_nmea_sentence(s, sizeof s, "GPGGA,123519,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,");
    EXPECT_EQ(std::string(s, n), "$GPGGA,123519,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
    // With nothing to XOR the checksum stays 0, and it is still written as two digits.
    n = hw_nmea_sentence(s, sizeof s, "");
    EXPECT_EQ(std::string(s, n), "$*00\r\n");
    volatile size_t small = 4;
    EXPECT_EQ(hw_nmea_sentence(s, small, "GPRMC"), -1);
}

} // namespace
