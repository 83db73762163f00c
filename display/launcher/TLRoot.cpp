/*
 * Hands resizes to the controller for layout, skipping them while it is null.
 */
#include "display/launcher/TLRoot.h"

#include "display/launcher/TLOwner.h"

TLRoot::TLRoot(TLOwner *ui, QWidget *parent) : QWidget(parent), ui_(ui) {}

void TLRoot::resizeEvent(QResizeEvent *) {
    if (ui_) ui_->layoutAll();
}
