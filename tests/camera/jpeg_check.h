// Reading a still picture back on the host with Debian's own libjpeg and
// libexif: its pixels, its luma quantisation and its EXIF entries.
#pragma once
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace camt {

// When ok is false the other fields keep these defaults, as decode() then answers a fresh object.
struct decoded {
    bool ok = false;
    unsigned width = 0, height = 0, components = 0;
    int quant0 = -1, quant_max = -1; // of the luma table
    std::vector<uint8_t> rgb;
};

// pub has to stay the first member: libjpeg hands back only a pointer to it, which the error
// handler casts to the whole struct.
struct err_mgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

inline decoded decode(const std::string &bytes) {
    decoded d;
    jpeg_decompress_struct c;
    err_mgr e;
    c.err = jpeg_std_error(&e.pub);
    // libjpeg's own error_exit ends the process, and a replacement must not return to the library,
    // so this one jumps back into decode().
    e.pub.error_exit = [](j_common_ptr ci) { longjmp(((err_mgr *)ci->err)->jump, 1); };
    jpeg_create_decompress(&c);
    // Set before the first call that reads data, so an error in any later libjpeg call lands here,
    // and broken input gives ok = false instead of ending the test.
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&c);
        return decoded{};
    }
    // libjpeg reads straight from bytes without copying, so the string has to live until the
    // decoding is done.
    jpeg_mem_src(&c, (const unsigned char *)bytes.data(), bytes.size());
    jpeg_read_header(&c, TRUE);
    // The tables are known once the header is read. quant0 is the step of the DC coefficient; at
    // libjpeg's quality 100 all steps are 1, so quant_max is 1 too.
    if (c.quant_tbl_ptrs[0]) {
        d.quant0 = c.quant_tbl_ptrs[0]->quantval[0];
        d.quant_max = 0;
        for (int i = 0; i < 64; i++)
            d.quant_max = std::max<int>(d.quant_max, c.quant_tbl_ptrs[0]->quantval[i]);
    }
    // Has to come between reading the header, which sets a default, and starting. It also makes
    // the three bytes a pixel below hold for a grey picture.
    c.out_color_space = JCS_RGB;
    jpeg_start_decompress(&c);
    d.width = c.output_width, d.height = c.output_height, d.components = c.output_components;
    d.rgb.resize((size_t)d.width * d.height * 3);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = d.rgb.data() + (size_t)c.output_scanline * d.width * 3;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    d.ok = true;
    return d;
}

// Holds its own reference to the parsed data. ed is null when no EXIF was found, and the getters
// then answer null, "(none)" or -1.
struct exif {
    ExifData *ed = nullptr;
    explicit exif(const std::string &bytes) {
        ExifLoader *l = exif_loader_new();
        exif_loader_write(l, (unsigned char *)bytes.data(), (unsigned)bytes.size());
        ed = exif_loader_get_data(l);
        exif_loader_unref(l);
    }
    ~exif() {
        if (ed) exif_data_unref(ed);
    }
    ExifEntry *entry(ExifIfd ifd, int tag) const {
        return ed ? exif_content_get_entry(ed->ifd[ifd], (ExifTag)tag) : nullptr;
    }
    // Answers the raw bytes, so an ASCII entry keeps its final NUL: "tarvel" compares equal to
    // std::string("tarvel", 7).
    std::string text(ExifIfd ifd, int tag) const {
        ExifEntry *e = entry(ifd, tag);
        return e ? std::string((const char *)e->data, e->size) : "(none)";
    }
    // Reads the first value only; -1 means the entry is absent or of another format.
    int short_of(ExifIfd ifd, int tag) const {
        ExifEntry *e = entry(ifd, tag);
        return e && e->format == EXIF_FORMAT_SHORT ? exif_get_short(e->data, exif_data_get_byte_order(ed))
                                                   : -1;
    }
    // The value is unsigned 32-bit, so long long keeps even 4294967295 apart from the -1 for a
    // missing entry.
    long long long_of(ExifIfd ifd, int tag) const {
        ExifEntry *e = entry(ifd, tag);
        return e && e->format == EXIF_FORMAT_LONG ? exif_get_long(e->data, exif_data_get_byte_order(ed)) : -1;
    }
    // "n/d" for each value, blank-separated.
    std::string rationals(ExifIfd ifd, int tag) const {
        ExifEntry *e = entry(ifd, tag);
        if (!e || e->format != EXIF_FORMAT_RATIONAL) return "(none)";
        std::string s;
        for (unsigned i = 0; i < e->components; i++) {
            // A rational is two 32-bit numbers, so value 2 starts at byte 16.
            ExifRational r = exif_get_rational(e->data + 8 * i, exif_data_get_byte_order(ed));
            s += (i ? " " : "") + std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
        }
        return s;
    }
};

} // namespace camt
