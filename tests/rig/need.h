// The programs a test runs beside the system: one that is missing fails the
// test with its name rather than with whatever its absence leads to later.
// scripts/setup.sh installs every one of them.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace rig {

inline bool on_path(const std::string &name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

inline void need_tools(std::initializer_list<const char *> names) {
    std::string missing;
    for (const char *n : names)
        if (!on_path(n)) missing += std::string(missing.empty() ? "" : ", ") + n;
    if (!missing.empty())
        throw std::runtime_error("not installed: " + missing + " (scripts/setup.sh installs it)");
}

} // namespace rig
