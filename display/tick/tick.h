// The display app's heartbeat, every 1/120 s on the main thread: one window
// per Android task of the tasks file, the input-method state, the clipboard
// both ways and Android's notifications from the guest agent files, the test
// click file, windows that waited too long for a picture, and the layer step.
#pragma once
#include <QSet>
#include <QString>

void tick();
// Writes the window-kinds file and sends "solo".
void window_kinds_send(const char *reason);
// Inside the layer step, after a new scene: lets held input go once the
// front task's layer is on top.
void held_input_check();
// The package whose rich-text setting applies to the clipboard.
QString clip_app();
// The UTF-8 text of base64; null for an empty text, bad base64 or bad UTF-8.
QString unb64(const QByteArray &b64);

// Task ids whose windows were closed from the Mac side.
extern QSet<int> g_dismissed;
// A package whose window is raised as soon as it is made.
extern QString g_raise_pkg;

struct ImeState {
    int focus = 0, type = 0;
    int cursor[3] = {0, 0, 0};
    bool present = false;
    QString pkg;
};
extern ImeState g_ime;
