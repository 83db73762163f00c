// The EXIF block of a still capture, built with libexif from the request.
#pragma once
#include <libexif/exif-data.h>
#include <system/camera_metadata.h>

#include <cstddef>

namespace exif {
// width and height of the picture (0 when unknown); null on failure. Freed
// with exif_data_free.
ExifData *createExifData(const camera_metadata_t *metadata, unsigned width, unsigned height);
// A new thumbnail area of size bytes in ed, replacing the old one; null when
// it cannot be had.
void *exifDataAllocThumbnail(ExifData *ed, size_t size);
} // namespace exif
