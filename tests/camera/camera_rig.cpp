/*
 * Prepares the guest root that camera tests run in and starts programs inside it. make_root fills
 * a glibc root with test programs, shared libraries and the GL driver, and makes a socket
 * directory; run then starts one of those programs by its bare name.
 */
#include "camera_rig.h"

#include <common/hwproto.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace camt {

namespace {
const char *kLibs[] = {"libjpeg.so.62", "libexif.so.12", "libyuv.so.0", "libstdc++.so.6", "libgcc_s.so.1"};
}

std::string root::hw_socket() const { return sockdir + "/" + HW_SOCKET_ENTRY; }

root make_root(const std::string &name, const std::vector<std::string> &programs) {
    root c{rig::make_glibc_root(name, {}), ""};
    // Only the file name is kept, so "a/b/prog" becomes /system/bin/prog.
    for (auto &p : programs)
        fs::copy_file(std::string(TARVEL_AARCH64_DIR) + "/" + p, c.r.path + "/system/bin/" + fs::path(p).filename().string());
    // canonical follows the versioned link to the real file, while the copy keeps the name the
    // loader looks up.
    for (const char *l : kLibs)
        fs::copy_file(fs::canonical(std::string("/usr/lib/aarch64-linux-gnu/") + l), c.r.path + "/lib/" + l);
    // The GL driver the test camera loads.
    fs::create_directories(c.r.host("/system/lib"));
    fs::copy_file(std::string(TARVEL_AARCH64_DIR) + "/gl/libGLES_trmetal.so", c.r.host("/system/lib/libGLES_trmetal.so"));
    fs::create_directories(c.r.host("/data/local/tmp"));
    // Beside the root, not in it: /x/root gives /x/s.
    c.sockdir = fs::path(c.r.path).parent_path().string() + "/s";
    fs::create_directories(c.sockdir);
    fs::permissions(c.sockdir, fs::perms::owner_all, fs::perm_options::replace);
    return c;
}

rig::result run(const root &r, const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env, int timeout_s) {
    std::vector<std::string> spec{"exe /system/bin/" + program};
    for (auto &a : args) spec.push_back("arg " + a);
    rig::opts o;
    o.env = env;
    o.env.push_back(r.env());
    o.timeout_s = timeout_s;
    return rig::run_guest(r.r, spec, o);
}

} // namespace camt
