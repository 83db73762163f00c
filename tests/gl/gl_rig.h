// What the GL tests share: guest roots holding the GL libraries and the
// guest programs of tests/gl, and looks at the built libraries.
#pragma once
#include "rig.h"

#include <string>
#include <utility>
#include <vector>

namespace gl_rig {

std::string lib(const std::string &name);   // a library of gl/ or mapper/ (aarch64)
std::string prog(const std::string &name);  // a guest program of tests/gl
std::string angle();                        // the host GL's directory, for TARVEL_ANGLE
// A glibc guest root with these programs in /system/bin and libraries in /system/lib.
rig::root make_root(const std::string &name, const std::vector<std::string> &programs,
                    const std::vector<std::string> &libs);
// Writes the root's property area with these properties, as the init daemon would.
void set_props(const rig::root &root, const std::vector<std::pair<std::string, std::string>> &props);
// The number of functions a library exports, and the libraries it needs (one a line).
size_t exports(const std::string &path);
std::string needed(const std::string &path);

}  // namespace gl_rig
