#include "display/shells/WaitingView.h"

#include "display/shells/Spinner.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace {

QColor secondary(const QPalette &p) {
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.5);
    return c;
}

void set_text_colour(QLabel *l, const QColor &c) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, c);
    l->setPalette(p);
}

} // namespace

WaitingView::WaitingView(const QString &label, const QPixmap &icon, const QString &status,
                         const QRect &geometry) {
    setGeometry(geometry);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setWindowTitle(label);
    // The identifier that Android's task windows carry: the app counts this
    // one among them.
    setObjectName("tarvel-task-window");
    setWindowRole("tarvel-task");

    auto *iconView = new QLabel;
    iconView->setFixedSize(96, 96);
    iconView->setAlignment(Qt::AlignCenter);
    iconView->setPixmap(icon.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    auto *title = new QLabel(label);
    QFont tf = title->font();
    tf.setPixelSize(17);
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);

    spinner_ = new Spinner;
    spinner_->setAnimating(true);

    status_ = new QLabel(status);
    QFont sf = status_->font();
    sf.setPixelSize(12);
    sf.setWeight(QFont::Normal);
    status_->setFont(sf);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    set_text_colour(status_, secondary(palette()));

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
    spinner_->setAnimating(false);
    spinner_->hide();
    status_->setText(text);
    set_text_colour(status_, palette().color(QPalette::WindowText));
}

bool WaitingView::spinning() const {
    return spinner_->isVisible() && spinner_->animating();
}

void WaitingView::wrapStatus() {
    status_->setFixedWidth(std::max(width() - 48, 160));
}

void WaitingView::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    wrapStatus();
}

void WaitingView::closeEvent(QCloseEvent *e) {
    emit closing();
    e->accept();
}
