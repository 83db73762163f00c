// Runner processes as the display app finds them in the process table. A
// runner under user-mode emulation shows the emulator as its executable; its
// own program is then the first argument of its command line.
#pragma once
#include <QByteArray>
#include <QList>

// The path of the program a process runs (seen through the emulator); empty
// when it cannot be read.
QByteArray program_path(int pid);
// The program is the runner: its base name is "tarvel_run".
bool is_runner(int pid);
// The launch spec a runner runs (its last argument), empty for another
// program.
QByteArray runner_spec(int pid);
// The process is a runner of the guest root: its working directory is
// exactly root (every runner works in its root).
bool runner_in_root(int pid, const QByteArray &root);
// Every runner whose working directory is exactly root, at most max.
QList<int> runners_of_root(const QByteArray &root, int max);
