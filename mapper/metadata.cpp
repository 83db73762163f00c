/*
 * Turns one buffer metadata value into bytes and checks or reads such bytes back. Encoding writes
 * the header and then lets value pick the layout from the type number; decoding walks the same
 * layout with a reader, so a change to a value's shape has to be made on both sides. Integers are
 * copied in the host's byte order, which must therefore be little-endian. No state outlives a
 * call.
 */
#include "mapper/metadata.h"

#include <cstring>
#include <initializer_list>

namespace {

// Writes as much as fits and counts everything.
struct writer {
    uint8_t *dst;
    // cap is the room in dst; len is the size the whole encoding needs and may grow past cap.
    size_t cap, len;

    void bytes(const void *p, size_t n) {
        // Cuts the piece that crosses the end: with cap 10 and len 8, a 4-byte integer stores 2
        // bytes and len becomes 12. After that len >= cap, so later pieces are only counted.
        if (len < cap) memcpy(dst + len, p, n < cap - len ? n : cap - len);
        len += n;
    }
    void i32(int32_t v) { bytes(&v, 4); }
    void i64(int64_t v) { bytes(&v, 8); }
    void str(const char *s) {
        i64(static_cast<int64_t>(strlen(s)));
        bytes(s, strlen(s));
    }
    void ext(const char *name, int64_t v) {
        str(name);
        i64(v);
    }
};

// A cursor whose ok is sticky: after the first failure p and left stop moving and integers read as
// 0, so callers may chain reads and test ok once at the end.
struct reader {
    const uint8_t *p;
    size_t left;
    bool ok = true;

    bool take(size_t n) {
        ok = ok && n <= left;
        if (ok) p += n, left -= n;
        return ok;
    }
    int64_t i64() {
        int64_t v = 0;
        // Copied before take moves p, and with memcpy because values are unaligned: the header
        // alone is 8 + 53 + 8 = 69 bytes long.
        if (left >= 8) memcpy(&v, p, 8);
        take(8);
        return ok ? v : 0;
    }
    int32_t i32() {
        int32_t v = 0;
        if (left >= 4) memcpy(&v, p, 4);
        take(4);
        return ok ? v : 0;
    }
    // A string, compared with want when want is given.
    void str(const char *want = nullptr) {
        int64_t n = i64();
        // The length comes from the input, so it is checked against left before memcmp may touch
        // that many bytes.
        if (!ok || n < 0 || static_cast<uint64_t>(n) > left) {
            ok = false;
            return;
        }
        // Lengths are compared first, which keeps memcmp inside want.
        if (want && (strlen(want) != static_cast<uint64_t>(n) || memcmp(p, want, n) != 0)) ok = false;
        take(static_cast<size_t>(n));
    }
    void ext() {
        str();
        i64();
    }
    // A list of count elements read by each.
    template <typename F> void list(F each) {
        int64_t n = i64();
        if (n < 0) ok = false;
        // Testing ok on each round ends the loop when the bytes run out, however large the stored
        // count is. A count of 0 is valid.
        for (int64_t i = 0; ok && i < n; i++) each();
    }
};

// The first character lands in the lowest byte: 'Y', 'V', '1', '2' gives 0x32315659, the same
// number the YV12 format has.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}

const char k_component[] = "android.hardware.graphics.common.PlaneLayoutComponentType";
enum : int64_t { C_Y = 1, C_CB = 2, C_CR = 4, C_R = 1024, C_G = 2048, C_B = 4096, C_A = 0x40000000 };

// Offset and size are in bits: green in r565 starts at bit 5 and is 6 bits wide.
struct component {
    int64_t type, offset, size;
};

// inc is in bits, while offset, stride and total are in bytes. sub is written twice, once for each
// direction. With nc 0 the component list is empty and c is never read.
void plane(writer &w, const component *c, int nc, int64_t offset, int64_t inc, int64_t stride, int64_t width,
           int64_t height, int64_t total, int64_t sub) {
    w.i64(nc);
    for (int i = 0; i < nc; i++) {
        w.ext(k_component, c[i].type);
        w.i64(c[i].offset);
        w.i64(c[i].size);
    }
    for (int64_t v : {offset, inc, stride, width, height, total, sub, sub}) w.i64(v);
}

void plane_layouts(writer &w, const tarvel_md_buffer &b) {
    // Chroma dimensions round up, so a width of 5 has 3 chroma samples.
    int64_t s = b.stride, wd = b.width, h = b.height, cw = (wd + 1) / 2, ch = (h + 1) / 2;
    const component y[] = {{C_Y, 0, 8}};
    if (b.format == 0x32315659) {  // YV12
        // Half the luma stride, rounded up to a multiple of 16: a stride of 100 gives 50, then 64.
        int64_t c = (s / 2 + 15) / 16 * 16;
        const component cr[] = {{C_CR, 0, 8}}, cb[] = {{C_CB, 0, 8}};
        w.i64(3);
        plane(w, y, 1, 0, 8, s, wd, h, s * h, 1);
        // Cr lies directly after luma and Cb after Cr: with stride and height 64, they start at
        // 4096 and 5120.
        plane(w, cr, 1, s * h, 8, c, cw, ch, c * ch, 2);
        plane(w, cb, 1, s * h + c * ch, 8, c, cw, ch, c * ch, 2);
        return;
    }
    if (b.format == 35) {  // YCbCr_420_888, Cr first
        const component crcb[] = {{C_CR, 0, 8}, {C_CB, 8, 8}};
        w.i64(2);
        plane(w, y, 1, 0, 8, s, wd, h, s * h, 1);
        plane(w, crcb, 2, s * h, 16, s, cw, ch, s * ch, 2);
        return;
    }
    static const component rgba[] = {{C_R, 0, 8}, {C_G, 8, 8}, {C_B, 16, 8}, {C_A, 24, 8}},
                           r565[] = {{C_B, 0, 5}, {C_G, 5, 6}, {C_R, 11, 5}},
                           bgra[] = {{C_B, 0, 8}, {C_G, 8, 8}, {C_R, 16, 8}, {C_A, 24, 8}},
                           fp16[] = {{C_R, 0, 16}, {C_G, 16, 16}, {C_B, 32, 16}, {C_A, 48, 16}},
                           r1010102[] = {{C_R, 0, 10}, {C_G, 10, 10}, {C_B, 20, 10}, {C_A, 30, 2}};
    // A format without a case keeps nc at 0 and still gets a plane with its geometry, only without
    // components.
    const component *c = nullptr;
    int nc = 0;
    switch (b.format) {
    case 1: c = rgba, nc = 4; break;
    case 2:
    case 3: c = rgba, nc = 3; break;
    case 4: c = r565, nc = 3; break;
    case 5: c = bgra, nc = 4; break;
    case 22: c = fp16, nc = 4; break;
    case 43: c = r1010102, nc = 4; break;
    case 56: c = rgba, nc = 1; break;
    }
    int64_t bpp = b.bpp;
    w.i64(1);
    plane(w, c, nc, 0, bpp * 8, bpp * s, wd, h, bpp * s * h, 1);
}

// The value of a type, without the header.
void value(writer &w, const tarvel_md_buffer &b, int64_t type) {
    switch (type) {
    case TARVEL_MD_BUFFER_ID: w.i64(static_cast<int64_t>(b.id)); break;
    case TARVEL_MD_NAME: w.str("tarvel"); break;
    case TARVEL_MD_WIDTH: w.i64(b.width); break;
    case TARVEL_MD_HEIGHT: w.i64(b.height); break;
    case TARVEL_MD_LAYER_COUNT: w.i64(b.layers); break;
    case TARVEL_MD_PIXEL_FORMAT_REQUESTED: w.i32(b.format); break;
    case TARVEL_MD_PIXEL_FORMAT_FOURCC: w.i32(static_cast<int32_t>(tarvel_md_fourcc(b.format))); break;
    case TARVEL_MD_PIXEL_FORMAT_MODIFIER: w.i64(0); break;
    case TARVEL_MD_USAGE: w.i64(static_cast<int64_t>(b.usage)); break;
    case TARVEL_MD_ALLOCATION_SIZE: w.i64(static_cast<int64_t>(b.data_size + b.reserved_size + 16384)); break;
    case TARVEL_MD_PROTECTED_CONTENT: w.i64(0); break;
    case TARVEL_MD_COMPRESSION: w.ext("android.hardware.graphics.common.Compression", 0); break;
    case TARVEL_MD_INTERLACED: w.ext("android.hardware.graphics.common.Interlaced", 0); break;
    case TARVEL_MD_CHROMA_SITING: w.ext("android.hardware.graphics.common.ChromaSiting", 0); break;
    case TARVEL_MD_PLANE_LAYOUTS: plane_layouts(w, b); break;
    case TARVEL_MD_CROP:
        // A list of one rectangle covering the whole buffer, four int32 or 16 bytes, as the
        // decoder expects.
        w.i64(1);
        for (int32_t v : {0, 0, b.width, b.height}) w.i32(v);
        break;
    case TARVEL_MD_DATASPACE: w.i32(b.dataspace); break;
    case TARVEL_MD_BLEND_MODE: w.i32(b.blend_mode); break;
    case TARVEL_MD_STRIDE: w.i32(b.stride); break;
    }
}

}  // namespace

uint32_t tarvel_md_fourcc(int32_t format) {
    switch (format) {
    case 1: return fourcc('A', 'B', '2', '4');
    case 2: return fourcc('X', 'B', '2', '4');
    case 3: return fourcc('B', 'G', '2', '4');
    case 4: return fourcc('R', 'G', '1', '6');
    case 5: return fourcc('A', 'R', '2', '4');
    case 22: return fourcc('A', 'B', '4', 'H');
    case 35: return fourcc('N', 'V', '2', '1');
    case 43: return fourcc('A', 'B', '3', '0');
    case 56: return fourcc('R', '8', ' ', ' ');
    case 0x32315659: return fourcc('Y', 'V', '1', '2');
    default: return 0;
    }
}

size_t tarvel_md_encode(const tarvel_md_buffer &b, int64_t type, void *dst, size_t size) {
    // Relies on these four types being consecutive in the enum.
    if (type >= TARVEL_MD_SMPTE2086 && type <= TARVEL_MD_SMPTE2094_10) return 0;
    // A null dst gets no room, so such a call only measures. A result above size tells the caller
    // the output was cut short.
    writer w{static_cast<uint8_t *>(dst), dst ? size : 0, 0};
    w.str(TARVEL_MD_STANDARD);
    w.i64(type);
    value(w, b, type);
    return w.len;
}

// Bytes left over after the value are accepted. out is written for all five int32 types, with 0 if
// the value is truncated, so it must be valid for them.
bool tarvel_md_decode(int64_t type, const void *v, size_t size, int32_t *out) {
    reader r{static_cast<const uint8_t *>(v), v ? size : 0};
    r.str(TARVEL_MD_STANDARD);
    if (r.i64() != type) return false;
    switch (type) {
    case TARVEL_MD_NAME: r.str(); break;
    case TARVEL_MD_PIXEL_FORMAT_REQUESTED:
    case TARVEL_MD_PIXEL_FORMAT_FOURCC:
    case TARVEL_MD_DATASPACE:
    case TARVEL_MD_BLEND_MODE:
    case TARVEL_MD_STRIDE: *out = r.i32(); break;
    case TARVEL_MD_COMPRESSION:
    case TARVEL_MD_INTERLACED:
    case TARVEL_MD_CHROMA_SITING: r.ext(); break;
    case TARVEL_MD_PLANE_LAYOUTS:
        // Mirrors plane: each component is a name, its value and two int64, followed by eight
        // int64 for the plane.
        r.list([&] {
            r.list([&] {
                r.ext();
                r.take(16);  // bit offset and size
            });
            r.take(8 * 8);
        });
        break;
    case TARVEL_MD_CROP: r.list([&] { r.take(16); }); break;
    case TARVEL_MD_SMPTE2086: r.take(10 * 4); break;  // three primaries, white point, two luminances
    case TARVEL_MD_CTA861_3: r.take(2 * 4); break;
    case TARVEL_MD_SMPTE2094_40:
    case TARVEL_MD_SMPTE2094_10: {
        int64_t n = r.i64();
        // Rejected before the cast, which would turn a negative length into a huge one.
        if (n < 0) return false;
        r.take(static_cast<size_t>(n));
        break;
    }
    default: r.i64(); break;  // the 64-bit integers
    }
    return r.ok;
}
