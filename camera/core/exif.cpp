/*
 * Builds the EXIF data of a capture as a libexif object from the request's metadata, two system
 * properties and the current time. createExifData first fixes the object's options and byte order,
 * then hands each tag to the append helpers, which all end in appendEntry. Metadata that is absent
 * or empty leaves its tag out, and an entry that cannot be allocated is dropped without failing
 * the whole block. exifDataAllocThumbnail later gives the same object a buffer for the thumbnail,
 * which the caller fills before the data is saved.
 */
#include "camera/core/exif.h"

#include "camera/core/props.h"

#include <libexif/exif-content.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-utils.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace exif {

namespace {

// A new entry of count values in ifd, replacing one of the same tag (libexif's
// fix-up of the data may have put a placeholder there).
uint8_t *appendEntry(ExifData *ed, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned count) {
    // Returns the entry's bytes for the caller to fill, or null when memory runs out; the old
    // entry of the tag is already gone by then.
    ExifContent *c = ed->ifd[ifd];
    if (ExifEntry *old = exif_content_get_entry(c, tag)) exif_content_remove_entry(c, old);
    ExifMem *mem = exif_mem_new_default();
    ExifEntry *e = exif_entry_new_mem(mem);
    size_t size = (size_t)exif_format_get_size(format) * count;
    auto *data = (uint8_t *)exif_mem_alloc(mem, (ExifLong)size);
    // The entry holds its own reference to the allocator, so the local one can go.
    exif_mem_unref(mem);
    if (!e || !data) {
        if (e) exif_entry_unref(e);
        return nullptr;
    }
    e->data = data;
    e->size = (unsigned)size;
    e->tag = tag;
    e->format = format;
    e->components = count;
    exif_content_add_entry(c, e);
    // The IFD took a reference when the entry was added. Dropping ours leaves the IFD as the
    // owner, and data stays valid as long as the entry stays there.
    exif_entry_unref(e);
    return data;
}

// Copies exactly count bytes, so text must have that many readable; a terminating NUL is stored
// only when the caller counts it.
void appendAscii(ExifData *ed, ExifIfd ifd, ExifTag tag, const char *text, unsigned count) {
    if (uint8_t *d = appendEntry(ed, ifd, tag, EXIF_FORMAT_ASCII, count)) memcpy(d, text, count);
}

void appendShort(ExifData *ed, ExifIfd ifd, ExifTag tag, unsigned v) {
    if (uint8_t *d = appendEntry(ed, ifd, tag, EXIF_FORMAT_SHORT, 1))
        exif_set_short(d, exif_data_get_byte_order(ed), (ExifShort)v);
}

void appendLong(ExifData *ed, ExifIfd ifd, ExifTag tag, uint32_t v) {
    if (uint8_t *d = appendEntry(ed, ifd, tag, EXIF_FORMAT_LONG, 1))
        exif_set_long(d, exif_data_get_byte_order(ed), v);
}

// A RATIONAL entry of 1 to 3 values, in the data's byte order.
void appendEntryR32(ExifData *ed, ExifIfd ifd, ExifTag tag, const ExifRational *v, unsigned n) {
    uint8_t *d = appendEntry(ed, ifd, tag, EXIF_FORMAT_RATIONAL, n);
    if (!d) return;
    // A rational takes 8 bytes: a 32-bit numerator, then a 32-bit denominator.
    for (unsigned i = 0; i < n; i++) exif_set_rational(d + 8 * i, exif_data_get_byte_order(ed), v[i]);
}

void appendR32(ExifData *ed, ExifIfd ifd, ExifTag tag, uint32_t num, uint32_t den) {
    ExifRational r{num, den};
    appendEntryR32(ed, ifd, tag, &r, 1);
}

// True only when at least one value is present, so callers may read element 0 unchecked; reading
// further needs a look at e->count. Null metadata counts as an absent tag.
bool find(const camera_metadata_t *m, uint32_t tag, camera_metadata_ro_entry_t *e) {
    return m && find_camera_metadata_ro_entry(m, tag, e) == 0 && e->count > 0;
}

// Degrees, minutes and seconds of the absolute value.
void appendGpsCoordinate(ExifData *ed, ExifTag tag, double v) {
    v = fabs(v);
    // For -12.5125 this gives 12 degrees, 30 minutes (0.5125 * 60 = 30.75) and 45 seconds, stored
    // as 45000000/1000000. The sign is lost here and must be written as the N/S or E/W reference.
    double deg = floor(v), minutes = floor((v - deg) * 60), seconds = ((v - deg) * 60 - minutes) * 60;
    ExifRational r[3] = {{(ExifLong)deg, 1}, {(ExifLong)minutes, 1}, {(ExifLong)llround(seconds * 1000000), 1000000}};
    appendEntryR32(ed, EXIF_IFD_GPS, tag, r, 3);
}

} // namespace

ExifData *createExifData(const camera_metadata_t *m, unsigned width, unsigned height) {
    ExifMem *mem = exif_mem_new_default();
    ExifData *ed = exif_data_new_mem(mem);
    exif_mem_unref(mem);
    if (!ed) return nullptr;
    // The option and data type must be set before exif_data_fix, which uses them to decide which
    // mandatory tags to add. The byte order must be settled before the helpers run, since they
    // encode numbers into raw bytes with it.
    exif_data_set_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_data_type(ed, EXIF_DATA_TYPE_COMPRESSED);
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
    exif_data_fix(ed);

    std::string make = provider::get_property("ro.product.manufacturer", "");
    std::string model = provider::get_property("ro.product.model", "");
    // The extra byte stores the NUL, so an unset property yields an entry of one NUL byte.
    appendAscii(ed, EXIF_IFD_0, EXIF_TAG_MAKE, make.c_str(), (unsigned)make.size() + 1);
    appendAscii(ed, EXIF_IFD_0, EXIF_TAG_MODEL, model.c_str(), (unsigned)model.size() + 1);

    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char date[64]; // 19 characters and a NUL for any real date
    // The remainder keeps the year to four digits, so the text is 19 characters long and the
    // entries below take 20 bytes with the NUL.
    snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", (t.tm_year + 1900) % 10000, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    date[19] = 0;
    appendAscii(ed, EXIF_IFD_0, EXIF_TAG_DATE_TIME, date, 20);
    appendAscii(ed, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, date, 20);
    appendAscii(ed, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, date, 20);
    char subsec[4];
    // time() has whole seconds only, so the fraction is a constant "000".
    snprintf(subsec, sizeof subsec, "%03d", 0);
    for (ExifTag tag : {EXIF_TAG_SUB_SEC_TIME, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, EXIF_TAG_SUB_SEC_TIME_DIGITIZED})
        appendAscii(ed, EXIF_IFD_EXIF, tag, subsec, 3);
    if (width && height) {
        appendLong(ed, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, width);
        appendLong(ed, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, height);
    }

    camera_metadata_ro_entry_t e;
    if (find(m, ANDROID_JPEG_ORIENTATION, &e)) {
        // Clockwise degrees become EXIF orientation codes; 0 and any angle not listed become 1,
        // upright.
        int32_t o = e.data.i32[0];
        appendShort(ed, EXIF_IFD_0, EXIF_TAG_ORIENTATION, o == 90 ? 6 : o == 180 ? 3 : o == 270 ? 8 : 1);
    }
    // Kept in thousandths with further digits cut off: an aperture of 1.5 is stored as 1500/1000.
    // The focal length below is treated alike.
    if (find(m, ANDROID_LENS_APERTURE, &e))
        appendR32(ed, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, (uint32_t)(e.data.f[0] * 1000), 1000);
    if (find(m, ANDROID_LENS_FOCAL_LENGTH, &e))
        appendR32(ed, EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, (uint32_t)(e.data.f[0] * 1000), 1000);
    if (find(m, ANDROID_FLASH_MODE, &e))
        appendShort(ed, EXIF_IFD_EXIF, EXIF_TAG_FLASH, e.data.u8[0] != ANDROID_FLASH_MODE_OFF ? 1 : 0);
    if (find(m, ANDROID_SENSOR_EXPOSURE_TIME, &e)) {
        // Nanoseconds over 10^9, both divided by ten until the numerator fits 32 bits: 5 s starts
        // as 5000000000/1000000000 and is stored as 500000000/100000000.
        uint64_t num = (uint64_t)e.data.i64[0], den = 1000000000;
        while (num > UINT32_MAX) num /= 10, den /= 10;
        appendR32(ed, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, (uint32_t)num, (uint32_t)den);
    }
    if (find(m, ANDROID_SENSOR_SENSITIVITY, &e))
        appendShort(ed, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, (unsigned)e.data.i32[0]);
    if (find(m, ANDROID_CONTROL_AWB_MODE, &e))
        appendShort(ed, EXIF_IFD_EXIF, EXIF_TAG_WHITE_BALANCE, e.data.u8[0] == ANDROID_CONTROL_AWB_MODE_AUTO ? 0 : 1);
    // All three of latitude, longitude and altitude are needed; a shorter entry writes no position
    // at all.
    if (find(m, ANDROID_JPEG_GPS_COORDINATES, &e) && e.count >= 3) {
        double lat = e.data.d[0], lon = e.data.d[1], alt = e.data.d[2];
        appendGpsCoordinate(ed, (ExifTag)EXIF_TAG_GPS_LATITUDE, lat);
        appendAscii(ed, EXIF_IFD_GPS, (ExifTag)EXIF_TAG_GPS_LATITUDE_REF, lat < 0 ? "S" : "N", 2);
        appendGpsCoordinate(ed, (ExifTag)EXIF_TAG_GPS_LONGITUDE, lon);
        appendAscii(ed, EXIF_IFD_GPS, (ExifTag)EXIF_TAG_GPS_LONGITUDE_REF, lon < 0 ? "W" : "E", 2);
        // Only the magnitude fits an unsigned rational, so -12.5 is stored as 12500/1000 with the
        // reference byte below set to 1.
        appendR32(ed, EXIF_IFD_GPS, (ExifTag)EXIF_TAG_GPS_ALTITUDE, (uint32_t)(fabs(alt) * 1000), 1000);
        if (uint8_t *d = appendEntry(ed, EXIF_IFD_GPS, (ExifTag)EXIF_TAG_GPS_ALTITUDE_REF, EXIF_FORMAT_BYTE, 1))
            d[0] = alt < 0 ? 1 : 0;
    }
    if (find(m, ANDROID_JPEG_GPS_TIMESTAMP, &e)) {
        time_t ts = (time_t)e.data.i64[0];
        struct tm g;
        // GPS date and time are in UTC, unlike the local time used above. A timestamp gmtime_r
        // cannot represent leaves out both tags.
        if (gmtime_r(&ts, &g)) {
            char day[48];
            snprintf(day, sizeof day, "%04d:%02d:%02d", (g.tm_year + 1900) % 10000, g.tm_mon + 1, g.tm_mday);
            day[10] = 0;
            appendAscii(ed, EXIF_IFD_GPS, (ExifTag)EXIF_TAG_GPS_DATE_STAMP, day, 11);
            ExifRational r[3] = {{(ExifLong)g.tm_hour, 1}, {(ExifLong)g.tm_min, 1}, {(ExifLong)g.tm_sec, 1}};
            appendEntryR32(ed, EXIF_IFD_GPS, (ExifTag)EXIF_TAG_GPS_TIME_STAMP, r, 3);
        }
    }
    if (find(m, ANDROID_JPEG_GPS_PROCESSING_METHOD, &e)) {
        // The tag's format is UNDEFINED, so the text is preceded by this 8-byte character code and
        // gets no NUL added: 4 bytes of method make an entry of 12.
        static const uint8_t kPrefix[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
        auto n = (unsigned)(sizeof kPrefix + e.count);
        if (uint8_t *d = appendEntry(ed, EXIF_IFD_GPS, (ExifTag)EXIF_TAG_GPS_PROCESSING_METHOD, EXIF_FORMAT_UNDEFINED, n)) {
            memcpy(d, kPrefix, sizeof kPrefix);
            memcpy(d + sizeof kPrefix, e.data.u8, e.count);
        }
    }
    return ed;
}

// The area belongs to ed, and the caller only fills it. It must come from malloc, because
// libexif's default allocator, chosen in createExifData, releases it with free. The old area is
// freed only once the new one exists, so a failure leaves ed unchanged.
void *exifDataAllocThumbnail(ExifData *ed, size_t size) {
    void *p = malloc(size);
    if (!p) return nullptr;
    free(ed->data);
    ed->data = (unsigned char *)p;
    ed->size = (unsigned)size;
    return p;
}

} // namespace exif
