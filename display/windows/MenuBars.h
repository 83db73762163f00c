// The menu bars along the top of the app's windows. X11 has no menu bar of
// the screen: each window carries a bar of its own, and every bar holds the
// same menus (the main menu's, once they are given), so that showing or
// hiding a menu does so everywhere. The window manager owns the one set of
// menus its windows' bars hold. Main thread only.
#pragma once
#include <QList>

class QMenu;
class QMenuBar;
class QWidget;

class MenuBars {
  public:
    // The menus every bar made from now on holds, in order: given when the
    // main menu is built (and taken back, empty, when it goes).
    void hold(const QList<QMenu *> &menus) { held_ = menus; }
    // A new bar for a window, holding those menus (none before they are
    // given), its titles as high as the bar (height points), so that they
    // stand level with what else the bar holds and its line runs along its
    // whole foot.
    QMenuBar *barFor(QWidget *window, int height) const;

  private:
    QList<QMenu *> held_;
};
