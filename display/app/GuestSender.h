// The two output channels: the commands FIFO that the guest agent reads, and
// the input pipe of the touch and key injector. One line, one write, no
// reply; the sender is their only writer. A line is always one command: one
// that holds a control character (a line feed above all) or that is longer
// than a pipe takes in one piece is refused whole, never written in part.
#pragma once
#include <QObject>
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

// The one sender of the run: the two descriptors, the input-pipe lines held
// while a task is brought to the front, and what it knows of the front task.
// Main thread only.
class GuestSender : public QObject {
  public:
    // Start-up: the descriptors, -1 for none; open for the run.
    void setChannels(int commands, int input) {
        commands_ = commands;
        input_ = input;
    }

    bool hasCommands() const { return commands_ >= 0; }
    // A line of the commands FIFO.
    void command(const QString &line);
    // An Android key pressed and let go ("key D" and "key U" lines of the
    // commands FIFO), with its meta state.
    void key(int code, int meta);
    // An input-pipe line: held while a task is brought to the front.
    void input(const QString &line);
    // Typed text for the injector: "T " lines of the characters 32 to 126 of
    // text (nothing when none are left).
    void typed(const QString &text);
    void flushHeld();
    // Asks Android to bring a task to the front.
    void front(int task);
    // The front lines of several tasks were sent, the first one last in
    // front: input waits as after a front line.
    void frontsSent(int first);
    // Holds input-pipe lines until the given media time, then flushes them.
    void holdInputUntil(double when);
    bool inputHeld() const;
    double holdUntil() const { return holdUntil_; }
    // The task of the last front line sent (-1 for none), and when.
    int frontTask() const { return frontTask_; }
    double frontAt() const { return frontAt_; }
    // Input goes by task once a layer record carries a task tag.
    bool taskInput() const { return taskInput_; }
    void setTaskInput() { taskInput_ = true; }
    // The task Android reports in front.
    int androidFront() const { return androidFront_; }
    void setAndroidFront(int task) { androidFront_ = task; }

  private:
    int commands_ = -1, input_ = -1;
    bool taskInput_ = false;
    int frontTask_ = -1;
    double frontAt_ = 0;
    int androidFront_ = -1;
    double holdUntil_ = 0;
    QStringList held_;
};
