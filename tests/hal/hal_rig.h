// The HAL tests' rig: a guest root holding guest_hal_service and its
// fixtures, the Binder daemon, and runner processes in the background with
// their output in files.
#pragma once
#include "client.h"
#include "rig.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hal {

// A runner process in the background, killed at the end of the test.
struct guest {
    pid_t pid = -1;
    std::string out, err;
    guest(const rig::root &r, const std::string &name, const std::vector<std::string> &spec,
          const std::vector<std::string> &env);
    guest(const guest &) = delete;
    ~guest();
    // Waits until stdout (or stderr) holds a line starting with text.
    bool wait_out(const std::string &text, int ms = 90000) const;
    bool wait_err(const std::string &text, int ms = 90000) const;
    int wait(int ms = 120000);
    std::vector<std::string> out_lines() const { return rig::lines(rig::read_file(out)); }
    std::string err_text() const { return rig::read_file(err); }
};

struct system {
    std::unique_ptr<bt::daemon> binder;
    rig::root root;
    std::vector<std::string> env;
    std::unique_ptr<guest> manager, service;

    // A root with the programs, the property area holding props, and the
    // Binder daemon; nothing runs yet.
    system(const std::string &name, const std::vector<std::pair<std::string, std::string>> &props = {});
    // The service manager (refusing these names) and guest_hal_service,
    // waited for until every service is registered.
    void start(const std::vector<std::string> &refuse = {});
    // A client fixture role, run to its end.
    rig::result client(const std::vector<std::string> &args, int timeout_s = 120) const;
    // A client fixture role in the background.
    std::unique_ptr<guest> client_bg(const std::string &name, const std::vector<std::string> &args) const;
    std::string layers() const { return root.host("/data/local/tmp/screen.layers"); }
    std::string fb() const { return root.host("/data/local/tmp/screen.fb"); }
};

std::vector<std::string> spec_for(const std::string &program, const std::vector<std::string> &args);
// The lines of text that begin with prefix.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix);

} // namespace hal
