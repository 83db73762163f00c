/*
 * Builds a window of fixed size with the icon, title, spinner and status line in one column,
 * centred by equal stretches above and below. The spinner is started at construction; showFailure
 * stops it and reuses the status line for the failure text. Closing is told by a signal before the
 * close is accepted, so the receiver hears of it while the window still exists.
 */
#include "display/shells/WaitingView.h"

#include "display/guest/PlainText.h"
#include "display/launcher/Spinner.h"
#include "display/look/palette.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace {

// Works on a copy of the label's palette, so that its other colours stay as they were.
void set_text_colour(QLabel *l, const QColor &c) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, c);
    l->setPalette(p);
}

} // namespace

WaitingView::WaitingView(const QString &label, const QPixmap &icon, const QString &status,
                         const QRect &geometry) {
    setGeometry(geometry);
    // Titled, closable and miniaturizable only: not resized, nor zoomed.
    setFixedSize(geometry.size());
    // CustomizeWindowHint drops the default title bar hints, which leaves the title and the
    // buttons named here.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setWindowTitle(label);
    QPalette bg = palette();
    bg.setColor(QPalette::Window, sys_color(SysColor::WindowBackground));
    setPalette(bg);
    setAutoFillBackground(true);
    // The identifier that Android's task windows carry: the app counts this
    // one among them.
    setObjectName("tarvel-task-window");
    setWindowRole("tarvel-task");

    auto *iconView = new QLabel;
    iconView->setFixedSize(96, 96);
    iconView->setAlignment(Qt::AlignCenter);
    // Fitted with its proportions kept: an icon of 200 by 100 becomes 96 by 48, centred in the
    // square.
    iconView->setPixmap(icon.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    auto *title = plain_label(new QLabel(label));
    title->setFont(look_font(17, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    set_text_colour(title, sys_color(SysColor::Label));

    spinner_ = new Spinner;
    spinner_->setFixedSize(16, 16);
    spinner_->start();

    status_ = plain_label(new QLabel(status));
    status_->setFont(look_font(12));
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    set_text_colour(status_, sys_color(SysColor::SecondaryLabel));

    auto *stack = new QVBoxLayout(this);
    stack->setSpacing(0);
    stack->addStretch(1);
    stack->addWidget(iconView, 0, Qt::AlignHCenter);
    stack->addSpacing(12);
    stack->addWidget(title, 0, Qt::AlignHCenter);
    stack->addSpacing(20);
    stack->addWidget(spinner_, 0, Qt::AlignHCenter);
    stack->addSpacing(12);
    stack->addWidget(status_, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    wrapStatus();
}

void WaitingView::showFailure(const QString &text) {
    spinner_->stop();
    status_->setText(text);
    set_text_colour(status_, sys_color(SysColor::Label));
}

bool WaitingView::spinning() const {
    return spinner_->spinning();
}

void WaitingView::wrapStatus() {
    // Word wrap breaks the text at this width. A window 400 wide gives 352, which leaves 24 on
    // each side; one 200 wide gives 160, not 152.
    status_->setFixedWidth(std::max(width() - 48, 160));
}

void WaitingView::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    wrapStatus();
}

void WaitingView::closeEvent(QCloseEvent *e) {
    emit closing();
    // Accepting only hides the window, as WA_DeleteOnClose is not set here; deleting it is left to
    // the owner.
    e->accept();
}
