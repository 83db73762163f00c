// The two output channels: the commands FIFO that the guest agent reads, and
// the input pipe of the touch and key injector. One line, one write, no
// reply; these are their only writers. A line is always one command: one
// that holds a control character (a line feed above all) or that is longer
// than a pipe takes in one piece is refused whole, never written in part.
#pragma once
#include <QString>
#include <QStringList>

// Appends "\n" and writes the line with one write when fd is 0 or more. A
// failed write or a refused line drops it and is logged at most once a
// second (every time with --verbose).
void send_line(int fd, const QString &line);
// The longest line that is written (without its line feed), in UTF-8 bytes.
constexpr int kLineMax = 4095;
// Text cut into pieces of at most max_bytes UTF-8 bytes each, between
// characters, for texts sent as several lines that add up (commits, typing).
QStringList text_pieces(const QString &text, int max_bytes);
// Typed text for the injector: "T " lines of the characters 32 to 126 of
// text (nothing when none are left).
void send_typed(const QString &text);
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
