/*
 * Lays out a window of fixed size, a sidebar list on the left and a scroll area on the right, and
 * swaps the page shown in it. A pick in the sidebar goes out as pageSelected; the receiver builds
 * the page and hands it back through setContent. selectPage moves the mark without that signal,
 * guarded by selecting_.
 */
#include "display/settings/SettingsWindow.h"

#include "common/prefs/prefs.h"
#include "display/settings/SettingsCard.h"
#include "display/settings/SettingsPageTable.h"
#include "display/settings/SidebarDelegate.h"

#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringListModel>

SettingsWindow::SettingsWindow(QWidget *parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(TL("Tarvel Settings"));
    setFixedSize(760, 540);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setObjectName("TarvelSettings");

    side_ = new QWidget(this);
    side_->setGeometry(0, 0, 220, 540);
    side_->setObjectName("sidebar");
    // The sidebar a shade apart from the page; it paints itself, so that its
    // picture alone shows it too.
    side_->setAutoFillBackground(true);
    QPalette sp = side_->palette();
    QColor window = sp.color(QPalette::Window);
    // A dark window colour is made lighter and a light one darker, so the sidebar stands out in
    // both looks.
    sp.setColor(QPalette::Window, settings_dark() ? window.lighter(115) : window.darker(104));
    side_->setPalette(sp);
    list_ = new QListView(side_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setItemDelegate(new SidebarDelegate(list_));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No style sheets: they would restyle every widget of the pages.
    list_->setGeometry(10, 52, 200, 488);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    QStringList titles;
    for (const SettingsPageEntry &p : settings_pages()) titles << TL(p.title);
    list_->setModel(new QStringListModel(titles, list_));
    // Connected after setModel, because setModel gives the list a new selection model.
    // currentChanged also covers moves by the arrow keys.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &now) {
                if (!selecting_ && now.isValid()) emit pageSelected(now.row());
            });

    scroll_ = new QScrollArea(this);
    scroll_->setGeometry(220, 0, 540, 540);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The page keeps its own size, so it must be sized before it is handed in.
    scroll_->setWidgetResizable(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
}

void SettingsWindow::selectPage(int page) {
    // setCurrentIndex emits currentChanged before it returns, so the flag need only be up during
    // this call.
    selecting_ = true;
    list_->setCurrentIndex(list_->model()->index(page, 0));
    selecting_ = false;
}

void SettingsWindow::setContent(QWidget *page) {
    // The old page is taken out first because setWidget would delete it at once. The change may
    // come from a click on that very page, and deleteLater lets its handler finish.
    QWidget *old = scroll_->takeWidget();
    scroll_->setWidget(page);
    // Must follow setWidget, which turns the background filling on.
    page->setAutoFillBackground(false);
    page->show();
    if (old) old->deleteLater();
}

QWidget *SettingsWindow::content() const {
    return scroll_->widget();
}

QWidget *SettingsWindow::sidebar() const {
    return side_;
}

QPoint SettingsWindow::scrollPosition() const {
    return QPoint(scroll_->horizontalScrollBar()->value(), scroll_->verticalScrollBar()->value());
}

// Scroll bars clamp to their range, so a position is restored only after the page is in place.
void SettingsWindow::setScrollPosition(const QPoint &p) {
    scroll_->horizontalScrollBar()->setValue(p.x());
    scroll_->verticalScrollBar()->setValue(p.y());
}

void SettingsWindow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    QColor window = palette().color(QPalette::Window);
    // The scroll area fills no background of its own, so this colour and the hairline at its left
    // edge show through.
    p.fillRect(rect(), window);
    // A hairline between the sidebar and the page.
    p.fillRect(QRect(220, 0, 1, height()), settings_color(SettingsColor::Separator));
}
