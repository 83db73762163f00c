// The host channel: connections to the hardware service's abstract socket
// "tarvel-hw" (the runner maps it to the host socket), queries in its camera
// query protocol, and the host's camera list read into camera parameters.
#pragma once
#include "camera/core/types.h"

#include <chrono>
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

// The time by which a whole exchange must have ended: a query's write and
// its reply's head and body all come out of one deadline, so that a host or
// sensor that stalls part-way, or sends a byte now and then, or stops
// reading, ends the exchange in time instead of the session.
using Deadline = std::chrono::steady_clock::time_point;
Deadline deadlineIn(int ms);
// Writes all of buf, or reads exactly len bytes, on a socket by the deadline:
// 0, -ETIMEDOUT once it has passed, or another negative error number. A
// closed peer is an error, never a signal.
int writeFully(int fd, const void *buf, size_t len, Deadline by);
int readFully(int fd, void *buf, size_t len, Deadline by);

// How long a whole query may take before it fails.
constexpr int kQueryTimeoutMs = 5000;
constexpr int kCaptureTimeoutMs = 700;
// The largest reply accepted: a frame of the largest size the host serves.
constexpr size_t kReplyMax = (size_t)4096 * 4096 * 4 + 16;

// Runs one query (len counts its NUL). The data's length (0 for none), or a
// negative error number: -52 for every "ko" reply. inStep, when given, says
// whether the reply was read whole: when not, bytes of it may still come,
// and the channel cannot carry another query.
int qemuRunQuery(int fd, const char *query, size_t len, std::vector<uint8_t> *data,
                 int timeout_ms = kQueryTimeoutMs, bool *inStep = nullptr);
int qemuRunQueryBy(int fd, const char *query, size_t len, std::vector<uint8_t> *data, Deadline by,
                   bool *inStep = nullptr);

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
