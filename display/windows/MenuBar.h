// The menu bar along the top of a window of the app. X11 has no menu bar of
// the screen: each window carries a bar of its own, and every bar holds the
// same menus (the main menu's, once they are given), so that showing or
// hiding a menu does so everywhere. Main thread only.
#pragma once
#include <QList>

class QMenu;
class QMenuBar;
class QWidget;

// The menus every bar made from now on holds, in order: given once, when
// the main menu is built.
void menu_bars_hold(const QList<QMenu *> &menus);
// A new bar for a window, holding those menus (none before they are given),
// its titles as high as the bar (height points), so that they stand level
// with what else the bar holds and its line runs along its whole foot.
QMenuBar *menu_bar_for(QWidget *window, int height);
