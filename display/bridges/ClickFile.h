// The test click file (--click-file): scripted clicks, swipes, scrolls and
// window actions, one command a line ("click <pkg> x y", "swipe <pkg> x1 y1
// x2 y2", "scroll <pkg> x y trackpad|wheel amount [ms]", "fullscreen",
// "zoom", "mode <pkg> <mode>", "resetsize", "goback"). Each version of the
// file runs once: it is deleted before its lines run. Main thread only.
#pragma once
#include "display/windows/GuestView.h"

#include <QString>
#include <QStringList>

#include <vector>

class GuestWindow;
class WindowManager;

class ClickFile {
  public:
    ClickFile(const QString &path, const WindowManager &windows) : path_(path), windows_(windows) {}
    // Called on every tick: reads the file at most every 0.1 s.
    void poll();
    // Runs one line.
    void run(const QString &line);

    // The events of a scroll line as a trackpad or a wheel gives them, in
    // order, each with its time after the line (seconds); at is the point
    // in the view.
    struct Scroll {
        double at;
        ScrollInput input;
    };
    static std::vector<Scroll> scrollEvents(bool trackpad, double amount, double ms, QPointF at);

  private:
    GuestWindow *windowOf(const QString &pkg) const;
    void click(const QStringList &f);
    void swipe(const QStringList &f);
    void scroll(const QStringList &f);

    QString path_;
    const WindowManager &windows_;
    double last_ = -1;
};

// The click file of --click-file, polled by the tick (nothing when path is
// empty); the first call's path is the one polled.
void click_file(const QString &path, const WindowManager &windows);
