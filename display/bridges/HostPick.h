// File picks and web links asked for over the pointer socket. A pick shows
// an open panel (as a sheet on the app's window when it has one) with a
// button that lets the app use Android's own picker instead; the chosen
// files are copied into the guest and their guest paths answered on a
// duplicate of the asking connection, which is closed after the answer. A
// link opens in the desktop's browser, or is left to Android, by the links
// setting. Lines and panels on the main thread; copies and answers off it.
#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>

class GuestFiles;
class GuestWindow;
class QFileDialog;
class QWidget;
class WindowManager;

class HostPick : public QObject {
    Q_OBJECT
  public:
    // The picks of the pointer socket's lines, into the guest root of files,
    // for the windows of windows (both outlive it); offscreen: headless,
    // where no panel is shown.
    HostPick(const GuestFiles *files, const WindowManager &windows, bool offscreen,
             QObject *parent = nullptr);
    void line(int fd, const QByteArray &line);
    void closed(int fd);
    bool open(int fd) const { return picks_.contains(fd); }

    // Writes the whole text to fd (waiting up to 5 s while it is full) and
    // closes fd.
    static void answer(int fd, const QByteArray &text);

  private:
    struct Pick {
        int conn = -1; // the duplicate the answer goes on
        QPointer<QFileDialog> panel;
        bool closed = false, android = false;
    };
    void showPanel(int fd, Pick *p, QWidget *window, int most, bool keep, const QString &types,
                   const QString &pkg, bool pictures);
    void give(int conn, const QStringList &paths, bool keep);
    void answerLater(int conn, const QByteArray &text);

    const GuestFiles *files_;
    const WindowManager &windows_;
    bool offscreen_;
    QHash<int, Pick *> picks_;
    long count_ = 0;
};

// The window a pick belongs to: the visible window of the task, else the
// key guest window when it shows the package, else a visible window of the
// package; null when there is none.
QWidget *tarvel_pick_window(const WindowManager &windows, int task, const QString &pkg);

// Answers a "url" line at once on fd.
void tarvel_url_line(int fd, const QByteArray &line, bool offscreen);
