/*
 * Runs a private D-Bus session and makes its traffic searchable: Bus starts the daemon and then
 * the monitor, post() emits through gdbus, and the text from seen() is what notes(), count_note()
 * and saw_note() cut into messages. The remaining helpers are free functions that look at
 * processes in /proc, desktop entries, icon files and the built bundle. The parsers report trouble
 * through an empty result or a text that says why, so callers have to look at what they get.
 */
#include "shrig.h"

#include <QBuffer>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace shrig {

namespace fs = std::filesystem;

namespace {

// Cuts at the "signal time=" headers, so text before the first one is dropped. Searching from at +
// 1 keeps the current header from being found again. For the last message next is npos, which
// takes the rest of the text and then ends the loop.
std::vector<std::string> messages(const std::string &monitor) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = monitor.find("signal time=", at)) != std::string::npos) {
        size_t next = monitor.find("signal time=", at + 1);
        out.push_back(monitor.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

// The uint8_t casts keep bytes from 0x80 up from being sign-extended over the higher ones. Bytes
// 00 00 01 02 give 258. The caller must make sure that at + 3 lies inside d.
uint32_t be32(const std::string &d, size_t at) {
    return (uint32_t)(uint8_t)d[at] << 24 | (uint32_t)(uint8_t)d[at + 1] << 16 |
           (uint32_t)(uint8_t)d[at + 2] << 8 | (uint32_t)(uint8_t)d[at + 3];
}

} // namespace

Bus::Bus(const std::string &dir) {
    fs::create_directories(dir);
    std::string sock = dir + "/bus";
    // A socket file left by an earlier run would satisfy the wait below before the new daemon has
    // made its own.
    fs::remove(sock);
    address_ = "unix:path=" + sock;
    daemon_ = std::make_unique<drig::Proc>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address_});
    drig::wait_until([&] { return fs::exists(sock); }, 20);
    monitor_ = std::make_unique<drig::Proc>(std::vector<std::string>{
        "dbus-monitor", "--address", address_, "type='signal',interface='org.tarvel.Notification'"});
    // A signal posted before the monitor is connected would be missing from its log, so
    // construction waits for this line.
    drig::wait_until([&] { return monitor_->log().find("NameAcquired") != std::string::npos; }, 20);
}

Bus::~Bus() = default;

void Bus::post(const std::string &suffix, const std::string &info) const {
    drig::Proc p({"gdbus", "emit", "--session", "--object-path", "/org/tarvel/Notification", "--signal",
                  "org.tarvel.Notification.Posted", "'org.tarvel" + suffix + "'", "''", info},
                 {env()});
    p.wait(20);
}

std::string Bus::seen() const {
    return monitor_->log();
}

bool Bus::wait_seen(const std::string &text, double timeout_s) const {
    return monitor_->wait_log(text, timeout_s);
}

int Bus::count(const std::string &text) const {
    return monitor_->count(text);
}

std::string shell_info(const std::string &pkg, const std::string &host, int pid) {
    return "{'package': <'" + pkg + "'>, 'pid': <" + std::to_string(pid) + ">, 'host': <'" + host + "'>}";
}

std::vector<std::string> notes(const std::string &monitor, const std::string &suffix,
                               const std::string &pkg) {
    std::vector<std::string> out;
    // The closing quote is part of the search, so the suffix ".shell" does not match
    // ".shell.open". An empty pkg accepts any package.
    for (const std::string &m : messages(monitor))
        if (m.find("string \"org.tarvel" + suffix + "\"") != std::string::npos &&
            (pkg.empty() || m.find("string \"" + pkg + "\"") != std::string::npos))
            out.push_back(m);
    return out;
}

int count_note(const std::string &monitor, const std::string &suffix, const std::string &pkg) {
    return (int)notes(monitor, suffix, pkg).size();
}

std::string note_value(const std::string &note, const std::string &key) {
    size_t at = note.find("string \"" + key + "\"");
    if (at == std::string::npos) return "";
    at = note.find("variant", at);
    // The value is the first quoted text after "variant". When q is npos, q + 1 wraps to 0 and end
    // may still find a quote, which is why the return tests q as well.
    size_t q = note.find('"', at);
    size_t end = note.find('"', q + 1);
    return q == std::string::npos || end == std::string::npos ? "" : note.substr(q + 1, end - q - 1);
}

bool saw_note(const std::string &monitor, const std::string &suffix, const std::string &pkg) {
    return count_note(monitor, suffix, pkg) > 0;
}

Places::Places(const std::string &d)
    : dir(d), config(d + "/config"), data(d + "/data"), launchpad(d + "/launchpad"), hidden(d + "/hidden") {
    fs::create_directories(d + "/home");
}

std::vector<std::string> Places::env() const {
    return {"XDG_CONFIG_HOME=" + config, "XDG_DATA_HOME=" + data, "TARVEL_SHELLS_DIR=" + launchpad,
            "TARVEL_SHELLS_HIDDEN=" + hidden, "HOME=" + dir + "/home"};
}

std::vector<int> programs_under(const std::string &dir) {
    std::vector<int> pids;
    DIR *d = opendir("/proc");
    if (!d) return pids;
    while (dirent *e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        char buf[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
        // readlink adds no terminator, so n bounds the string; it is -1 for a process that has
        // ended or may not be inspected. The "/" after dir keeps /t/a from matching /t/ab.
        if (n > 0 && std::string(buf, n).rfind(dir + "/", 0) == 0) pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

void end_programs_under(const std::string &dir) {
    for (int pid : programs_under(dir)) kill(pid, SIGKILL);
    // kill() can return before the processes are gone. A zombie has no readable exe link, so it
    // already counts as ended.
    drig::wait_until([&] { return programs_under(dir).empty(); }, 10);
}

std::string entry_value(const std::string &entry, const std::string &key) {
    std::istringstream in(drig::read_file(entry));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// Two passes, because a quote inside a quoted argument is escaped twice: \\" in the file is \"
// after the first pass and " after the second. A backslash at the very end has nothing to escape
// and is kept.
std::vector<std::string> exec_argv(const std::string &exec) {
    // The value's own escapes first, then the quoting of the Exec key.
    std::string v;
    for (size_t i = 0; i < exec.size(); i++) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            char c = exec[++i];
            v += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            v += exec[i];
        }
    }
    std::vector<std::string> args;
    std::string cur;
    // any remembers that a quoted part was opened, so "" yields an empty argument while a run of
    // spaces yields none.
    bool quoted = false, any = false;
    for (size_t i = 0; i < v.size(); i++) {
        char c = v[i];
        if (quoted) {
            if (c == '\\' && i + 1 < v.size()) {
                cur += v[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any || !cur.empty()) args.push_back(cur);
            cur.clear();
            any = false;
        } else if (c == '%' && i + 1 < v.size() && v[i + 1] == '%') {
            cur += '%';
            i++;
        } else {
            cur += c;
        }
    }
    if (any || !cur.empty()) args.push_back(cur);
    // Inside quotes "%%" is a "%" too.
    for (std::string &a : args)
        for (size_t at = 0; (at = a.find("%%", at)) != std::string::npos; at++) a.erase(at, 1);
    return args;
}

std::string validate_entry(const std::string &entry) {
    if (!fs::exists("/usr/bin/desktop-file-validate"))
        return "desktop-file-validate is missing: scripts/setup.sh installs desktop-file-utils";
    drig::Proc p({"/usr/bin/desktop-file-validate", entry});
    int st = p.wait(30);
    // Any output counts as a failure even with status 0, so warnings are reported too.
    return st == 0 && p.log().empty() ? "" : "status " + std::to_string(st) + ": " + p.log();
}

// why is written only on failure, so the caller should start with it empty. A broken entry also
// discards the parts read before it.
std::vector<IcnsPart> read_icns(const std::string &path, std::string *why) {
    std::string d = drig::read_file(path);
    std::vector<IcnsPart> parts;
    if (d.size() < 8 || d.compare(0, 4, "icns") != 0) {
        *why = "no icns header";
        return parts;
    }
    if (be32(d, 4) != d.size()) {
        *why = "the length field says " + std::to_string(be32(d, 4)) + ", the file has " +
               std::to_string(d.size());
        return parts;
    }
    for (size_t at = 8; at < d.size();) {
        if (at + 8 > d.size()) {
            *why = "a cut entry header";
            return {};
        }
        uint32_t len = be32(d, at + 4);
        // len includes the entry's own 8-byte header: with at 8 and len 24 the image data is 16
        // bytes and the next entry starts at 32. A len below 8 would make the data size negative,
        // and 0 would never move the loop on.
        if (len < 8 || at + len > d.size()) {
            *why = "an entry's length runs past the file";
            return {};
        }
        QImage img = QImage::fromData((const uchar *)d.data() + at + 8, (int)len - 8, "PNG");
        parts.push_back({d.substr(at, 4), img});
        at += len;
    }
    return parts;
}

std::string bundle() {
    return std::string(SHRIG_NATIVE_DIR) + "/Tarvel.app";
}

std::string bundle_display() {
    return bundle() + "/Contents/MacOS/tarvel_display";
}

std::string shell_program() {
    return std::string(SHRIG_NATIVE_DIR) + "/shell/tarvel_shell";
}

std::string launch_stub() {
    return std::string(SHRIG_NATIVE_DIR) + "/shell/tarvel_launch";
}

std::string bundle_copy(const std::string &dir, const std::string &launch_script) {
    std::string app = dir + "/Tarvel.app";
    fs::remove_all(app);
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources/bin");
    for (const char *f : {"MacOS/tarvel_launch", "MacOS/tarvel_display", "Resources/bin/tarvel_shell",
                          "Resources/bin/tarvel_prefs", "Info.plist"})
        fs::copy_file(bundle() + "/Contents/" + f, app + "/Contents/" + f);
    drig::write_file(app + "/Contents/Resources/tarvel-launch.sh", launch_script);
    return app;
}

} // namespace shrig
