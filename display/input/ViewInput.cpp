/*
 * Ties the input handler to the objects it works through and stops its wheel timer on detach and
 * on destruction.
 */
#include "display/windows/ViewInput.h"

#include "display/windows/GuestView.h"

#include <QTimer>

ViewInput::ViewInput(GuestView &view, GuestSender &sender, const ImeState &ime, MacPointer &pointer,
                     FileDrops &drops)
    : view_(view), sender_(sender), ime_(ime), pointer_(pointer), drops_(drops) {}

ViewInput::~ViewInput() {
    stopWheelTimer();
}

void ViewInput::detach() {
    stopWheelTimer();
}
