// The display app's heartbeat, every 1/120 s on the main thread: the tasks
// file into the task model, the input-method state, the clipboard
// both ways and Android's notifications from the guest agent files, the test
// click file, windows that waited too long for a picture, and the layer step.
#pragma once
#include <QByteArray>
#include <QString>

#include <functional>

class GuestFiles;
class GuestSender;
class TaskModel;
class WindowManager;

// The steps of the capabilities above the tick, handed down by start-up:
// notifications set up once their file has news, and each complete line of
// it; the test click file; the launcher; the layer step, last.
struct TickSteps {
    std::function<void()> notifications_start;
    std::function<void(const QByteArray &line)> notification;
    std::function<void()> click_file, launcher, layers;
};
// Start-up, before the first tick.
void tick_steps(TickSteps steps);
// Start-up, before the first tick: the agent files of the tasks file's guest
// root (null: none, and the tick reads no agent file), the guest channels'
// sender (which outlives the tick) and whether the app is headless (no
// clipboard then, but for its test).
void tick_agent(const GuestFiles *agent, GuestSender &sender, bool headless);
void tick(TaskModel &tasks, WindowManager &windows);
// Writes the window-kinds file and sends "solo".
void window_kinds_send(const char *reason);
// The package whose rich-text setting applies to the clipboard.
QString clip_app(const WindowManager &windows);
// The UTF-8 text of base64; null for an empty text, bad base64 or bad UTF-8.
QString unb64(const QByteArray &b64);
