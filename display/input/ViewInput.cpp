#include "display/windows/ViewInput.h"

#include "display/windows/GuestView.h"

#include <QTimer>

ViewInput::ViewInput(GuestView &view, GuestSender &sender, const ImeState &ime)
    : view_(view), sender_(sender), ime_(ime) {}

ViewInput::~ViewInput() {
    stopWheelTimer();
}

void ViewInput::detach() {
    stopWheelTimer();
}
