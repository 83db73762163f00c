// What the guest agent reports of Android's input method: the focused
// field (0 for none) and its type, the cursor's place on the display, and
// the package the field belongs to. The tick's input-method watch reads it
// and tells the window manager; the views use it.
#pragma once
#include <QString>

struct ImeState {
    int focus = 0, type = 0;
    int cursor[3] = {0, 0, 0};
    bool present = false;
    QString pkg;
    bool operator==(const ImeState &) const = default;
};
