// Persistent properties: the file's exact bytes, rewrites only on change,
// loading at the next start, damaged files and the table's limit.
#include "area_format.h"
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace initd;

namespace {
std::string varint(size_t v) {
    std::string s;
    while (v >= 0x80) s += (char)(v | 0x80), v >>= 7;
    return s + (char)v;
}
std::string field(int num, const std::string &bytes) {
    return std::string(1, (char)(num << 3 | 2)) + varint(bytes.size()) + bytes;
}
std::string record(const std::string &name, const std::string &value) {
    return field(1, field(1, name) + field(2, value));
}
std::string file_of(const guest &g) {
    return g.root.host("/data/property/persistent_properties");
}
ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
} // namespace

TEST(Persist, WrittenExactlyRewrittenOnChangeLoadedAtStart) {
    guest g = make_guest("persist");
    {
        running d = start(g);
        ASSERT_EQ(setprop(d.sockdir, "persist.a", "1"), 0);
        EXPECT_EQ(rig::read_file(file_of(g)), std::string("\x0a\x0e\x0a\x09persist.a\x12\x01"
                                                          "1",
                                                          16));
        ino_t first = inode_of(file_of(g));
        ASSERT_EQ(setprop(d.sockdir, "persist.a", "1"), 0);
        EXPECT_EQ(inode_of(file_of(g)), first) << "the same value does not rewrite the file";
        ASSERT_EQ(setprop(d.sockdir, "persist.b", "two"), 0);
        ASSERT_EQ(setprop(d.sockdir, "persist.a", "3"), 0);
        EXPECT_EQ(rig::read_file(file_of(g)), record("persist.a", "3") + record("persist.b", "two"));
        EXPECT_FALSE(rig::exists(file_of(g) + ".tmp"));
    }
    running d = start(g);
    EXPECT_TRUE(d.wait_for("[initd] persistent properties: 2 from " + file_of(g)));
    area::view v = area::read(g.area());
    EXPECT_EQ(v.find("persist.a").value, "3");
    EXPECT_EQ(v.find("persist.b").value, "two");
    // Loaded before the ready flag: the records were made first.
    EXPECT_LT(v.find("persist.b").offset, v.find("ro.persistent_properties.ready").offset);
    EXPECT_EQ(v.find("ro.persistent_properties.ready").value, "true");
}

TEST(Persist, DamagedFileLoadsWhatCameBefore) {
    guest g = make_guest("persist-damaged");
    std::string good =
        record("persist.one", "1") + record("other.name", "2") +
        record("persist." + std::string(125, 'n'), "long name") + "\x08\x96\x01" + // a varint field
        field(7, "skipped") + record("persist.two", std::string(92, 'v')) + record("persist.three", "3");
    std::string damaged = std::string("\x0a\x50", 2) + "\x0a\x03"
                                                       "abc"; // a record longer than the file
    rig::write_file(file_of(g), good + damaged + record("persist.after", "x"));
    running d = start(g);
    EXPECT_TRUE(d.wait_for("[initd] persistent properties: 3 from "));
    struct row {
        const char *name, *value;
    } rows[] = {{"persist.one", "1"},
                {"other.name", ""},
                {"persist.two", ""},
                {"persist.three", "3"},
                {"persist.after", ""}};
    area::view v = area::read(g.area());
    for (const row &r : rows) EXPECT_EQ(v.find(r.name).value, r.value) << r.name;
    EXPECT_EQ(v.find("persist.two").offset != 0, true) << "a value of 92 bytes or more is read as empty";
}

TEST(Persist, TableHoldsAtMost512) {
    guest g = make_guest("persist-512");
    std::string file;
    for (int i = 0; i < 512; i++) file += record("persist.p" + std::to_string(i), "v");
    rig::write_file(file_of(g), file);
    running d = start(g);
    EXPECT_TRUE(d.wait_for("[initd] persistent properties: 512 from "));
    ASSERT_EQ(setprop(d.sockdir, "persist.p512", "v"), 0);
    EXPECT_TRUE(d.wait_for("[initd] too many persistent properties: persist.p512 not kept"));
    EXPECT_EQ(area::read(g.area()).find("persist.p512").value, "v");
    EXPECT_EQ(rig::read_file(file_of(g)), file);
    ASSERT_EQ(setprop(d.sockdir, "persist.p7", "changed"), 0);
    EXPECT_NE(rig::read_file(file_of(g)).find(record("persist.p7", "changed")), std::string::npos);
}
