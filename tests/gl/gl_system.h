// The guest GL libraries among the system's other programs: guest_hal_service
// and its service manager under the runner with the Binder daemon, the
// libraries' guest programs beside them.
#pragma once
#include "gl_rig.h"
#include "hal_rig.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// A running HAL system whose root also holds these guest programs and the GL libraries.
struct gl_system {
    hal::system sys;
    gl_system(const std::string &name, const std::vector<std::string> &programs,
              const std::vector<std::pair<std::string, std::string>> &props = {})
        : sys(name, props) {
        for (const auto &p : programs)
            std::filesystem::copy_file(gl_rig::prog(p), sys.root.host("/system/bin/" + p));
        for (const char *l : {"libGLES_trmetal.so", "mapper.tarvel.so"})
            std::filesystem::copy_file(gl_rig::lib(l), sys.root.host("/system/lib/") + l);
        sys.start();
    }
    rig::result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const {
        rig::opts o;
        o.env = sys.env;
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.timeout_s = 240;
        return rig::run_guest(sys.root, hal::spec_for(args[0], {args.begin() + 1, args.end()}), o);
    }
};
