/*
 * Finds, describes and starts application bundles from their folder layout. A process's /proc link
 * leads through bundle_of_exe to its ".app" folder, whose Info.plist then gives the identifier or
 * the executable's name. Opening goes the other way: bundle_exe builds the program's path from the
 * plist and spawn_detached runs it through a double fork. No state is kept between calls, so each
 * call sees the disk and /proc as they are then.
 */
#include "common/apps/bundles.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

extern char **environ;

namespace {

constexpr char kMacOS[] = ".app/Contents/MacOS/";

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// read gives an empty string, which bundle_of_exe turns into "no bundle".
std::string link_of(const std::string &path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

std::string without_deleted(std::string path) {
    const std::string mark = " (deleted)";
    if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
        path.resize(path.size() - mark.size());
    return path;
}

} // namespace

// The last match is taken, so for a bundle nested in another the inner one is named.
// "/Apps/X.app/Contents/MacOS/X" matches at 7, and 7 + 4 characters keep "/Apps/X.app".
std::string bundle_of_exe(const std::string &exe) {
    std::string path = without_deleted(exe);
    size_t at = path.rfind(kMacOS);
    if (at == std::string::npos || at == 0) return std::string();
    std::string name = path.substr(at + strlen(kMacOS));
    // The executable must lie directly in the MacOS folder; helpers in deeper folders don't count
    // as the bundle's program.
    if (name.empty() || name.find('/') != std::string::npos) return std::string();
    return path.substr(0, at + 4);
}

std::string own_bundle() {
    return bundle_of_exe(link_of("/proc/self/exe"));
}

PlistValue bundle_plist(const std::string &bundle) {
    return plist_read_file(bundle + "/Contents/Info.plist");
}

std::string bundle_exe(const std::string &bundle) {
    std::string name = bundle_plist(bundle).string_of("CFBundleExecutable");
    if (name.empty() || name.find('/') != std::string::npos) return std::string();
    return bundle + "/Contents/MacOS/" + name;
}

std::string standard_path(const std::string &path) {
    if (char *real = realpath(path.c_str(), nullptr)) {
        std::string s = real;
        free(real);
        return s;
    }
    // Not there: only the "." and ".." parts and doubled slashes go.
    std::vector<std::string> parts;
    // The parts work as a stack: "/a/./b//../c" pushes a and b, pops b at "..", and ends as
    // "/a/c". A relative path gets a leading ".", so "x/y" becomes "./x/y", and "/.." comes out as
    // "/".
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string p = path.substr(i, j - i);
        if (p == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!p.empty() && p != ".") {
            parts.push_back(p);
        }
        i = j + 1;
    }
    std::string out = path.rfind('/', 0) == 0 ? "" : ".";
    for (const auto &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::vector<RunningBundle> running_bundle_list() {
    std::vector<int> pids;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            char *end;
            long pid = strtol(e->d_name, &end, 10);
            // /proc also holds entries that are not processes; a name counts when the whole of it
            // is a positive number.
            if (*end == 0 && pid > 0) pids.push_back((int)pid);
        }
        closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<RunningBundle> found;
    std::map<std::string, std::string> ids; // bundle -> identifier, read once a call
    const int self = getpid();
    for (int pid : pids) {
        if (pid == self) continue;
        // An ended process (a zombie) has no executable left to name.
        std::string bundle = bundle_of_exe(link_of("/proc/" + std::to_string(pid) + "/exe"));
        if (bundle.empty()) continue;
        // Several processes can run from one bundle, so its plist is parsed once and an empty
        // identifier is remembered too.
        auto it = ids.find(bundle);
        if (it == ids.end())
            it = ids.emplace(bundle, bundle_plist(bundle).string_of("CFBundleIdentifier")).first;
        found.push_back({pid, bundle, it->second});
    }
    return found;
}

// The middle child exits at once, so the program is left to be adopted and this process has no
// lasting child to reap. args[0] must be a path, as execve does not search PATH.
bool spawn_detached(const std::vector<std::string> &args, std::string *error) {
    if (args.empty()) return false;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through the pipe; a successful
    // exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = strerror(errno);
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        setsid();
        // The signal mask and ignored signals survive an exec, so both are reset here or the new
        // program would inherit them.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            execve(argv[0], argv.data(), environ);
            int e = errno;
            ssize_t w = write(report[1], &e, sizeof e);
            (void)w;
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    // The parent's write end has to be closed before the read below, or the pipe would never reach
    // its end after a successful exec.
    close(report[1]);
    int e = 0;
    if (child < 0) {
        e = errno;
    } else {
        int st = 0;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        // The middle child's exit status tells whether the second fork worked, but not its errno,
        // so EAGAIN stands for it.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) e = EAGAIN;
        // This waits for the grandchild's exec. Success closes the pipe and yields 0 bytes, so e
        // stays 0; a missing program yields a whole int, ENOENT.
        if (e == 0 && read(report[0], &e, sizeof e) != (ssize_t)sizeof e) e = 0;
    }
    close(report[0]);
    if (e != 0 && error) *error = strerror(e);
    return e == 0;
}

bool open_bundle(const std::string &bundle, const std::vector<std::string> &args, std::string *error) {
    std::string exe = bundle_exe(bundle);
    if (exe.empty()) {
        if (error) *error = strerror(ENOENT);
        return false;
    }
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_detached(argv, error);
}
