// The Mac workspace as this host stands it in, without Qt (the shell
// program has none): application bundles kept as folders
// ("X.app/Contents/Info.plist", "X.app/Contents/MacOS/<executable>"), the
// running applications found by their executables in /proc (the programs of
// bundles are native, so /proc/PID/exe names them), and bundles opened by
// starting their executable in a session of its own.
#pragma once
#include "common/apps/plist.h"

#include <string>
#include <vector>

struct RunningBundle {
    int pid;
    std::string bundle; // the ".app" folder
    std::string id;     // its CFBundleIdentifier
};

// The bundle of an executable "<X.app>/Contents/MacOS/<name>"; empty when the
// path is not one (a replaced executable's " (deleted)" is no part of it).
std::string bundle_of_exe(const std::string &exe);
// The bundle this process runs from; empty when none.
std::string own_bundle();
// A bundle's Info.plist dictionary (empty when there is none).
PlistValue bundle_plist(const std::string &bundle);
// The path of a bundle's executable, from its CFBundleExecutable; empty
// when the plist names none.
std::string bundle_exe(const std::string &bundle);
// The path with "." and ".." removed and, when it exists, its links resolved.
std::string standard_path(const std::string &path);

// The running applications, in process id order, leaving out this process
// and processes that have ended.
std::vector<RunningBundle> running_bundle_list();

// Starts a program in a session of its own, not as this process's child
// (nobody waits for it), with the environment of this process and every
// signal at its default. error gets the reason when it cannot be started.
bool spawn_detached(const std::vector<std::string> &argv, std::string *error = nullptr);
// Opens a bundle: its executable with the arguments, as spawn_detached.
bool open_bundle(const std::string &bundle, const std::vector<std::string> &args,
                 std::string *error = nullptr);
