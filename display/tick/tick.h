// The display app's heartbeat, every 1/120 s on the main thread: the tasks
// file into the task model, the input-method state, the clipboard
// both ways and Android's notifications from the guest agent files, the test
// click file, windows that waited too long for a picture, and the layer step.
#pragma once
#include "display/tick/FileStamp.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class ClipboardBridge;
class GuestFiles;
class ImeWatch;
class NotificationReader;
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

class Tick : public QObject {
    Q_OBJECT
  public:
    // tasks, windows and agent (the agent files of the tasks file's guest
    // root; null: none, and the tick reads no agent file) outlive the tick;
    // headless: no clipboard then, but for its test.
    Tick(TaskModel &tasks, WindowManager &windows, const GuestFiles *agent, bool headless, TickSteps steps,
         QObject *parent = nullptr);
    ~Tick() override;

    // Steps every 1/120 s from now on.
    void start();
    void step();
    // Writes the window-kinds file and sends "solo".
    void sendWindowKinds(const char *reason);

  signals:
    // After every step.
    void stepped();

  private:
    void readTasks();
    void fieldLeft();

    TaskModel &tasks_;
    WindowManager &windows_;
    const GuestFiles *agent_;
    TickSteps steps_;
    QTimer timer_;
    // The tasks file's version taken, and the last one told unreadable.
    FileStamp tasksStamp_, tasksTold_;
    std::unique_ptr<ImeWatch> ime_;
    std::unique_ptr<ClipboardBridge> clipboard_;
    std::unique_ptr<NotificationReader> notifications_;
};

// The package whose rich-text setting applies to the clipboard.
QString clip_app(const WindowManager &windows);
