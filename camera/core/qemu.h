// The host channel: connections to the hardware service's abstract socket
// "tarvel-hw" (the runner maps it to the host socket), queries in its camera
// query protocol, and the host's camera list read into camera parameters.
#pragma once
#include "camera/core/types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qemu {

// The parameters of one camera the host lists, kept for the program's life.
struct Parameters {
    std::string name;
    std::vector<hw::Rect<uint16_t>> supportedResolutions; // by area, then width
    std::vector<hw::Rect<uint16_t>> thumbnailSizes;       // 0x0 first, sorted, unique
    hw::Rect<uint16_t> sensorSize;
    bool isBackFacing;
    uint16_t sensorOrientation;
};

// A connected socket with first_line (which carries its newline) written;
// minus an error number on failure.
int tarvelHwConnect(const std::string &first_line);
// A camera channel, first line "camera" or "camera <param>"; negative when
// there is no host service.
int qemuOpenChannel(const std::string &param = {});

// How long a query waits for the host to make progress before it fails: a
// stalled host ends the query instead of the session.
constexpr int kQueryTimeoutMs = 5000;
constexpr int kCaptureTimeoutMs = 700;
// The largest reply accepted: a frame of the largest size the host serves.
constexpr size_t kReplyMax = (size_t)4096 * 4096 * 4 + 16;

// Runs one query (len counts its NUL). The data's length (0 for none), or a
// negative error number: -52 for every "ko" reply.
int qemuRunQuery(int fd, const char *query, size_t len, std::vector<uint8_t> *data,
                 int timeout_ms = kQueryTimeoutMs);

// The value of key=... in line, where the key starts the line or follows a blank.
bool findToken(std::string_view line, std::string_view key, std::string_view *value);
// "WxH,WxH,..." into sizes; false on any malformed item.
bool parseResolutions(std::string_view text, std::vector<hw::Rect<uint16_t>> *out);
// The thumbnail sizes offered for these resolutions.
std::vector<hw::Rect<uint16_t>> thumbnailSizesFor(const std::vector<hw::Rect<uint16_t>> &resolutions);
// The host's list reply into one Parameters per camera, in list order,
// handed to found as they are read; false when a line is malformed (the
// cameras before it have been handed over).
bool parseCameraList(std::string_view data, const std::function<void(Parameters &&)> &found);
// Opens a channel, runs "list" and parses it; false when the list could not
// be read whole.
bool listQemuCameras(const std::function<void(Parameters &&)> &found);

} // namespace qemu
