// What the app shells' tests share: a session bus of the test's own with a
// monitor on the notifications, the folders of one test's shells, the
// desktop entries and icon files read as a desktop would, and the programs
// of the bundle.
#pragma once
#include "drig.h"

#include <QImage>

#include <memory>
#include <string>
#include <vector>

namespace shrig {

// dbus-daemon on a socket of the test's own.
class Bus {
  public:
    explicit Bus(const std::string &dir);
    ~Bus();
    // DBUS_SESSION_BUS_ADDRESS for the programs of the test.
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
    // Posts a notification as another program would: the suffix after the
    // prefix, and the user info in GVariant text ("{'package': <'com.a'>}").
    void post(const std::string &suffix, const std::string &info) const;
    // What dbus-monitor has seen of the notifications so far.
    std::string seen() const;
    bool wait_seen(const std::string &text, double timeout_s = 20) const;
    int count(const std::string &text) const;

  private:
    std::string address_, monitor_file_;
    std::unique_ptr<drig::Proc> daemon_, monitor_;
};

// The user info of a shell's notification.
std::string shell_info(const std::string &pkg, const std::string &host = "", int pid = 1);
// A notification's name and its package as dbus-monitor prints them, in
// order ("string \"org.tarvel.shell.open\"" ... "string \"com.a\"").
bool saw_note(const std::string &monitor, const std::string &suffix, const std::string &pkg);
int count_note(const std::string &monitor, const std::string &suffix, const std::string &pkg);
// The texts of those notifications, each as dbus-monitor printed it.
std::vector<std::string> notes(const std::string &monitor, const std::string &suffix, const std::string &pkg);
// The string value of a key in a notification's text.
std::string note_value(const std::string &note, const std::string &key);

// The folders of one test's shells and settings, and the environment that
// names them.
struct Places {
    explicit Places(const std::string &dir);
    std::string dir, config, data, launchpad, hidden;
    std::vector<std::string> env() const;
};

// The processes whose executable lies under a folder, and their end (the
// display app starts shells in sessions of their own).
std::vector<int> programs_under(const std::string &dir);
void end_programs_under(const std::string &dir);

// A key's value in a desktop entry (the raw text after "="; empty when absent).
std::string entry_value(const std::string &entry, const std::string &key);
// The arguments of an Exec value, unescaped and split as a desktop does.
std::vector<std::string> exec_argv(const std::string &exec);
// desktop-file-validate's verdict: empty when the entry passes.
std::string validate_entry(const std::string &entry);

// The entries of an icns file, checked against its length fields; why says
// what is wrong when it is not whole.
struct IcnsPart {
    std::string type;
    QImage image;
};
std::vector<IcnsPart> read_icns(const std::string &path, std::string *why);

// The build's bundle, its executables and the shell program.
std::string bundle();
std::string bundle_display();
std::string shell_program();
std::string launch_stub();
// A copy of the build's bundle in dir, with this launch script.
std::string bundle_copy(const std::string &dir, const std::string &launch_script);

} // namespace shrig
