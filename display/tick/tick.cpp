/*
 * Drives the periodic work of the display app from one timer. The constructor wires the agent
 * readers to the window manager and to the callbacks it was given; step() then runs everything in
 * a fixed order: ended drags and resizes, the agent files, the callbacks, overdue windows, and the
 * layers last. Without an agent the file readers are not made, and step() passes over them. The
 * free functions check text encoding and pick the package that clipboard settings go by.
 */
#include "display/tick/tick.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/tasks/TaskModel.h"
#include "display/tick/ClipboardBridge.h"
#include "display/tick/ImeWatch.h"
#include "display/tick/NotificationReader.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/ViewInput.h"
#include "display/windows/WindowManager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QStringDecoder>

namespace {

bool valid_utf8(const QByteArray &b) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object; storing it in a QString forces the conversion, and only then
    // does hasError() tell anything.
    QString s = d.decode(b); // the decoding happens here, not at the call
    return !d.hasError();
}

// Bad UTF-8 gives a null string, which readTasks() tests with isNull().
QString text_of(const QByteArray &b) {
    return valid_utf8(b) ? QString::fromUtf8(b) : QString();
}

} // namespace

Tick::Tick(TaskModel &tasks, WindowManager &windows, const GuestFiles *agent, bool headless, TickSteps steps,
           QObject *parent)
    : QObject(parent), tasks_(tasks), windows_(windows), agent_(agent), steps_(std::move(steps)) {
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Tick::step);
    if (!agent_) return;
    ime_ = std::make_unique<ImeWatch>(*agent_);
    connect(ime_.get(), &ImeWatch::changed, &windows_, &WindowManager::setIme);
    connect(ime_.get(), &ImeWatch::fieldLeft, this, &Tick::fieldLeft);
    if (!headless || qEnvironmentVariableIsSet("TARVEL_CLIPBOARD_TEST"))
        clipboard_ = std::make_unique<ClipboardBridge>(*agent_, windows_.sender(),
                                                       [&windows] { return clip_app(windows); });
    // Taken from the member, because the parameter steps was moved from in the initializer list.
    notifications_ =
        std::make_unique<NotificationReader>(*agent_, steps_.notifications_start, steps_.notification);
}

Tick::~Tick() = default;

void Tick::start() {
    // Whole milliseconds: 1000 / 120 gives 8.
    timer_.start(1000 / 120);
}

// The tasks file: each complete version into the task model, whose windows
// follow it.
void Tick::readTasks() {
    struct stat st;
    if (!agent_->stat("tarvel-tasks.txt", &st) || FileStamp::of(st) == tasksStamp_) return;
    QByteArray raw;
    bool whole = agent_->read("tarvel-tasks.txt", &raw);
    QString text = whole ? text_of(raw) : QString();
    if (text.isNull()) {
        // Told once per version of the file; a complete one later is taken.
        if (!(tasksTold_ == FileStamp::of(st)))
            dlog("tasks file: %s: left for the next one\n",
                 whole ? "not UTF-8 text" : "not readable as a file of at most 1 MiB");
        tasksTold_ = FileStamp::of(st);
        return;
    }
    // The stamp is kept only once the model accepts the text, so a version it turns down is read
    // again at the next step.
    if (tasks_.take(text)) tasksStamp_ = FileStamp::of(st);
}

// Android's text field lost focus: drop what the input method was composing.
void Tick::fieldLeft() {
    if (!qGuiApp || !QGuiApplication::inputMethod()) return;
    QGuiApplication::inputMethod()->reset();
    for (GuestWindow *w : windows_.windows())
        if (w->window()) w->window()->input().discardMarkedText();
}

void Tick::step() {
    // The end of a drag or resize is found by polling the button, not from a release event.
    for (GuestWindow *w : windows_.windows())
        if (w->dragging() && !left_button_down()) w->dragEnded();
    for (GuestWindow *w : windows_.windows())
        if (w->resizing() && !left_button_down()) w->windowDidEndLiveResize();
    if (agent_) {
        readTasks();
        // Before the clipboard, so that a changed input-method state has reached the windows when
        // present is tested below.
        ime_->step();
        GuestSender &sender = windows_.sender();
        if (clipboard_ && windows_.ime().present && sender.hasCommands()) clipboard_->step();
        // While commands cannot be sent the reader stands still; its offset stays, and the lines
        // wait in the file.
        if (sender.hasCommands()) notifications_->step();
    }
    if (steps_.click_file) steps_.click_file();
    if (steps_.launcher) steps_.launcher();
    double now = media_time();
    // Loops over a copy of the list, so showNow() may change the manager's own. A showBy() of 0
    // means no deadline.
    for (GuestWindow *w : QList<GuestWindow *>(windows_.windows()))
        if (w->showBy() != 0 && now >= w->showBy()) w->showNow("nothing drawn yet");
    if (steps_.layers) steps_.layers();
    emit stepped();
}

void Tick::sendWindowKinds(const char *reason) {
    if (!agent_) return;
    QString text = tarvel_window_kinds_text();
    // The file is replaced before the command goes out, so the guest finds the new text when told;
    // if writing fails, no command is sent.
    if (agent_->replace("tarvel-solo.txt", text.toUtf8())) {
        windows_.sender().command("solo");
        dlog("window kinds (%s): %s\n", reason, QString(text).replace("\n", "; ").toUtf8().constData());
    } else {
        dlog("window kinds: %s not written\n", agent_->path("tarvel-solo.txt").toUtf8().constData());
    }
}

// The active guest window's package comes first, then that of the focused Android field, else an
// empty string.
QString clip_app(const WindowManager &windows) {
    QWidget *active = QApplication::activeWindow();
    for (GuestWindow *w : windows.windows())
        if (w->hasWindow() && (QWidget *)w->window() == active) return w->pkg();
    if (!windows.ime().pkg.isEmpty()) return windows.ime().pkg;
    return QString();
}
