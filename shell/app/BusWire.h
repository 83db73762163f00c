// The D-Bus wire format, as much of it as the shell speaks: messages built
// for sending (little-endian) and messages read from the bus (either byte
// order), every read checked against the bytes there. No library: the shell
// is started on every open, and a bus library with what it loads would cost
// it more than the rest of its start.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace buswire {

enum Type : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };
constexpr uint8_t kNoReplyExpected = 0x1;

// The body of a message being built, in the signature's order.
class Body {
  public:
    void u8(uint8_t v);
    void i32(int32_t v);
    void u32(uint32_t v);
    void str(const std::string &s); // also an object path
    void sig(const std::string &s);
    // An array: begin writes its length's place and the padding before its
    // first element (aligned to align); end writes the length.
    struct Array {
        size_t length_at, start;
    };
    Array begin_array(size_t align);
    void end_array(Array a);
    void align(size_t n);
    const std::vector<uint8_t> &bytes() const { return b_; }

  private:
    std::vector<uint8_t> b_;
};

// A whole message: the header for these fields, then the body.
struct Call {
    Type type;
    uint8_t flags = 0;
    std::string path, interface, member, destination, signature;
};
std::vector<uint8_t> message(const Call &call, uint32_t serial, const Body &body);

// A message read from the bus.
struct Message {
    Type type = kMethodCall;
    std::string interface, member, signature;
    uint32_t reply_serial = 0; // of a method return or an error
    bool little = true;
    std::vector<uint8_t> body;
};
// The length of the message that data begins with, once its fixed header is
// there (16 bytes); 0 when it is not there yet, SIZE_MAX when it can be no
// message (a bad byte order, version or length).
size_t message_size(const uint8_t *data, size_t n);
// Parses one whole message; false when it is malformed.
bool parse(const uint8_t *data, size_t n, Message *out);

// Reads a body in its own byte order.
class Reader {
  public:
    Reader(const std::vector<uint8_t> &b, bool little) : b_(b), little_(little) {}
    bool u8(uint8_t *v);
    bool u32(uint32_t *v);
    bool str(std::string *s);
    bool sig(std::string *s);
    bool align(size_t n);
    // Skips one value of the complete type at the start of sig (which is
    // then advanced past it).
    bool skip(const char *&sig, int depth = 0);
    size_t at() const { return at_; }

  private:
    const std::vector<uint8_t> &b_;
    bool little_;
    size_t at_ = 0;
};

// The strings of the "packages" entry of a notification body ("ssa{sv}"),
// when its name is the one given; false when the body is another
// notification's or malformed.
bool notification_packages(const Message &m, const std::string &name, std::vector<std::string> *packages);

} // namespace buswire
