// Android's notifications as desktop notifications, through the freedesktop
// notification server on the session bus: the guest agent's post and remove
// lines show and take away notifications with the app's label and icon; a
// click, a dismissal or a text reply goes back to the agent as a "notif"
// line on the commands FIFO. The display app's own "saved" notifications,
// which reveal files when clicked, go the same way. The count of Android
// notifications on screen stands for the Dock badge. Start-up makes one for
// the window mode, which reaches the server only once it is set up. Main
// thread only.
#pragma once
#include "display/app/options.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class AppList;
class GuestFiles;
class NotificationClicks;
class Pause;
class WindowManager;

class Notifier : public QObject {
    Q_OBJECT
  public:
    // apps: the run's app list, which names the apps; windows: the guest
    // windows that a click brings forward; pause: continues a paused guest
    // before a line to it; clicks: told of a click on an Android
    // notification. They and the options outlive the notifier. started_at:
    // the media time of the run's start; Android's notifications posted
    // before it are not shown.
    Notifier(const DisplayOptions &opts, const AppList &apps, WindowManager &windows, Pause &pause,
             NotificationClicks &clicks, double started_at, QObject *parent = nullptr);

    // Sets notifications up, the first time only: not headless, and only
    // when the program runs from an app bundle with an identifier. Until
    // then, and for good when they stay off, lines are left alone.
    void setup();
    // The server answered: notifications can be shown.
    bool allowed() const { return allowed_; }
    // A line of the notification file.
    void line(const QByteArray &line);
    // A notification of the display app's own; a click reveals the files.
    void postSaved(const QString &title, const QString &body, const QStringList &reveal);
    int liveCount() const { return (int)live_.size(); }
    // The badge text (the status item shows it): the live count, empty for
    // none.
    QString badge() const;

    // Shows files in the file manager, or opens the folder of the first.
    static void reveal(const QStringList &paths);

  private slots:
    void actionInvoked(uint id, const QString &action);
    void notificationClosed(uint id, uint reason);
    void notificationReplied(uint id, const QString &text);

  private:
    struct Shown {
        QString key, pkg;
        QStringList reveal;
        QString icon; // the copy of the app's icon, removed with the notification
    };
    void connectServer();
    void post(const QList<QByteArray> &f);
    void remove(const QString &key);
    void notify(const Shown &s, const QString &app, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, uint replaces = 0);
    QString iconCopy(const QString &pkg);
    void end(uint id, const char *action);
    void updateBadge();

    const DisplayOptions &opts_;
    const AppList &apps_;
    bool tried_ = false, on_ = false; // set up; and not left off
    bool allowed_ = false, replies_ = false, markup_ = false;
    double started_at_;      // media time
    double start_wall_ = -1; // the same, on the wall clock, once a notification came
    WindowManager &windows_; // whose windows a click brings forward
    Pause &pause_;
    NotificationClicks &clicks_;
    QString icons_; // the guest's icons folder (--icons), empty for none
    QSet<QString> live_;
    QHash<uint, Shown> shown_; // by the server's id
    QHash<QString, uint> ids_; // the server's id of a key
    QString last_badge_;
};
