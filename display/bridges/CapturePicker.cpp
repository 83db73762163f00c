/*
 * Builds a dialog that lists the screens first and then the desktop's viewable windows, read once
 * at construction. Each row of the list has its entry at the same index in choices_, and filtering
 * hides rows instead of removing them to keep that match. A pick is stored and sent out with
 * picked() while the dialog stays open; rejecting it sends cancelled().
 */
#include "display/bridges/CapturePicker.h"

#include "common/prefs/prefs.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <unistd.h>

CapturePicker::CapturePicker(QWidget *parent) : QDialog(parent) {
    setWindowTitle(TL("Share with the Android app"));
    setObjectName("tarvel-capture-picker");
    auto *lay = new QVBoxLayout(this);
    label_ = new QLabel(TL("Choose a window or a screen for the Android app to see:"));
    lay->addWidget(label_);
    filter_ = new QLineEdit;
    filter_->setPlaceholderText(TL("Filter"));
    lay->addWidget(filter_);
    list_ = new QListWidget;
    list_->setMinimumSize(420, 240);
    lay->addWidget(list_);
    auto *buttons = new QDialogButtonBox;
    QPushButton *share = buttons->addButton(TL("Share"), QDialogButtonBox::AcceptRole);
    cancel_ = buttons->addButton(TL("Cancel"), QDialogButtonBox::RejectRole);
    share->setDefault(true);
    lay->addWidget(buttons);
    // Goes to take() and not to accept(), which would close the dialog after the first pick.
    connect(buttons, &QDialogButtonBox::accepted, this, &CapturePicker::take);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemActivated, this, &CapturePicker::take);
    connect(filter_, &QLineEdit::textChanged, this, &CapturePicker::filter);
    connect(filter_, &QLineEdit::returnPressed, this, &CapturePicker::take);
    // Covers the button under both of its labels, Cancel and Close, as well as the Escape key.
    connect(this, &QDialog::rejected, this, &CapturePicker::cancelled);
    fill();
}

void CapturePicker::fill() {
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); i++) {
        CaptureChoice c;
        c.kind = CaptureChoice::Display;
        c.screen = screens[i];
        // Qt's geometry is in scaled units; the ratio turns it into pixels for the label, so
        // 1280x720 at 1.5 reads 1920x1080.
        QSize px = screens[i]->geometry().size() * screens[i]->devicePixelRatio();
        choices_ << c;
        list_->addItem(
            QString("%1 %2 (%3x%4)").arg(TL("Screen")).arg(i + 1).arg(px.width()).arg(px.height()));
    }
    for (const XWindowEntry &w : x_client_windows()) {
        // The display app's own windows are not offered.
        if (!w.viewable || w.pid == getpid()) continue;
        CaptureChoice c;
        c.window = w;
        // Must go along with the addItem() below: an entry added to only one of the two would
        // shift every later pick.
        choices_ << c;
        QString name = x_window_name(w);
        list_->addItem(name.isEmpty() ? TL("(untitled)") : name);
    }
    if (list_->count() > 0) list_->setCurrentRow(0);
}

// The first row still shown becomes the current one, so Return picks it. When nothing matches, the
// current row stays where it was but is hidden, and take() then does nothing.
void CapturePicker::filter(const QString &text) {
    int first = -1;
    for (int i = 0; i < list_->count(); i++) {
        bool shown = text.isEmpty() || list_->item(i)->text().contains(text, Qt::CaseInsensitive);
        list_->item(i)->setHidden(!shown);
        if (shown && first < 0) first = i;
    }
    if (first >= 0) list_->setCurrentRow(first);
}

void CapturePicker::take() {
    QListWidgetItem *item = list_->currentItem();
    if (!item || item->isHidden()) return;
    choice_ = choices_.value(list_->row(item));
    emit picked(choice_);
}

void CapturePicker::sharing() {
    label_->setText(
        TL("The Android app sees what you chose. Choose another window or screen to show it instead:"));
    cancel_->setText(TL("Close"));
}
