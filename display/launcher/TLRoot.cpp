#include "display/launcher/TLRoot.h"

#include "display/launcher/LauncherUI.h"

TLRoot::TLRoot(LauncherUI *ui, QWidget *parent) : QWidget(parent), ui_(ui) {}

void TLRoot::resizeEvent(QResizeEvent *) {
    if (ui_) ui_->layoutAll();
}
