// Files dropped on guest windows: each drop copied (off the main thread)
// into a folder of its own in the guest's drop folder, named for the process
// and the drop's number, and the guest agent told where they are. The
// window manager owns the one its views and the test hooks drop through
// (the app has one: the numbers name the folders); the copying is in
// display/input/drop.cpp. Main thread only.
#pragma once
#include <QList>
#include <QString>
#include <QUrl>

class GuestSender;

class FileDrops {
  public:
    FileDrops() = default;
    FileDrops(const FileDrops &) = delete;
    FileDrops &operator=(const FileDrops &) = delete;

    // apps: the app list, in the guest root that takes the files (nothing
    // is copied when empty).
    // The guest agent hears of them through sender, which outlives the drop.
    void drop(GuestSender &sender, const QString &apps, int task, int x, int y, const QList<QUrl> &urls);
    // The drops so far.
    long count() const { return count_; }

  private:
    long count_ = 0;
};
