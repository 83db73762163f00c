#include "camera/core/jpeg.h"

#include "camera/core/exif.h"
#include "camera/core/image.h"
#include "camera/core/log.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <libyuv/scale.h>

namespace jpeg {

namespace {

// The largest APP1 segment a JPEG marker can hold.
constexpr size_t kApp1Max = 65533;
// The fewest bytes a 16x16 block of 4:2:0 takes with the standard tables
// (4 luma and 2 chroma blocks of a DC difference of 0 and an end of block).
constexpr size_t kMcuMinBytes = 4;

struct JpegErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void errorExit(j_common_ptr cinfo) {
    auto *err = (JpegErrorMgr *)cinfo->err;
    char message[200];
    (*cinfo->err->format_message)(cinfo, message);
    provider::log_print(provider::LOG_ERROR, "%s:%d: JPEG compression failed with '%s'", __func__, __LINE__, message);
    longjmp(err->jump, 1);
}

// A destination of one fixed buffer: output that does not fit stops the
// compression with an error.
struct StaticBufferSink : jpeg_destination_mgr {
    StaticBufferSink(void *dst, size_t capacity) {
        next_output_byte = (JOCTET *)dst;
        free_in_buffer = capacity;
        init_destination = [](j_compress_ptr) {};
        empty_output_buffer = [](j_compress_ptr) -> boolean { return FALSE; };
        term_destination = [](j_compress_ptr) {};
    }
};

int quality_of(const camera_metadata_t *m, uint32_t tag) {
    camera_metadata_ro_entry_t e;
    if (!m || find_camera_metadata_ro_entry(m, tag, &e) != 0 || e.count < 1) return 85;
    int q = e.data.u8[0];
    return q < 1 ? 85 : q >= 100 ? 100 : q;
}

// One band of 16 luma and 8 + 8 chroma rows, straight from the picture or
// through the zero-padded scratch band when the width is not a multiple of 16.
bool writeRows(jpeg_compress_struct *cinfo, const android_ycbcr &image, unsigned width, unsigned height,
               uint8_t *scratch, size_t rw) {
    JSAMPROW y[16], cb[8], cr[8];
    JSAMPARRAY planes[3] = {y, cb, cr};
    while (cinfo->next_scanline < height) {
        unsigned first = cinfo->next_scanline;
        for (unsigned i = 0; i < 16; i++) {
            unsigned row = first + i < height ? first + i : height - 1;
            uint8_t *src = (uint8_t *)image.y + (size_t)row * image.ystride;
            if (scratch) {
                memcpy(scratch + i * rw, src, width);
                y[i] = scratch + i * rw;
            } else {
                y[i] = src;
            }
            if (i & 1) continue;
            unsigned crow = row / 2;
            uint8_t *scb = (uint8_t *)image.cb + (size_t)crow * image.cstride;
            uint8_t *scr = (uint8_t *)image.cr + (size_t)crow * image.cstride;
            if (scratch) {
                uint8_t *dcb = scratch + 16 * rw + (i / 2) * (rw / 2), *dcr = dcb + 8 * (rw / 2);
                memcpy(dcb, scb, width / 2);
                memcpy(dcr, scr, width / 2);
                cb[i / 2] = dcb, cr[i / 2] = dcr;
            } else {
                cb[i / 2] = scb, cr[i / 2] = scr;
            }
        }
        if (jpeg_write_raw_data(cinfo, planes, 16) == 0) return FAILURE_TEXT("jpeg_write_raw_data", false);
    }
    return true;
}

bool compressYUVImpl(const android_ycbcr &image, unsigned width, unsigned height, const uint8_t *app1,
                     size_t app1Size, int quality, jpeg_destination_mgr *sink) {
    if (image.chroma_step != 1) return FAILURE_TEXT("image.chroma_step != 1", false);
    jpeg_compress_struct cinfo;
    JpegErrorMgr err;
    memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    jpeg_CreateCompress(&cinfo, 62, sizeof cinfo);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_default_colorspace(&cinfo);
    cinfo.raw_data_in = TRUE;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    cinfo.dest = sink;

    // volatile: its value must survive the jump back on an error.
    uint8_t *volatile scratch = nullptr;
    size_t rw = (width + 15) / 16 * 16;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(scratch);
        return FAILURE_TEXT("setjmp", false);
    }
    jpeg_start_compress(&cinfo, TRUE);
    if (app1) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1, (unsigned)app1Size);
    if (width % 16) scratch = (uint8_t *)calloc(24, rw);
    bool ok = (width % 16 == 0 || scratch) && writeRows(&cinfo, image, width, height, scratch, rw);
    if (ok) jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    free(scratch);
    return ok;
}

// The thumbnail the request asks for, compressed into dst (used as scratch)
// and stored in the EXIF data; true when none is asked for, or when it is
// left out: a thumbnail with more blocks than the APP1 marker could hold at
// the fewest bytes each could never be stored, and is never allocated (at
// 65534 squared its planes alone would take gigabytes).
bool addThumbnail(ExifData *ed, const android_ycbcr &image, unsigned width, unsigned height,
                  const camera_metadata_t *m, void *dst, size_t capacity) {
    camera_metadata_ro_entry_t e;
    if (!m || find_camera_metadata_ro_entry(m, ANDROID_JPEG_THUMBNAIL_SIZE, &e) != 0 || e.count < 2) return true;
    unsigned tw = (uint16_t)e.data.i32[0], th = (uint16_t)e.data.i32[1];
    if (!tw || !th) return true;
    int quality = quality_of(m, ANDROID_JPEG_THUMBNAIL_QUALITY);
    if (image.chroma_step != 1 || (tw & 1) || (th & 1))
        return provider::failure_in("jpeg", __func__, __LINE__, "android_ycbcr()", false);
    if ((size_t)((tw + 15) / 16) * ((th + 15) / 16) * kMcuMinBytes > kApp1Max) {
        provider::log_print(provider::LOG_WARN, "%s:%d: a thumbnail of %ux%u cannot fit the EXIF block: left out",
                            __func__, __LINE__, tw, th);
        return true;
    }
    std::vector<uint8_t> small(yuv::NV21size((int)tw, (int)th));
    android_ycbcr t = yuv::NV21init((int)tw, (int)th, small.data());
    int r = libyuv::I420Scale((const uint8_t *)image.y, (int)image.ystride, (const uint8_t *)image.cb,
                              (int)image.cstride, (const uint8_t *)image.cr, (int)image.cstride, (int)width,
                              (int)height, (uint8_t *)t.y, (int)t.ystride, (uint8_t *)t.cb, (int)t.cstride,
                              (uint8_t *)t.cr, (int)t.cstride, (int)tw, (int)th, libyuv::kFilterBilinear);
    if (r) {
        provider::log_print(provider::LOG_ERROR, "%s:%s:%d failure: libyuv::I420Scale failed with %d", "jpeg",
                            __func__, __LINE__, r);
        return false;
    }
    StaticBufferSink sink(dst, capacity);
    if (!compressYUVImpl(t, tw, th, nullptr, 0, quality, &sink))
        return provider::failure_in("jpeg", __func__, __LINE__, "compressYUVImpl", false);
    size_t size = capacity - sink.free_in_buffer;
    void *area = exif::exifDataAllocThumbnail(ed, size);
    if (!area) return provider::failure_in("jpeg", __func__, __LINE__, "exifDataAllocThumbnail", false);
    memcpy(area, dst, size);
    return true;
}

} // namespace

size_t compressYUV(const android_ycbcr &image, unsigned width, unsigned height, const camera_metadata_t *m,
                   void *dst, size_t capacity) {
    std::vector<uint8_t> scratch;
    android_ycbcr planar = yuv::toNV21Shallow((int)width, (int)height, image, &scratch);
    ExifData *ed = exif::createExifData(m, width, height);
    if (!ed) return FAILURE_TEXT("exif::createExifData", 0);
    if (!addThumbnail(ed, planar, width, height, m, dst, capacity)) {
        exif_data_free(ed);
        return FAILURE_TEXT("thumbnail", 0);
    }
    int quality = quality_of(m, ANDROID_JPEG_QUALITY);
    unsigned char *app1 = nullptr;
    unsigned app1Size = 0;
    exif_data_save_data(ed, &app1, &app1Size);
    // A thumbnail that makes the block too large for its marker would fail
    // the whole picture: the picture goes without it.
    if (app1 && app1Size > kApp1Max && ed->data) {
        provider::log_print(provider::LOG_WARN, "%s:%d: EXIF of %u bytes: the thumbnail is left out", __func__,
                            __LINE__, app1Size);
        free(app1);
        app1 = nullptr;
        free(ed->data);
        ed->data = nullptr;
        ed->size = 0;
        exif_data_save_data(ed, &app1, &app1Size);
    }
    exif_data_free(ed);
    if (!app1) return FAILURE_TEXT("exif_data_save_data", 0);
    StaticBufferSink sink(dst, capacity);
    bool ok = compressYUVImpl(planar, width, height, app1, app1Size, quality, &sink);
    free(app1);
    return ok ? capacity - sink.free_in_buffer : FAILURE_TEXT("compressYUVImpl", 0);
}

} // namespace jpeg
