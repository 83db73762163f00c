// The shell's own D-Bus wire code: the running notification read back in
// both byte orders past entries it does not know, and whatever else the bus
// might hand it (cut short, lying lengths, bad types, deep nesting) refused
// without reading past the bytes.
#include "shell/app/BusWire.h"

#include <gtest/gtest.h>

namespace {

using namespace buswire;

// A little- or big-endian writer for messages the shell itself never sends.
struct Writer {
    // True puts the most significant byte first: 7 is written as 0 0 0 7, otherwise as 7 0 0 0.
    bool big;
    std::vector<uint8_t> b;
    // Counts from the start of this buffer. The body can still be built on its own, because it is
    // later appended at an 8-byte boundary, where its alignments hold.
    void pad(size_t n) {
        while (b.size() % n) b.push_back(0);
    }
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) {
        pad(4);
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (big ? 24 - 8 * i : 8 * i)));
    }
    // Overwrites a length already in place and adds no padding, so the offset must be that of the
    // value itself.
    void patch(size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (big ? 24 - 8 * i : 8 * i));
    }
    void str(const std::string &s) {
        u32((uint32_t)s.size());
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    void sig(const std::string &s) {
        u8((uint8_t)s.size());
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
};

// A running notification, with an entry of another shape before "packages".
std::vector<uint8_t> running(bool big, const std::vector<std::string> &packages) {
    Writer body{big, {}};
    body.str("org.tarvel.shells.running");
    body.str("");
    body.u32(0);
    // Taken after the write, since u32 may pad first. The length sits at 40 and the entries begin
    // at 48; the padding between them is not part of the array's length.
    size_t len_at = body.b.size() - 4;
    body.pad(8);
    size_t start = body.b.size();
    body.pad(8);
    body.str("other");
    body.sig("a(ii)");
    body.u32(8);
    body.pad(8);
    body.u32(1);
    body.u32(2);
    body.pad(8);
    body.str("packages");
    body.sig("as");
    body.u32(0);
    size_t list_at = body.b.size() - 4;
    size_t list_start = body.b.size();
    for (const std::string &p : packages) body.str(p);
    // With com.a alone the list is 4 + 5 + 1 = 10 bytes and the outer array runs from 48 to 114,
    // giving 66. Both lengths are known only once the strings are written.
    body.patch(list_at, (uint32_t)(body.b.size() - list_start));
    body.patch(len_at, (uint32_t)(body.b.size() - start));

    Writer m{big, {}};
    for (uint8_t v : {(uint8_t)(big ? 'B' : 'l'), (uint8_t)kSignal, (uint8_t)0, (uint8_t)1}) m.u8(v);
    m.u32((uint32_t)body.b.size());
    m.u32(7);
    m.u32(0);
    size_t fields_start = m.b.size();
    auto field = [&](uint8_t code, const char *type, const std::string &v) {
        m.pad(8);
        m.u8(code);
        m.sig(type);
        // A signature has a one-byte length, while strings and object paths share the four-byte
        // form.
        if (*type == 'g')
            m.sig(v);
        else
            m.str(v);
    };
    field(1, "o", "/org/tarvel/Notification");
    field(2, "s", "org.tarvel.Notification");
    field(3, "s", "Posted");
    field(7, "s", ":1.5"); // the sender, which the shell does not read
    field(8, "g", "ssa{sv}");
    // The length word is at 12, after the fixed header, and leaves out the padding that follows
    // the last field.
    m.patch(12, (uint32_t)(m.b.size() - fields_start));
    m.pad(8);
    m.b.insert(m.b.end(), body.b.begin(), body.b.end());
    return m.b;
}

bool packages_of(const std::vector<uint8_t> &data, std::vector<std::string> *out) {
    // The chain stops at the first failure, so the fields are read only from a message that
    // parsed, and the list is asked for only when all the header checks pass.
    Message m;
    return parse(data.data(), data.size(), &m) && m.type == kSignal &&
           m.interface == "org.tarvel.Notification" && m.member == "Posted" &&
           notification_packages(m, "org.tarvel.shells.running", out);
}

TEST(BusWire, RunningNotificationInBothByteOrders) {
    for (bool big : {false, true}) {
        std::vector<uint8_t> data = running(big, {"com.a", "com.b_c"});
        EXPECT_EQ(message_size(data.data(), data.size()), data.size()) << big;
        std::vector<std::string> got;
        ASSERT_TRUE(packages_of(data, &got)) << big;
        EXPECT_EQ(got, (std::vector<std::string>{"com.a", "com.b_c"}));
        Message m;
        ASSERT_TRUE(parse(data.data(), data.size(), &m));
        EXPECT_FALSE(notification_packages(m, "org.tarvel.shell.open", &got)) << "another notification";
    }
}

TEST(BusWire, WhatTheShellSendsReadsBack) {
    Body b;
    b.str("org.tarvel.shells.running");
    b.str("");
    Body::Array info = b.begin_array(8);
    b.align(8);
    b.str("packages");
    b.sig("as");
    Body::Array list = b.begin_array(4);
    b.str("com.x");
    // The inner array is closed first, because the outer one's length has to take in all of it.
    b.end_array(list);
    b.end_array(info);
    std::vector<uint8_t> data = message(
        {kSignal, 0, "/org/tarvel/Notification", "org.tarvel.Notification", "Posted", "", "ssa{sv}"}, 3, b);
    std::vector<std::string> got;
    ASSERT_TRUE(packages_of(data, &got));
    EXPECT_EQ(got, std::vector<std::string>{"com.x"});
}

TEST(BusWire, RefusesWhatIsNotAMessage) {
    const std::vector<uint8_t> good = running(false, {"com.a"});
    std::vector<std::string> got;
    // Every message cut short: not yet whole, never read past its end.
    for (size_t n = 0; n < good.size(); n++) {
        // A copy of exactly n bytes, so the bytes past the cut are not in the vector that is
        // parsed.
        std::vector<uint8_t> cut(good.begin(), good.begin() + (ptrdiff_t)n);
        size_t size = message_size(cut.data(), cut.size());
        // A size of n or less would pass a cut message off as complete.
        EXPECT_TRUE(size == 0 || size > n) << n;
        Message m;
        EXPECT_FALSE(parse(cut.data(), cut.size(), &m)) << n;
    }
    struct {
        const char *what;
        // The front offsets are in the little-endian header: 7 is the top byte of the body length,
        // 0x12 the type letter of the first field. Those from the end rest on com.a taking 10
        // bytes, with the list's length in the 4 before it, so another package name would move
        // them.
        size_t at; // the byte changed
        uint8_t to;
        bool whole; // still a message of that size, only its content bad
    } cases[] = {
        {"a byte order of no kind", 0, 'x', false},
        {"another protocol version", 3, 2, false},
        {"a body length past any message", 7, 0x7f, false},
        {"a header field of a type that is none", 0x11 + 0x1, 'Q', true},
        {"the packages' list longer than the body", good.size() - 10 - 4, 0xff, true},
        {"a string longer than the body", good.size() - 10, 0xff, true},
        {"a string without its end", good.size() - 1, 'x', true},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bad = good;
        bad[c.at] = c.to;
        size_t size = message_size(bad.data(), bad.size());
        if (!c.whole) {
            EXPECT_EQ(size, SIZE_MAX) << c.what;
            continue;
        }
        EXPECT_EQ(size, bad.size()) << c.what;
        EXPECT_FALSE(packages_of(bad, &got)) << c.what;
    }
}

TEST(BusWire, SkipsValuesOnlyWhereTheyFit) {
    struct {
        const char *what, *sig;
        // Little-endian. In the string variant, 1 's' 0 is the signature, one byte pads to 4, then
        // come the length 1, the 'x' and its closing zero.
        std::vector<uint8_t> bytes;
        bool ok;
    } cases[] = {
        {"a byte", "y", {7}, true},
        {"an int after padding", "(yi)", {1, 0, 0, 0, 2, 0, 0, 0}, true},
        {"an int cut short", "i", {1, 0}, false},
        {"a variant holding a string", "v", {1, 's', 0, 0, 1, 0, 0, 0, 'x', 0}, true},
        {"a variant holding two types", "v", {2, 'y', 'y', 0, 1, 2}, false},
        {"a variant of no type", "v", {0, 0}, false},
        {"an array past the end", "ay", {9, 0, 0, 0, 1}, false},
        {"an unclosed struct", "(y", {1}, false},
        {"a dict entry of three", "{yyy}", {1, 2, 3}, false},
        {"no such type", "Z", {0}, false},
    };
    for (const auto &c : cases) {
        Reader r(c.bytes, true);
        const char *s = c.sig;
        // skip moves s along the signature, so success also needs s to be at the end; type letters
        // left over count as failure.
        EXPECT_EQ(r.skip(s) && !*s, c.ok) << c.what;
    }
    // Variants in variants, deeper than anything sent: refused, not followed.
    std::vector<uint8_t> deep;
    // Each level is well formed and the innermost holds a byte, so depth alone is the reason to
    // refuse: 200 variants against the 64 levels that D-Bus allows.
    for (int i = 0; i < 200; i++) deep.insert(deep.end(), {1, 'v', 0});
    deep.insert(deep.end(), {1, 'y', 0, 5});
    Reader r(deep, true);
    const char *s = "v";
    EXPECT_FALSE(r.skip(s));
}

} // namespace
