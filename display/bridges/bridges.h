// The bridges between the guest and the desktop: the pointer socket with its
// share, capture, pick and link lines; Android's notifications; the desk
// camera; the language watch; the test drivers. Start-up makes them once for
// the window mode, and they own what they start.
#pragma once
#include <QByteArray>

#include <memory>

class AppList;
class DeskCapture;
struct DisplayOptions;
class GuestFiles;
class LanguageWatch;
class Launcher;
class NotificationClicks;
class Notifier;
class Pause;
class PointerSocket;
class Scene;
class SessionNotes;
class WindowManager;

class Bridges {
  public:
    // apps: the run's app list, which names the apps of notifications;
    // windows: the guest windows; pause: what the notifier wakes the guest
    // with; clicks: told of a notification's click. They and the options
    // outlive the bridges. started_at: the media time of the run's start.
    Bridges(const DisplayOptions &opts, const AppList &apps, WindowManager &windows, Pause &pause,
            NotificationClicks &clicks, double started_at);
    ~Bridges();
    Bridges(const Bridges &) = delete;
    Bridges &operator=(const Bridges &) = delete;

    // Listens on the pointer socket when --tasks names the guest root;
    // agent: the agent files of that root (null for none), which outlive
    // the bridges.
    void listen(const GuestFiles *agent);
    // The rest, once the windows can be made: notifications, the language
    // watch and the desk camera (told by notes, which outlive the bridges)
    // with --tasks, and the test drivers (the launcher's pictures, when
    // there is one).
    void start(const GuestFiles *agent, const Scene &scene, Launcher *launcher, SessionNotes &notes);
    // Android's notifications and the app's own; set up once they are
    // needed.
    Notifier &notifier() { return *notifier_; }

  private:
    const DisplayOptions &opts_;
    WindowManager &windows_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<PointerSocket> socket_;
    std::unique_ptr<LanguageWatch> language_;
    std::unique_ptr<DeskCapture> desk_;
};
