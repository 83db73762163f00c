// Signs test files as the outside signer would: the file's state in the
// header, then the blob of its pages; or one of the ways such a record goes
// wrong.
#pragma once
#include "common/codesig.h"
#include "rig.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace sig {

enum how { good, wrong_size, wrong_mtime, damaged_page, damaged_late_page, malformed, header_only, too_long };

inline bool sign(const std::string &path, how h = good) {
    std::string data = rig::read_file(path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    // Pages signed as other contents: a well-formed blob the registry refuses.
    if (h == damaged_page && !data.empty()) data[0] ^= 1;
    if (h == damaged_late_page && !data.empty()) data[data.size() * 3 / 4] ^= 1;
    std::vector<unsigned char> attr(tarvel_codesig_attr_size(data.size()));
    tarvel_codesig_make(data.data(), data.size(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, attr.data());
    tarvel_codesig_head head;
    memcpy(&head, attr.data(), sizeof head);
    switch (h) {
    case good:
        break;
    case wrong_size:
        head.size++;
        break;
    case wrong_mtime:
        head.mtime_nsec = (head.mtime_nsec + 1) % 1000000000;
        break;
    case damaged_page:
    case damaged_late_page:
        break;
    case malformed:
        attr[sizeof head] ^= 0xff; // the blob's magic
        break;
    case header_only:
        attr.resize(sizeof head);
        break;
    case too_long:
        attr.resize(attr.size() + 8);
        break;
    }
    memcpy(attr.data(), &head, sizeof head);
    return setxattr(path.c_str(), "user.tarvel.codesig", attr.data(), attr.size(), 0) == 0;
}

// A file of n bytes whose contents depend on seed.
inline void make_file(const std::string &path, size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed * 7919 + (i >> 9)) & 0xff);
    rig::write_file(path, s);
}

// The file's warm mark, or "" without one.
inline std::string warm_of(const std::string &path) {
    char v[64];
    ssize_t n = getxattr(path.c_str(), "user.tarvel.warm", v, sizeof v);
    return n < 0 ? "" : std::string(v, (size_t)n);
}

// The host's boot time, as the tools and the runner read it.
inline std::string boot_time() {
    std::ifstream f("/proc/stat");
    std::string word, v;
    while (f >> word)
        if (word == "btime" && f >> v) break;
    return v;
}

} // namespace sig
