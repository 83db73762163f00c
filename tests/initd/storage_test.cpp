// Shared storage, its merge of an old real sdcard folder, and the Mac folder
// links with the mounts list that runners read.
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace initd;
namespace fs = std::filesystem;

namespace {
std::string link_of(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

// Every path under dir with its kind and, for files and links, content or target.
std::string tree(const std::string &dir) {
    std::vector<std::string> v;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink())
            v.push_back(rel + " -> " + link_of(it->path()));
        else if (it->is_directory())
            v.push_back(rel + "/");
        else
            v.push_back(rel + " = " + rig::read_file(it->path()));
    }
    std::sort(v.begin(), v.end());
    std::string s;
    for (const auto &l : v) s += l + "\n";
    return s;
}
} // namespace

TEST(Storage, OldSdcardMergedIntoSharedStorageAndLinked) {
    guest g = make_guest("storage");
    std::string outside = rig::scratch("initd-storage-outside");
    rig::write_file(outside + "/keep.txt", "host file");
    auto sd = [&](const std::string &p, const std::string &c) {
        rig::write_file(g.root.host("/sdcard/" + p), c);
    };
    auto e0 = [&](const std::string &p, const std::string &c) {
        rig::write_file(g.root.host("/storage/emulated/0/" + p), c);
    };
    sd("a.jpg", "new"), e0("a.jpg", "old"), e0("a (sdcard).jpg", "older");
    sd(".hidden", "new"), e0(".hidden", "old");
    sd("only.txt", "moved");
    sd("pics/one.png", "1"), e0("pics/two.png", "2");
    sd("clash.d/x", "dir"), e0("clash.d", "file");
    fs::create_symlink(outside, g.root.host("/sdcard/out"));
    fs::create_directories(g.root.host("/storage/emulated/0/out"));
    running d = start(g);
    EXPECT_TRUE(d.wait_for("[initd] storage: merged /sdcard into /storage/emulated/0"));
    struct row {
        const char *path, *content;
    } rows[] = {
        {"a.jpg", "old"},
        {"a (sdcard).jpg", "older"},
        {"a (sdcard 2).jpg", "new"},
        {".hidden", "old"},
        {".hidden (sdcard)", "new"},
        {"only.txt", "moved"},
        {"pics/one.png", "1"},
        {"pics/two.png", "2"},
        {"clash.d", "file"},
        {"clash.d (sdcard)/x", "dir"},
    };
    for (const row &r : rows)
        EXPECT_EQ(rig::read_file(g.root.host("/storage/emulated/0/") + r.path), r.content) << r.path;
    // A link is moved as a link; what it points at stays where it is.
    EXPECT_EQ(link_of(g.root.host("/storage/emulated/0/out (sdcard)")), outside);
    EXPECT_EQ(tree(outside), "keep.txt = host file\n");
    EXPECT_EQ(link_of(g.root.host("/sdcard")), "storage/self/primary");
    EXPECT_EQ(link_of(g.root.host("/storage/self/primary")), "../emulated/0");
    EXPECT_EQ(d.stop(), 0);

    std::string before = tree(g.root.path + "/storage");
    running again = start(g);
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(tree(g.root.path + "/storage"), before);
    EXPECT_EQ(link_of(g.root.host("/sdcard")), "storage/self/primary");
    EXPECT_EQ(again.count("storage:"), 0) << again.text();
}

TEST(Storage, SharedStorageThatIsALinkIsLeftAlone) {
    guest g = make_guest("storage-link");
    std::string outside = rig::scratch("initd-storage-link-outside");
    rig::write_file(outside + "/keep.txt", "host file");
    fs::create_directories(g.root.host("/storage/emulated"));
    fs::create_symlink(outside, g.root.host("/storage/emulated/0"));
    rig::write_file(g.root.host("/sdcard/a.txt"), "guest");
    std::string host_dir = rig::scratch("initd-storage-link-mac");
    running d = start(g, {.env = {"TARVEL_MOUNTS=m\t" + host_dir + "\n"}});
    EXPECT_TRUE(d.wait_for("[initd] storage: " + g.root.path +
                           "/storage/emulated/0 is not a directory: left as it is"));
    EXPECT_EQ(tree(outside), "keep.txt = host file\n");
    EXPECT_EQ(rig::read_file(g.root.host("/sdcard/a.txt")), "guest");
    EXPECT_FALSE(rig::exists(sockdir_of(g.root.path) + "/mounts"));
    EXPECT_FALSE(rig::exists(g.root.host("/.tarvel-mounts")));
}

TEST(Mounts, FolderLinksTheListAndTheirCleanUp) {
    guest g = make_guest("mounts");
    std::string macs = fs::canonical(rig::scratch("initd-mounts-macs")).string();
    // The name with a slash is one no build path holds, so that the log
    // counts only lines about it.
    std::string env = "slashed/name\t" + macs + "\nno tab here\n\t" + macs + "\ngone\t" + macs + "/missing\n";
    for (int i = 0; i < 10; i++) {
        fs::create_directories(macs + "/f" + std::to_string(i));
        env += "f" + std::to_string(i) + "\t" + macs + "/f" + std::to_string(i) + "/.\n";
    }
    std::string mac = g.root.host("/storage/emulated/0/Mac");
    fs::create_directories(mac + "/f1"); // an empty directory in the way
    fs::create_directories(mac);
    fs::create_symlink("/elsewhere", mac + "/f2"); // a link to somewhere else
    std::string list;
    for (int i = 0; i < 8; i++)
        list +=
            "/storage/emulated/0/Mac/f" + std::to_string(i) + "\t" + macs + "/f" + std::to_string(i) + "\n";
    // The list lies in the socket directory, the host user's alone; a list
    // an earlier version left in the root goes.
    const std::string listed = sockdir_of(g.root.path) + "/mounts";
    rig::write_file(g.root.host("/.tarvel-mounts"), "/storage/emulated/0/Mac/x\t/\n");
    for (int run = 0; run < 2; run++) {
        running d = start(g, {.env = {"TARVEL_MOUNTS=" + env}});
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(rig::read_file(listed), list);
        struct stat st;
        ASSERT_EQ(stat(listed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(rig::exists(listed + ".new"));
        EXPECT_FALSE(rig::exists(g.root.host("/.tarvel-mounts")));
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(link_of(mac + "/f" + std::to_string(i)), i < 8 ? macs + "/f" + std::to_string(i) : "")
                << i;
        EXPECT_TRUE(rig::exists(mac + "/.nomedia"));
        EXPECT_TRUE(d.wait_for("[initd] mounts: " + macs + "/missing: not a folder here, left out"));
        EXPECT_TRUE(d.wait_for("[initd] mounts: /storage/emulated/0/Mac/f7 is " + macs + "/f7"));
        EXPECT_EQ(d.count("slashed/name"), 0);
        EXPECT_EQ(d.count("no tab"), 0);
    }
    fs::create_directories(mac + "/mine");
    fs::create_symlink("f0", mac + "/relative");
    running d = start(g, {.env = {"TARVEL_MOUNTS="}});
    EXPECT_EQ(d.stop(), 0);
    EXPECT_FALSE(rig::exists(listed));
    EXPECT_EQ(tree(mac), ".nomedia = \nmine/\nrelative -> f0\n");
}

// The runner takes the folder links from the mounts list: a guest reads a
// Mac folder's file at its link's guest path.
TEST(Mounts, GuestReadsAMacFolderThroughTheList) {
    guest g = make_guest("mounts-guest", {{"ro.build.version.release", "14"}}, {"probe_path"});
    std::string docs = fs::canonical(rig::scratch("initd-mounts-guest-docs")).string();
    rig::write_file(docs + "/note.txt", "from the mac");
    running d = start(g, {.env = {"TARVEL_MOUNTS=docs\t" + docs + "\n"}});
    EXPECT_EQ(d.stop(), 0);
    rig::result r =
        rig::run_guest(g.root, {"exe /system/bin/probe_path", "arg -|/storage/emulated/0/Mac/docs/note.txt"});
    EXPECT_NE(r.out.find(" text=from the mac\n"), std::string::npos) << r.out << r.err;
}

// The guest's own entries in the Mac folder: a regular file named as a
// shared folder stays (that folder is left out, with the error), and a FIFO
// named .nomedia holds nothing up.
TEST(Mounts, GuestFilesInTheMacFolderStay) {
    guest g = make_guest("mounts-guest-files");
    std::string macs = fs::canonical(rig::scratch("initd-mounts-guest-files-macs")).string();
    fs::create_directories(macs + "/docs");
    fs::create_directories(macs + "/pics");
    std::string mac = g.root.host("/storage/emulated/0/Mac");
    fs::create_directories(mac);
    rig::write_file(mac + "/docs", "the guest's own file");
    ASSERT_EQ(mkfifo((mac + "/.nomedia").c_str(), 0666), 0);
    running d = start(g, {.env = {"TARVEL_MOUNTS=docs\t" + macs + "/docs\npics\t" + macs + "/pics\n"},
                          .wait_ready = false});
    EXPECT_TRUE(d.wait_for("property service ready in")) << d.text();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(rig::read_file(mac + "/docs"), "the guest's own file");
    EXPECT_TRUE(d.wait_for("[initd] mounts: " + g.root.path + "/storage/emulated/0/Mac/docs: File exists"))
        << d.text();
    EXPECT_EQ(rig::read_file(sockdir_of(g.root.path) + "/mounts"),
              "/storage/emulated/0/Mac/pics\t" + macs + "/pics\n");
    EXPECT_EQ(link_of(mac + "/pics"), macs + "/pics");
}

// No guest adds a mount. The list lay in the root, where an app could add a
// line once a folder was shared; a line a guest appends there now, as an app
// or as uid 0, maps nothing after its exec, and the folder the init daemon
// shares still appears.
TEST(Mounts, AGuestsLineMapsNothing) {
    guest g = make_guest("mounts-hostile");
    fs::copy_file(rig::guest("guest_sandbox_static"), g.root.host("/system/bin/guest_sandbox_static"));
    std::string docs = fs::canonical(rig::scratch("initd-mounts-hostile-docs")).string();
    std::string host = fs::canonical(rig::scratch("initd-mounts-hostile-host")).string();
    rig::write_file(docs + "/note.txt", "from the mac");
    rig::write_file(host + "/secret.txt", "a host file");
    running d = start(g, {.env = {"TARVEL_MOUNTS=docs\t" + docs + "\n"}});
    EXPECT_EQ(d.stop(), 0);
    // Whatever the list held, and every place a guest would name.
    rig::write_file(g.root.host("/.tarvel-mounts"), "/storage/emulated/0/Mac/docs\t" + docs + "\n");
    auto hex = [](const std::string &s) {
        std::string h;
        char b[3];
        for (unsigned char ch : s) snprintf(b, sizeof b, "%02x", ch), h += b;
        return h;
    };
    for (const char *uid : {"10311", "0"}) {
        std::vector<std::string> spec = {"exe /system/bin/guest_sandbox_static", std::string("uid ") + uid};
        for (const std::string &line : {"/storage/emulated/0/Mac/x\t" + host + "\n", "/data/local/tmp/host\t" + host + "\n"})
            spec.insert(spec.end(), {"arg append", "arg /.tarvel-mounts", "argx " + hex(line)});
        for (const char *a : {"exec", "cat", "/storage/emulated/0/Mac/x/secret.txt", "cat",
                              "/data/local/tmp/host/secret.txt", "cat", "/storage/emulated/0/Mac/docs/note.txt"})
            spec.push_back(std::string("arg ") + a);
        rig::result r = rig::run_guest(g.root, spec);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char *want :
             {"append /.tarvel-mounts: ok", "cat /storage/emulated/0/Mac/x/secret.txt: ENOENT",
              "cat /data/local/tmp/host/secret.txt: ENOENT", "cat /storage/emulated/0/Mac/docs/note.txt: from the mac"})
            EXPECT_TRUE(rig::has_line(r.out, want)) << "uid " << uid << ": " << want << "\n" << r.out << r.err;
    }
}
