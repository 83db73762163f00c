// The pieces every settings page is made of: rows (a title, an optional
// explanation and one control on the right), switches, pop-ups and buttons.
// Sizes are the design's points, one pixel each.
#pragma once
#include <QStringList>

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;
class SwitchButton;

// A wrapping label of px pixels, in the label or the secondary colour.
QLabel *settings_label(const QString &text, int px, bool secondary, bool bold = false);
QWidget *settings_row(const QString &title, const QString &sub, QWidget *control);
SwitchButton *settings_toggle(bool on);
// One item per title, each carrying the identifier at the same place; the
// last item whose identifier is current is selected, else the first.
QComboBox *settings_choice(const QStringList &titles, const QStringList &ids, const QString &current);
QPushButton *settings_button(const QString &title);
// The identifier of a pop-up's selected item.
QString settings_choice_id(QComboBox *c);
