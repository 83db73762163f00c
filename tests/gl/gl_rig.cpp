/*
 * Builds guest roots for the GL tests and inspects the built libraries with the aarch64 binutils.
 * A root starts as a plain glibc root, then gets programs and libraries copied in from the build
 * directory; properties are written into it afterwards as one whole area file. The inspections run
 * nm or readelf and pick the answer out of the text they print.
 */
#include "gl_rig.h"

#include "area_format.h"

#include <filesystem>
#include <sstream>

namespace gl_rig {

namespace fs = std::filesystem;

std::string lib(const std::string &name) {
    for (const char *dir : {"/gl/", "/mapper/"}) {
        std::string p = std::string(TARVEL_AARCH64_DIR) + dir + name;
        if (fs::exists(p)) return p;
    }
    // A name found in neither directory comes back bare, so the later copy or tool call is what
    // fails.
    return name;
}

std::string prog(const std::string &name) { return std::string(TARVEL_AARCH64_DIR) + "/tests/gl/" + name; }
std::string angle() { return rig::aarch64_built("angle"); }

rig::root make_root(const std::string &name, const std::vector<std::string> &programs,
                    const std::vector<std::string> &libs) {
    auto root = rig::make_glibc_root(name, {});
    for (const auto &p : programs) fs::copy_file(prog(p), root.host("/system/bin/" + p));
    for (const auto &l : libs) fs::copy_file(lib(l), root.host("/system/lib/" + l));
    return root;
}

void set_props(const rig::root &root, const std::vector<std::pair<std::string, std::string>> &props) {
    auto area = area::build(128 * 1024, props);
    rig::write_file(root.host("/dev/__properties__"), std::string(area.begin(), area.end()));
}

size_t exports(const std::string &path) {
    auto r = rig::run({"/usr/bin/aarch64-linux-gnu-nm", "-D", "--defined-only", path});
    size_t n = 0;
    // Type T is a global symbol in the text section, so exported data is not counted.
    for (const auto &l : rig::lines(r.out)) n += l.find(" T ") != std::string::npos;
    return n;
}

std::string needed(const std::string &path) {
    auto r = rig::run({"/usr/bin/aarch64-linux-gnu-readelf", "-d", path});
    std::string out;
    for (const auto &l : rig::lines(r.out)) {
        size_t a = l.find("(NEEDED)"), b = l.find('['), c = l.find(']');
        // Takes what stands between the brackets: "(NEEDED) Shared library: [libc.so.6]" gives
        // "libc.so.6".
        if (a != std::string::npos && b != std::string::npos && c > b) out += l.substr(b + 1, c - b - 1) + "\n";
    }
    return out;
}

}  // namespace gl_rig
