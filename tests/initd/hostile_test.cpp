// What a hostile guest may leave in its root for the daemon's next start: a
// link out of the root, a FIFO or a folder at each file the daemon opens
// there. The daemon never writes or reads a host file through them and never
// waits on them.
#include "area_format.h"
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace initd;
namespace fs = std::filesystem;

namespace {
// A host file outside the root, which the guest links to.
struct host_file {
    std::string path, content;
    host_file(const std::string &name, const std::string &text)
        : path(rig::scratch("initd-host-" + name) + "/host.txt"), content(text) {
        rig::write_file(path, content);
    }
    bool unchanged() const { return rig::read_file(path) == content; }
};

void put_link(const std::string &at, const std::string &to) {
    unlink(at.c_str());
    fs::create_symlink(to, at);
}

void put_fifo(const std::string &at) {
    unlink(at.c_str());
    ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
}
} // namespace

// The property area: a link out of the root, or "dev" itself as one, ends
// the start with the error of that path, and so does a folder; a FIFO is
// not a property area. The host file stays as it was.
TEST(Hostile, PropertyAreaIsOnlyTheRootsOwnFile) {
    host_file host("area", "a host file the daemon must not overwrite\n");
    struct row {
        const char *what;
        void (*make)(const guest &, const host_file &);
        std::string err; // after the area's path
    } rows[] = {
        {"a link to a host file", [](const guest &g, const host_file &h) { put_link(g.area(), h.path); },
         ": Too many levels of symbolic links\n"},
        {"a dangling link", [](const guest &g, const host_file &h) { put_link(g.area(), h.path + ".new"); },
         ": Too many levels of symbolic links\n"},
        {"dev as a link to the host file's folder",
         [](const guest &g, const host_file &h) {
             rig::write_file(fs::path(h.path).parent_path().string() + "/__properties__", h.content);
             fs::remove_all(g.root.host("/dev"));
             fs::create_symlink(fs::path(h.path).parent_path(), g.root.host("/dev"));
         },
         ": Not a directory\n"},
        {"a FIFO", [](const guest &g, const host_file &) { put_fifo(g.area()); },
         " is not a property area\n"},
        {"a folder",
         [](const guest &g, const host_file &) {
             unlink(g.area().c_str());
             fs::create_directories(g.area());
         },
         ": Is a directory\n"},
    };
    for (const row &r : rows) {
        guest g = make_guest("hostile-area");
        r.make(g, host);
        running d = start(g, {.wait_ready = false});
        EXPECT_EQ(d.wait_exit(10), 1) << r.what;
        EXPECT_NE(d.text().find("[initd] " + g.area() + r.err), std::string::npos) << r.what << "\n"
                                                                                   << d.text();
        EXPECT_TRUE(host.unchanged()) << r.what;
        EXPECT_FALSE(rig::exists(host.path + ".new")) << r.what;
    }
    std::string beside = fs::path(host.path).parent_path().string() + "/__properties__";
    EXPECT_EQ(rig::read_file(beside), host.content) << "reached through the linked dev";
}

// The boot image: one the guest links to (a host file, even a property area
// that would pass) or a FIFO is not used; the area stays the last run's.
TEST(Hostile, BootImageIsOnlyTheRootsOwnFile) {
    guest outside = make_guest("hostile-boot-outside", {{"host.secret", "leaked"}});
    for (bool fifo : {false, true}) {
        guest g = make_guest("hostile-boot");
        {
            running d = start(g);
            ASSERT_EQ(setprop(d.sockdir, "last.run", "kept"), 0);
        }
        if (fifo)
            put_fifo(g.boot());
        else
            put_link(g.boot(), outside.boot());
        running d = start(g);
        EXPECT_TRUE(d.wait_for("[initd] " + g.boot() + ": not usable, the property area is the last run's"))
            << d.text();
        EXPECT_EQ(area::read(g.area()).find("host.secret").value, "") << "fifo " << fifo;
        EXPECT_EQ(area::read(g.area()).find("last.run").value, "kept") << "fifo " << fifo;
    }
}

// The persistent properties file and its folder: a link out of the root is
// neither read nor written through, a FIFO holds nothing up, and a set that
// cannot be stored below the root is answered as failed.
TEST(Hostile, PersistentFileIsOnlyTheRootsOwnFile) {
    std::string record = std::string("\x0a\x10\x0a\x0bpersist.own\x12\x01", 16) + "h";
    host_file host("persist", record);
    struct row {
        const char *what;
        void (*make)(const guest &, const host_file &);
        long answer; // of a later persistent set
    } rows[] = {
        {"the file a link to a host file",
         [](const guest &g, const host_file &h) {
             fs::create_directories(g.root.host("/data/property"));
             put_link(g.root.host("/data/property/persistent_properties"), h.path);
         },
         0},
        {"the file a FIFO",
         [](const guest &g, const host_file &) {
             fs::create_directories(g.root.host("/data/property"));
             put_fifo(g.root.host("/data/property/persistent_properties"));
         },
         0},
        {"the temporary file a link to a host file",
         [](const guest &g, const host_file &h) {
             fs::create_directories(g.root.host("/data/property"));
             put_link(g.root.host("/data/property/persistent_properties.tmp"), h.path);
         },
         0},
        {"the folder a link to the host file's folder",
         [](const guest &g, const host_file &h) {
             fs::create_directories(g.root.host("/data"));
             rig::write_file(fs::path(h.path).parent_path().string() + "/persistent_properties", h.content);
             fs::create_symlink(fs::path(h.path).parent_path(), g.root.host("/data/property"));
         },
         0x24},
    };
    for (const row &r : rows) {
        guest g = make_guest("hostile-persist");
        r.make(g, host);
        running d = start(g);
        EXPECT_TRUE(d.wait_for("[initd] persistent properties: 0 from ")) << r.what << "\n" << d.text();
        EXPECT_EQ(area::read(g.area()).find("persist.own").value, "") << r.what;
        EXPECT_EQ(setprop(d.sockdir, "persist.own", "guest"), r.answer) << r.what;
        EXPECT_TRUE(host.unchanged()) << r.what;
        std::string beside = fs::path(host.path).parent_path().string() + "/persistent_properties";
        if (rig::exists(beside)) {
            EXPECT_EQ(rig::read_file(beside), host.content) << r.what;
        }
        struct stat st;
        if (r.answer == 0) {
            EXPECT_TRUE(lstat(g.root.host("/data/property/persistent_properties").c_str(), &st) == 0 &&
                        S_ISREG(st.st_mode))
                << r.what << ": the file made anew in the root";
        }
        fs::remove(beside);
    }
}

// The placeholder files of the sockets: a link there (even a dangling one
// into the host) is not followed, a FIFO is not waited on.
TEST(Hostile, SocketPlaceholdersAreOnlyTheRootsOwnFiles) {
    guest g = make_guest("hostile-sockets");
    std::string host_dir = rig::scratch("initd-host-sockets");
    fs::create_directories(g.root.host("/dev/socket"));
    put_link(g.root.host("/dev/socket/property_service"), host_dir + "/made-through-a-link");
    put_fifo(g.root.host("/dev/socket/lmkd"));
    put_fifo(g.root.host("/dev/socket/dnsproxyd"));
    running d = start(g, {.wait_ready = false});
    EXPECT_TRUE(d.wait_for("property service ready in", 10)) << d.text();
    EXPECT_FALSE(rig::exists(host_dir + "/made-through-a-link"));
    EXPECT_EQ(setprop(d.sockdir, "after.links", "1"), 0);
}
