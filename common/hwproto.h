// The hardware service protocol. Every connection to tarvel_hw (the socket
// file of the guest abstract name "tarvel-hw" in the socket directory) begins
// with one first line that chooses the service; what follows depends on it:
//
//   "audio <kind> <rate> <channels> <bits>"  raw PCM after the line (playback:
//                                            client to service; capture: back)
//   "camera" or "camera <name>"              NUL-ended queries, framed replies
//   "sound-check[ <seconds>]"                one report line, then the close
//   "gps"                                    NMEA sentences, once a second
//   "net"                                    network state blocks on change
//   "net-set <key> <value>..." or "clear"    "ok\n", then the close
//
// Anything else is logged and left unserved. No reply line ever follows an
// audio header: the stream starts at once and lasts until the client closes.
// Both ends share this header: the lines, the checks the service makes, the
// camera reply framing, the NMEA sentence form and the network block keys.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

constexpr char HW_SOCKET_NAME[] = "tarvel-hw"; // the abstract name, without its NUL
constexpr char HW_SOCKET_ENTRY[] = "a9f3e774b67f57f9f"; // its entry in the socket directory
// A client that has sent this many bytes without a newline is dropped.
constexpr size_t HW_FIRST_LINE_MAX = 256;

enum hw_service {
    HW_NOT_SERVED,
    HW_AUDIO,
    HW_CAMERA,
    HW_SOUND_CHECK,
    HW_GPS,
    HW_NET,
    HW_NET_SET,
};

// The service a first line (without its newline; nothing trimmed, so a
// carriage return stays part of it) chooses.
inline hw_service hw_first_line_service(const char *line, size_t len) {
    auto starts = [&](const char *p) { return len >= strlen(p) && memcmp(line, p, strlen(p)) == 0; };
    auto is = [&](const char *p) { return len == strlen(p) && memcmp(line, p, len) == 0; };
    if (starts("audio ")) return HW_AUDIO;
    if (is("camera") || starts("camera ")) return HW_CAMERA;
    if (starts("sound-check")) return HW_SOUND_CHECK;
    if (is("gps")) return HW_GPS;
    if (is("net")) return HW_NET;
    if (starts("net-set ")) return HW_NET_SET;
    return HW_NOT_SERVED;
}

// --- PCM streams -----------------------------------------------------------

// The PCM after an audio header is interleaved, signed, little-endian and
// packed: a frame is channels x bits / 8 bytes.
enum hw_audio_kind { HW_AUDIO_OTHER, HW_AUDIO_PLAYBACK, HW_AUDIO_CAPTURE };

struct hw_audio_header {
    hw_audio_kind kind;
    double rate; // Hz; a decimal is allowed
    unsigned channels, bits;
    unsigned frame_bytes() const { return channels * bits / 8; }
};

constexpr double HW_AUDIO_RATE_MIN = 4000, HW_AUDIO_RATE_MAX = 192000;
constexpr unsigned HW_AUDIO_CHANNELS_MAX = 8;

// Whether the service takes a stream of this format.
inline bool hw_audio_format_ok(double rate, unsigned channels, unsigned bits) {
    return rate >= HW_AUDIO_RATE_MIN && rate <= HW_AUDIO_RATE_MAX && channels >= 1 &&
           channels <= HW_AUDIO_CHANNELS_MAX && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

// The header line a client sends, with its newline: "audio playback 48000 2
// 16\n". Its length, or -1 when it does not fit.
inline int hw_audio_header_line(char *out, size_t outlen, hw_audio_kind kind, unsigned rate, unsigned channels,
                                unsigned bits) {
    const char *word = kind == HW_AUDIO_CAPTURE ? "capture" : "playback";
    int n = snprintf(out, outlen, "audio %s %u %u %u\n", word, rate, channels, bits);
    return n >= 0 && (size_t)n < outlen ? n : -1;
}

// Reads a first line (without its newline) as the service does. False when
// the header is not accepted (the service logs it and closes); an accepted
// header of another kind than playback or capture is closed without a word.
inline bool hw_audio_header_parse(const char *line, hw_audio_header *h) {
    char kind[16];
    double rate;
    unsigned channels, bits;
    if (sscanf(line, "audio %15s %lf %u %u", kind, &rate, &channels, &bits) != 4) return false;
    if (!std::isfinite(rate) || !hw_audio_format_ok(rate, channels, bits)) return false;
    h->kind = strcmp(kind, "playback") == 0  ? HW_AUDIO_PLAYBACK
              : strcmp(kind, "capture") == 0 ? HW_AUDIO_CAPTURE
                                             : HW_AUDIO_OTHER;
    h->rate = rate;
    h->channels = channels;
    h->bits = bits;
    return true;
}

// --- Sound check -------------------------------------------------------------

constexpr char HW_SOUND_CHECK_LINE[] = "sound-check";
constexpr double HW_SOUND_CHECK_DEFAULT_S = 15, HW_SOUND_CHECK_MAX_S = 3600;

// The report length a "sound-check" line asks for: the line from its 13th
// character on, read as decimal seconds; 15 when absent, 0 or less, or above
// an hour.
inline double hw_sound_check_seconds(const char *line, size_t len) {
    char text[64] = "15";
    if (len > 12) snprintf(text, sizeof text, "%.*s", (int)(len - 12), line + 12);
    double s = strtod(text, nullptr);
    return s > 0 && s <= HW_SOUND_CHECK_MAX_S ? s : HW_SOUND_CHECK_DEFAULT_S;
}

// The one report line: bytes of playback sound in the span, the span, that
// sound in seconds of 48 kHz stereo 16-bit and as a share of real time, the
// share of 16-bit samples that are not near silence, the gaps of more than
// 100 ms, and the buffers given to the speaker part or wholly silent for want
// of sound once it had begun.
constexpr char HW_SOUND_CHECK_REPORT[] =
    "%llu bytes of sound in %.1f s (%.1f s at 48000 Hz stereo 16 bit, %.0f%% of real time), %llu%% of the samples "
    "not silent, %llu gaps of more than 100 ms, %llu buffers to the speaker part and %llu wholly silence for want "
    "of sound\n";

// --- Camera channels ---------------------------------------------------------

// After the first line a channel carries queries, each a text ended by one
// NUL, and one reply to each: 8 lowercase hex digits giving the length of the
// rest, "ok" or "ko", then ':' and the data, or one NUL when there is none.
constexpr char HW_CAMERA_LINE[] = "camera";
constexpr size_t HW_CAMERA_REPLY_HEAD = 11; // length, status, ':' or NUL
// A query still without its NUL after this many bytes ends the channel.
constexpr size_t HW_CAMERA_QUERY_MAX = 4096;

constexpr char HW_CAMERA_LIST[] =
    "name=mac-front channel=0 pix=842094169 dir=front framedims=1280x720,640x480,320x240 sensor_orientation=0\n"
    "name=mac-back channel=0 pix=842094169 dir=back framedims=1280x720,640x480,320x240 sensor_orientation=0\n";
static_assert(sizeof HW_CAMERA_LIST - 1 == 208);

// Four-character codes, read as little-endian numbers. The list announces
// YV12; frames are served as RGB4 (R, G, B, 255 per pixel) or YU12 (planar
// 4:2:0: Y, then U and V of ((w+1)/2) x ((h+1)/2) each), rows unpadded.
constexpr uint32_t hw_fourcc(const char c[5]) {
    return (uint32_t)(uint8_t)c[0] | (uint32_t)(uint8_t)c[1] << 8 | (uint32_t)(uint8_t)c[2] << 16 |
           (uint32_t)(uint8_t)c[3] << 24;
}
constexpr uint32_t HW_PIX_YV12 = hw_fourcc("YV12"), HW_PIX_RGB4 = hw_fourcc("RGB4"), HW_PIX_YU12 = hw_fourcc("YU12");
static_assert(HW_PIX_YV12 == 842094169 && HW_PIX_RGB4 == 876758866 && HW_PIX_YU12 == 842093913);

constexpr unsigned HW_CAMERA_DIM_MAX = 4096;
constexpr char HW_CAMERA_NO_FRAME[] = "no frame", HW_CAMERA_UNKNOWN[] = "unknown query";

struct hw_frame_query {
    unsigned width, height;
    uint32_t pix;
    unsigned long long offset;
};

// The frame query "frame dim=WxH pix=P offset=0", with its NUL.
inline int hw_frame_query_line(char *out, size_t outlen, unsigned w, unsigned h, uint32_t pix) {
    int n = snprintf(out, outlen, "frame dim=%ux%u pix=%u offset=0", w, h, pix);
    return n >= 0 && (size_t)n < outlen ? n + 1 : -1;
}

// Reads a frame query (without its NUL); false when it does not read whole.
inline bool hw_frame_query_parse(const char *q, hw_frame_query *f) {
    return strncmp(q, "frame ", 6) == 0 &&
           sscanf(q, "frame dim=%ux%u pix=%u offset=%llu", &f->width, &f->height, &f->pix, &f->offset) == 4;
}

// Bytes of a served frame, 0 when the query asks for one the service does not
// give (size out of 1..4096, another format, an offset). At most 64 MiB.
inline size_t hw_frame_bytes(const hw_frame_query &f) {
    if (f.width < 1 || f.width > HW_CAMERA_DIM_MAX || f.height < 1 || f.height > HW_CAMERA_DIM_MAX || f.offset)
        return 0;
    size_t w = f.width, h = f.height;
    if (f.pix == HW_PIX_RGB4) return w * h * 4;
    if (f.pix == HW_PIX_YU12) return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    return 0;
}

// The head of a reply to out (HW_CAMERA_REPLY_HEAD bytes, no terminator):
// with data, the data of data_len bytes follows it.
inline void hw_camera_reply_head(char *out, bool ok, bool has_data, size_t data_len) {
    char text[HW_CAMERA_REPLY_HEAD + 1];
    snprintf(text, sizeof text, "%08zx%s%c", (has_data ? data_len : 0) + 3, ok ? "ok" : "ko", has_data ? ':' : 0);
    memcpy(out, text, HW_CAMERA_REPLY_HEAD);
}

// The length field of a reply head (8 hex digits): the bytes after it, or -1
// when it does not read as one.
inline long long hw_camera_reply_length(const char *head) {
    long long n = 0;
    for (int i = 0; i < 8; i++) {
        char c = head[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return -1;
        n = n * 16 + d;
    }
    return n;
}

// --- GPS ---------------------------------------------------------------------

// One NMEA sentence: "$", the body, "*", the XOR of the body's bytes in two
// uppercase hex digits, CR LF. Its length, or -1 when it does not fit.
inline int hw_nmea_sentence(char *out, size_t outlen, const char *body) {
    unsigned sum = 0;
    for (const char *p = body; *p; p++) sum ^= (unsigned char)*p;
    int n = snprintf(out, outlen, "$%s*%02X\r\n", body, sum);
    return n >= 0 && (size_t)n < outlen ? n : -1;
}
constexpr size_t HW_NMEA_MAX = 256;

// --- Network state -----------------------------------------------------------

// A block is one "<key> <value>\n" line for each of these keys that has a
// value, in this order, then "end\n". The service sends one to each "net"
// client when it comes and again on every change.
constexpr const char *HW_NET_KEYS[] = {"type", "metered", "addr", "gateway", "dns", "ssid"};
constexpr char HW_NET_END[] = "end\n";
constexpr char HW_NET_SET_PREFIX[] = "net-set ";
constexpr char HW_NET_SET_CLEAR[] = "clear";
constexpr char HW_NET_SET_REPLY[] = "ok\n";
