// The camera tests' rig: a guest root holding the camera programs with the
// arm64 libraries they link (libjpeg, libexif, libyuv and the C++ runtime)
// and the GL driver, and the socket directory the runner and tarvel_hw share.
#pragma once
#include "rig.h"

#include <string>
#include <vector>

namespace camt {

struct root {
    rig::root r;
    std::string sockdir;
    std::string env() const { return "TARVEL_SOCKDIR=" + sockdir; }
    // The host socket file of the guest's "tarvel-hw".
    std::string hw_socket() const;
};

root make_root(const std::string &name, const std::vector<std::string> &programs);
// A camera program of the aarch64 build under the runner.
rig::result run(const root &r, const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}, int timeout_s = 120);

} // namespace camt
