/*
 * Builds a guest system for one test and runs programs in it as child processes. The system
 * constructor prepares the root, the Binder daemon and the environment; start then launches the
 * manager and the service, and client or client_bg runs a fixture against them. Background guests
 * write to files, which wait_out and wait_err read again every 20 ms until the line turns up.
 * Entries added to env reach only the processes launched afterwards.
 */
#include "hal_rig.h"

#include "area_format.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace hal {

namespace {
const char *kPrograms[] = {"hal/guest_hal_service", "tests/hal/fixtures/service_manager",
                           "tests/hal/fixtures/hal_client"};

bool wait_text(const std::string &file, const std::string &text, int ms) {
    for (int t = 0; t < ms; t += 20) {
        for (auto &l : rig::lines(rig::read_file(file)))
            if (l.rfind(text, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
} // namespace

// The program comes first and the arguments keep their order: hal_client with {"read"} gives "exe
// /system/bin/hal_client", "uid 1000", "arg read".
std::vector<std::string> spec_for(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> s{"exe /system/bin/" + program, "uid 1000"};
    for (auto &a : args) s.push_back("arg " + a);
    return s;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
    std::vector<std::string> v;
    for (auto &l : rig::lines(text))
        if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
}

guest::guest(const rig::root &r, const std::string &name, const std::vector<std::string> &spec,
             const std::vector<std::string> &env) {
    // Output goes beside the root, not into it: a root at /t/root and the name manager give
    // /t/manager.out. Using a name twice truncates the earlier guest's files.
    std::string dir = fs::path(r.path).parent_path().string() + "/" + name;
    out = dir + ".out", err = dir + ".err";
    std::string sp = rig::spec(r, name + ".spec", spec);
    pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        close_range(3, ~0u, 0);
        // A group of its own lets the destructor reach the runner's children too, through the
        // negative pid.
        setpgid(0, 0);
        // A test that dies takes its guests with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (auto &v : env) putenv((char *)v.c_str());
        tarvel_fd_grow_table();
        rig::exec_runner(r.path, sp);
        _exit(127);
    }
}

guest::~guest() {
    if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool guest::wait_out(const std::string &text, int ms) const {
    return wait_text(out, text, ms);
}
bool guest::wait_err(const std::string &text, int ms) const {
    return wait_text(err, text, ms);
}

// Gives the exit status, 128 plus the signal for a killed guest (SIGKILL, 9, gives 137), or -1 on
// timeout, when the guest runs on and can be waited for again. Reaping sets pid to -1, so the
// destructor does not signal a number that may since belong to another process.
int guest::wait(int ms) {
    int st = 0;
    for (int t = 0; pid > 0; t += 20) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (t > ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

system::system(const std::string &name, const std::vector<std::pair<std::string, std::string>> &props)
    : binder(std::make_unique<bt::daemon>("hal-" + name)), root(rig::make_glibc_root("hal-" + name, {})) {
    for (const char *p : kPrograms)
        fs::copy_file(std::string(TARVEL_AARCH64_DIR) + "/" + p,
                      root.path + "/system/bin/" + fs::path(p).filename().string());
    fs::create_directories(root.host("/data/local/tmp"));
    fs::create_directories(root.host("/dev"));
    if (!props.empty()) {
        auto area = area::build(128 * 1024, props);
        // Built from a range, so zero bytes in the area do not end the string early.
        rig::write_file(root.host("/dev/__properties__"), std::string(area.begin(), area.end()));
    }
    // The runners and this process (the display app's side) find surfaces
    // in a directory of the test's own.
    std::string surfaces = rig::scratch("hal-" + name + "-surfaces");
    setenv("TARVEL_SURFACES", surfaces.c_str(), 1);
    env = {"TARVEL_BINDER=" + binder->path, "TARVEL_SOCKDIR=" + binder->sockdir(),
           "TARVEL_SURFACES=" + surfaces};
}

void system::start(const std::vector<std::string> &refuse) {
    std::vector<std::string> args;
    for (auto &r : refuse) args.push_back("--refuse"), args.push_back(r);
    manager = std::make_unique<guest>(root, "manager", spec_for("service_manager", args), env);
    manager->wait_out("service manager: ready");
    service = std::make_unique<guest>(root, "service", spec_for("guest_hal_service", {}), env);
    // IPower registers last, so its line means that all the services are in. After a refused
    // registration the service ends before printing it, and this wait would run its full 90 s.
    if (refuse.empty()) service->wait_err("[composer] registered android.hardware.power.IPower/default");
}

rig::result system::client(const std::vector<std::string> &args, int timeout_s) const {
    rig::opts o;
    o.env = env;
    o.timeout_s = timeout_s;
    return rig::run_guest(root, spec_for("hal_client", args), o);
}

std::unique_ptr<guest> system::client_bg(const std::string &name,
                                         const std::vector<std::string> &args) const {
    return std::make_unique<guest>(root, name, spec_for("hal_client", args), env);
}

} // namespace hal
