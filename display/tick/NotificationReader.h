// The notification reader, a step of the tick: the lines that the guest
// agent appends to tarvel-notify.txt (Android's notifications), each whole
// line handed on, a bounded share of them a step so that a file of a million
// lines never holds up the windows. A file cut short is read from its start
// again; a line too long to take is skipped to its end.
#pragma once
#include <QByteArray>

#include <functional>
#include <memory>

class GuestFiles;

class NotificationReader {
  public:
    static constexpr qint64 kLineMax = 16383;
    static constexpr int kLinesPerStep = 16;

    // agent: outlives the reader. started: the file has news (each step
    // that finds some, before its lines); line: each whole line, without its
    // line feed.
    NotificationReader(const GuestFiles &agent, std::function<void()> started,
                       std::function<void(const QByteArray &line)> line);
    ~NotificationReader();
    NotificationReader(const NotificationReader &) = delete;
    NotificationReader &operator=(const NotificationReader &) = delete;

    void step();
    // Where the next step reads on.
    qint64 offset() const { return offset_; }

  private:
    const GuestFiles &agent_;
    std::function<void()> started_;
    std::function<void(const QByteArray &)> line_;
    qint64 offset_ = 0;
    bool skipping_ = false; // inside a line too long to take
    std::unique_ptr<char[]> buf_;
};
