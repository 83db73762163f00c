// Start-up of the bridges between the guest and the desktop: the pointer
// socket with its share, capture, pick and link lines; Android's
// notifications; the desk camera; the language watch; the test drivers.
#pragma once
#include <QByteArray>

class AppList;
struct DisplayOptions;
class GuestFiles;
class Launcher;
class Pause;
class Scene;
class SessionNotes;
class WindowManager;

// Listens on the pointer socket when --tasks names the guest root; agent:
// the agent files of that root, null for none; apps: the run's app list,
// windows: the guest windows; pause: what the notifier wakes the guest
// with; they and the options outlive the bridges. started_at: the media
// time of the run's start.
void bridges_listen(const DisplayOptions &opts, const GuestFiles *agent, const AppList &apps,
                    WindowManager &windows, Pause &pause, double started_at);
// The rest, once the windows can be made: notifications (naming apps by the
// run's app list, waking the guest through pause), the language watch and
// the desk camera (told by notes) with --tasks, and the test drivers (the
// launcher's pictures, when there is one). pause and notes outlive the
// bridges; started_at: the media time of the run's start.
void bridges_start(const DisplayOptions &opts, const GuestFiles *agent, const Scene &scene,
                   const AppList &apps, Launcher *launcher, WindowManager &windows, Pause &pause,
                   SessionNotes &notes, double started_at);
// A complete line of the notification file.
void bridges_notify_line(const QByteArray &line);
