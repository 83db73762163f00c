/*
 * Builds the widgets of the settings pages. Each builder returns a new widget without a parent, so
 * the caller must put it into a layout or give it one. A row's layout takes over the control
 * handed to it. Switches and pop-ups get their first value before they are returned, so a handler
 * connected afterwards hears only later changes.
 */
#include "display/settings/builders.h"

#include "display/guest/PlainText.h"
#include "display/settings/SettingsCard.h"
#include "display/settings/SwitchButton.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

QLabel *settings_label(const QString &text, int px, bool secondary, bool bold) {
    // Names of apps and devices among its texts: never markup.
    auto *l = plain_label(new QLabel(text));
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText,
               settings_color(secondary ? SettingsColor::Secondary : SettingsColor::Label));
    l->setPalette(p);
    return l;
}

QWidget *settings_row(const QString &title, const QString &sub, QWidget *control) {
    auto *row = new QWidget;
    auto *g = new QGridLayout(row);
    bool has_sub = !sub.isEmpty();
    g->setContentsMargins(14, has_sub ? 10 : 13, 14, has_sub ? 10 : 13);
    g->setHorizontalSpacing(12);
    g->setVerticalSpacing(2);
    g->addWidget(settings_label(title, 13, false), 0, 0);
    if (has_sub) g->addWidget(settings_label(sub, 11, true), 1, 0);
    // The text column takes all spare width, which keeps the control at the right edge.
    g->setColumnStretch(0, 1);
    if (control) {
        control->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // With an explanation the control spans both text rows and is centred against the pair,
        // not the title alone.
        g->addWidget(control, 0, 1, has_sub ? 2 : 1, 1, Qt::AlignRight | Qt::AlignVCenter);
    }
    return row;
}

SwitchButton *settings_toggle(bool on) {
    auto *s = new SwitchButton;
    s->setChecked(on);
    s->setFixedSize(s->sizeHint());
    return s;
}

QComboBox *settings_choice(const QStringList &titles, const QStringList &ids, const QString &current) {
    auto *c = new QComboBox;
    int selected = 0;
    for (int i = 0; i < titles.size(); i++) {
        // A title beyond the end of ids carries an empty identifier, which settings_choice_id
        // gives back just as it does for no selection.
        c->addItem(titles[i], i < ids.size() ? ids[i] : QString());
        if (i < ids.size() && ids[i] == current) selected = i;
    }
    c->setCurrentIndex(titles.isEmpty() ? -1 : selected);
    QFont f = c->font();
    f.setPixelSize(13);
    c->setFont(f);
    c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // A long title (a device's name) is cut short here, in full in the list.
    c->setMaximumWidth(220);
    return c;
}

QPushButton *settings_button(const QString &title) {
    auto *b = new QPushButton(title);
    QFont f = b->font();
    f.setPixelSize(13);
    b->setFont(f);
    // Otherwise the return key could press this button when it stands in a dialog.
    b->setAutoDefault(false);
    return b;
}

QString settings_choice_id(QComboBox *c) {
    return c->currentIndex() < 0 ? QString() : c->currentData().toString();
}
