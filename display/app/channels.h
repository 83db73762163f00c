// The two output channels: the commands FIFO that the guest agent reads, and
// the input pipe of the touch and key injector. One line, one write, no
// reply; these are their only writers.
#pragma once
#include <QString>

// Appends "\n" and writes the line with one write when fd is 0 or more. A
// failed write drops the line and is logged at most once a second (every
// time with --verbose).
void send_line(int fd, const QString &line);
// An input-pipe line: held while a task is brought to the front.
void send_input(const QString &line);
void flush_held();
// Asks Android to bring a task to the front.
void front_task(int task);
// Holds input-pipe lines until the given media time, then flushes them.
void hold_input_until(double when);

extern bool g_task_input;   // set once a layer record carries a task tag
extern int g_front_task;    // task of the last front line sent
extern double g_front_at;   // when it was sent
extern int g_android_front; // the task Android reports in front
extern double g_hold_until; // held lines wait until this media time
bool input_held();
