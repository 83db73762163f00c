// Location fixes as NMEA sentences: a fixed position, and the location
// source that runs only while a GPS client is there.
#include "hw_rig.h"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

struct sentence {
    std::string type;
    std::vector<std::string> f; // fields after the type
};

// Checks each line as an NMEA reader does: "$", fields, "*", the XOR of
// everything between as two hex digits, CR LF. Sentences that fail are
// reported and left out.
std::vector<sentence> parse_nmea(const std::string &text) {
    std::vector<sentence> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;
        std::string s = text.substr(at, end - at);
        at = end + 2;
        size_t star = s.rfind('*');
        EXPECT_TRUE(s.size() > 4 && s[0] == '$' && star == s.size() - 3) << s;
        if (s.empty() || s[0] != '$' || star != s.size() - 3) continue;
        unsigned sum = 0;
        for (size_t i = 1; i < star; i++) sum ^= (unsigned char)s[i];
        EXPECT_EQ(strtoul(s.substr(star + 1).c_str(), nullptr, 16), sum) << s;
        EXPECT_EQ(s.substr(star + 1), [&] { char h[8]; snprintf(h, sizeof h, "%02X", sum); return std::string(h); }()) << s;
        sentence p;
        std::stringstream in(s.substr(1, star - 1));
        std::string field;
        std::getline(in, p.type, ',');
        while (std::getline(in, field, ',')) p.f.push_back(field);
        if (!s.empty() && s[star - 1] == ',') p.f.push_back("");
        out.push_back(p);
    }
    EXPECT_EQ(at, text.size()) << "a sentence cut short: " << text.substr(at);
    return out;
}

std::string utc_date() {
    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    char d[40];
    snprintf(d, sizeof d, "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    return d;
}

TEST(HwGps, FixedPositions) {
    const struct {
        const char *fix;
        const char *lat, *ns, *lon, *ew, *alt;
    } cases[] = {
        {"-33.8688,151.2093", "3352.1280", "S", "15112.5580", "E", "0.0"},
        // Minutes of 59.99995 and more are the next whole degree.
        {"10.99999917,-0.5,12.5", "1100.0000", "N", "00030.0000", "W", "12.5"},
    };
    for (auto &c : cases) {
        auto root = hwt::make_root("gps-fixed");
        auto d = hwt::start(root, {{"--fix", c.fix}});
        ASSERT_TRUE(d.wait_for("(a fixed position)")) << d.text();
        int fd = hwt::open_channel(d, "gps\n");
        std::string text = hwt::read_for(fd, 2.6);
        close(fd);
        auto s = parse_nmea(text);
        ASSERT_GE(s.size(), 4u) << text;
        for (size_t i = 0; i < s.size(); i++) {
            // A GGA and an RMC sentence, in that order, at once and every second.
            const sentence &p = s[i];
            if (i % 2 == 0) {
                ASSERT_EQ(p.type, "GPGGA") << text;
                ASSERT_EQ(p.f.size(), 14u) << text;
                EXPECT_EQ(p.f[0].size(), 6u);
                EXPECT_EQ(p.f[1], c.lat);
                EXPECT_EQ(p.f[2], c.ns);
                EXPECT_EQ(p.f[3], c.lon);
                EXPECT_EQ(p.f[4], c.ew);
                EXPECT_EQ(p.f[5] + p.f[6] + p.f[7], "181.0");
                EXPECT_EQ(p.f[8], c.alt);
            } else {
                ASSERT_EQ(p.type, "GPRMC") << text;
                ASSERT_EQ(p.f.size(), 11u) << text;
                EXPECT_EQ(p.f[0], s[i - 1].f[0]);
                EXPECT_EQ(p.f[1], "A");
                EXPECT_EQ(p.f[2] + p.f[3] + p.f[4] + p.f[5],
                          std::string(c.lat) + c.ns + c.lon + c.ew);
                EXPECT_EQ(p.f[6], "0.0"); // unknown speed
                EXPECT_EQ(p.f[7], "0.0"); // unknown course
                EXPECT_EQ(p.f[8], utc_date());
            }
        }
        EXPECT_TRUE(d.wait_for("the GPS client left (" + std::to_string(s.size()) + " sentences sent)")) << d.text();
        EXPECT_EQ(d.count("location authorization"), 0) << d.text();
    }
}

// Without --fix the position comes from the host's static position file,
// read only while a GPS client is connected; until it has one, nothing is sent.
TEST(HwGps, LocationSource) {
    auto root = hwt::make_root("gps-source");
    std::string file = root.path + "/../geolocation";
    auto d = hwt::start(root, {{}, {"TARVEL_GEOLOCATION=" + file}});
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    EXPECT_EQ(d.count("location authorization"), 0);
    int fd = hwt::open_channel(d, "gps\n");
    EXPECT_TRUE(d.wait_for("location authorization 4")) << d.text();
    EXPECT_TRUE(d.wait_for("tarvel_hw: CoreLocation: " + file + ": No such file or directory")) << d.text();
    EXPECT_EQ(hwt::read_for(fd, 1.5), "");
    rig::write_file(file + ".new", "# Paris\n48.8566\n2.3522\n35\n25\n");
    rename((file + ".new").c_str(), file.c_str());
    auto s = parse_nmea(hwt::read_for(fd, 2.5));
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0].type, "GPGGA");
    EXPECT_EQ(s[0].f[1] + s[0].f[2] + s[0].f[3] + s[0].f[4], "4851.3960N00221.1320E");
    EXPECT_EQ(s[0].f[8], "35.0");
    EXPECT_EQ(d.count("first fix of this session: accuracy 25 m"), 1) << d.text();
    close(fd);
    EXPECT_TRUE(d.wait_for("the GPS client left")) << d.text();
}

} // namespace
