/*
 * Builds and reads D-Bus messages as plain byte vectors. To send, a caller fills a Body in
 * signature order and message() puts a header, itself built in a Body, before it. To receive,
 * message_size() finds where a message ends, parse() splits it into header fields and body, and a
 * Reader walks the bytes. Padding counts from the start of each buffer, which suits a separate
 * body because it begins at a multiple of 8 in the message.
 */
#include "shell/app/BusWire.h"

#include <cstring>

namespace buswire {

namespace {

constexpr size_t kMaxMessage = 16u << 20; // more than any notification of ours; the rest is not read
constexpr int kMaxDepth = 32;

// Rounds up to a multiple of n: 13 with n = 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
size_t align_up(size_t at, size_t n) {
    return (at + n - 1) / n * n;
}

size_t alignment_of(char c) {
    switch (c) {
    case 'n':
    case 'q':
        return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    // Strings, paths and arrays align as the 4-byte length they begin with.
    case 's':
    case 'o':
    case 'a':
        return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    default:
        return 1;
    }
}

uint32_t u32_at(const uint8_t *p, bool little) {
    // The top byte is widened first: as an int, a byte of 0x80 or more shifted by 24 would reach
    // the sign bit.
    return little ? p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24
                  : (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Past the complete type that s begins with; null when there is none.
const char *type_end(const char *s, int depth = 0) {
    // The end of the string has to fail here, as strchr below would also find the terminating
    // zero. This is what ends the loop over an unclosed struct too.
    if (depth > kMaxDepth || !*s) return nullptr;
    switch (*s) {
    case 'a':
        return type_end(s + 1, depth + 1);
    case '(':
        for (s++; *s != ')';)
            if (!(s = type_end(s, depth + 1))) return nullptr;
        return s + 1;
    case '{':
        if (!(s = type_end(s + 1, depth + 1)) || !(s = type_end(s, depth + 1)) || *s != '}') return nullptr;
        return s + 1;
    default:
        return strchr("ybnqiuxtdhsogv", *s) ? s + 1 : nullptr;
    }
}

} // namespace

void Body::u8(uint8_t v) {
    b_.push_back(v);
}

void Body::align(size_t n) {
    b_.resize(align_up(b_.size(), n), 0);
}

void Body::u32(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; i++) b_.push_back((uint8_t)(v >> (8 * i)));
}

void Body::i32(int32_t v) {
    u32((uint32_t)v);
}

void Body::str(const std::string &s) {
    u32((uint32_t)s.size());
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
}

void Body::sig(const std::string &s) {
    u8((uint8_t)s.size());
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
}

Body::Array Body::begin_array(size_t n) {
    // Pads first, so that at is the place of the length itself and not of padding that u32 would
    // add.
    align(4);
    size_t at = b_.size();
    u32(0);
    // The length leaves out this padding, so start is taken after it: in an empty buffer with n =
    // 8 the length is at 0 and start is 8.
    align(n);
    return {at, b_.size()};
}

void Body::end_array(Array a) {
    uint32_t len = (uint32_t)(b_.size() - a.start);
    for (int i = 0; i < 4; i++) b_[a.length_at + i] = (uint8_t)(len >> (8 * i));
}

std::vector<uint8_t> message(const Call &c, uint32_t serial, const Body &body) {
    Body h;
    for (uint8_t v : {(uint8_t)'l', (uint8_t)c.type, c.flags, (uint8_t)1}) h.u8(v);
    h.u32((uint32_t)body.bytes().size());
    h.u32(serial);
    Body::Array fields = h.begin_array(8);
    auto field = [&](uint8_t code, const char *type, const std::string &v) {
        // An empty value means that the header does not carry the field.
        if (v.empty()) return;
        h.align(8);
        h.u8(code);
        h.sig(type);
        if (*type == 'g')
            h.sig(v);
        else
            h.str(v);
    };
    field(1, "o", c.path);
    field(2, "s", c.interface);
    field(3, "s", c.member);
    field(6, "s", c.destination);
    field(8, "g", c.signature);
    // Closed before the final padding, which the length leaves out. With only the path "/a" the
    // field fills bytes 16 to 26, the length is 11 and the body begins at 32.
    h.end_array(fields);
    h.align(8);
    std::vector<uint8_t> out = h.bytes();
    out.insert(out.end(), body.bytes().begin(), body.bytes().end());
    return out;
}

size_t message_size(const uint8_t *d, size_t n) {
    if (n < 16) return 0;
    if ((d[0] != 'l' && d[0] != 'B') || d[3] != 1) return SIZE_MAX;
    bool little = d[0] == 'l';
    size_t body = u32_at(d + 4, little), fields = u32_at(d + 12, little);
    // Each length is bounded before they are added. The sum may still exceed n, when the rest of
    // the message has yet to arrive.
    if (body > kMaxMessage || fields > kMaxMessage) return SIZE_MAX;
    return align_up(16 + fields, 8) + body;
}

bool parse(const uint8_t *d, size_t n, Message *m) {
    size_t size = message_size(d, n);
    if (size == 0 || size == SIZE_MAX || size > n) return false;
    m->little = d[0] == 'l';
    m->type = (Type)d[1];
    size_t fields_end = 16 + u32_at(d + 12, m->little);
    // Copied only to the end of the fields, so that no field can read into the body. Offsets still
    // count from the message's start, as the alignment needs.
    std::vector<uint8_t> header(d, d + fields_end);
    Reader r(header, m->little);
    uint32_t skip;
    if (!r.u32(&skip) || !r.u32(&skip) || !r.u32(&skip) || !r.u32(&skip)) return false;
    while (r.at() < fields_end) {
        uint8_t code;
        std::string type;
        if (!r.align(8) || !r.u8(&code) || !r.sig(&type)) return false;
        const char *t = type.c_str();
        // A known code with an unexpected type is skipped like an unknown one. What the header
        // lacks stays as it was in *m, so *m should be fresh.
        bool ok = code == 2 && type == "s"   ? r.str(&m->interface)
                  : code == 3 && type == "s" ? r.str(&m->member)
                  : code == 5 && type == "u" ? r.u32(&m->reply_serial)
                  : code == 8 && type == "g" ? r.sig(&m->signature)
                                             : r.skip(t) && !*t;
        if (!ok) return false;
    }
    size_t body_at = align_up(fields_end, 8);
    m->body.assign(d + body_at, d + size);
    return r.at() == fields_end;
}

bool Reader::align(size_t n) {
    size_t to = align_up(at_, n);
    // Landing exactly on the end is allowed. at_ never passes the size, which the subtractions in
    // str and skip rely on.
    if (to > b_.size()) return false;
    at_ = to;
    return true;
}

bool Reader::u8(uint8_t *v) {
    if (at_ + 1 > b_.size()) return false;
    *v = b_[at_++];
    return true;
}

bool Reader::u32(uint32_t *v) {
    if (!align(4) || at_ + 4 > b_.size()) return false;
    *v = u32_at(b_.data() + at_, little_);
    at_ += 4;
    return true;
}

bool Reader::str(std::string *s) {
    uint32_t len;
    // The zero byte after the text must be there but is not copied: "abc" takes 4 + 3 + 1 bytes.
    if (!u32(&len) || len > b_.size() - at_ || at_ + len + 1 > b_.size() || b_[at_ + len] != 0) return false;
    s->assign((const char *)b_.data() + at_, len);
    at_ += len + 1;
    return true;
}

bool Reader::sig(std::string *s) {
    uint8_t len;
    if (!u8(&len) || at_ + len + 1 > b_.size() || b_[at_ + len] != 0) return false;
    s->assign((const char *)b_.data() + at_, len);
    at_ += len + 1;
    return true;
}

// Fixed-size types only set n and share the check at the end; the other cases return by
// themselves.
bool Reader::skip(const char *&sig, int depth) {
    if (depth > kMaxDepth) return false;
    char c = *sig;
    size_t n = 0;
    switch (c) {
    case 'y':
        n = 1;
        break;
    case 'n':
    case 'q':
        n = 2;
        break;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
        n = 4;
        break;
    case 'x':
    case 't':
    case 'd':
        n = 8;
        break;
    case 's':
    case 'o': {
        std::string s;
        sig++;
        return str(&s);
    }
    case 'g': {
        std::string s;
        sig++;
        return this->sig(&s);
    }
    case 'v': {
        std::string inner;
        if (!this->sig(&inner)) return false;
        const char *t = inner.c_str();
        sig++;
        // A variant holds exactly one complete type. Its own signature is walked with t, while sig
        // moves past the v alone.
        return type_end(t) && skip(t, depth + 1) && !*t;
    }
    case 'a': {
        uint32_t len;
        const char *end = type_end(sig + 1);
        // Jumps over the elements by their byte length without looking at them. The padding before
        // the first one is there even when len is 0.
        if (!end || !u32(&len) || !align(alignment_of(sig[1])) || len > b_.size() - at_) return false;
        at_ += len;
        sig = end;
        return true;
    }
    case '(':
    case '{': {
        if (!type_end(sig) || !align(8)) return false;
        char close = c == '(' ? ')' : '}';
        for (sig++; *sig && *sig != close;)
            if (!skip(sig, depth + 1)) return false;
        if (*sig != close) return false;
        sig++;
        return true;
    }
    default:
        return false;
    }
    if (!align(n) || at_ + n > b_.size()) return false;
    at_ += n;
    sig++;
    return true;
}

bool notification_packages(const Message &m, const std::string &name, std::vector<std::string> *packages) {
    if (m.signature != "ssa{sv}") return false;
    Reader r(m.body, m.little);
    std::string got, object;
    uint32_t len;
    if (!r.str(&got) || got != name || !r.str(&object) || !r.u32(&len) || !r.align(8)) return false;
    // Taken after the padding, which len does not count.
    size_t end = r.at() + len;
    packages->clear();
    while (r.at() < end) {
        std::string key, type;
        if (!r.align(8) || !r.str(&key) || !r.sig(&type)) return false;
        if (key == "packages" && type == "as") {
            uint32_t n;
            if (!r.u32(&n)) return false;
            size_t list_end = r.at() + n;
            while (r.at() < list_end) {
                std::string p;
                if (!r.str(&p)) return false;
                packages->push_back(p);
            }
            continue;
        }
        const char *t = type.c_str();
        if (!type_end(t) || !r.skip(t) || *t) return false;
    }
    // Reads are bounded by the body, not by end, so an entry that ran past the array shows up
    // here. A body without a "packages" entry gives true and an empty list.
    return r.at() == end;
}

} // namespace buswire
