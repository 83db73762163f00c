// What the launcher window's widgets ask of the window's controller
// (LauncherUI): the window's keys, activation and drags, the layout after a
// resize, the chips' and tiles' clicks, hovers and menus. The controller
// outlives its widgets.
#pragma once
#include <QString>

class QMenu;
class QMimeData;
class TLTile;

class TLOwner {
  public:
    virtual ~TLOwner() = default;
    virtual bool headless() const = 0;
    virtual void hide() = 0;
    virtual void tileEntered(TLTile *tile) = 0;
    virtual void tileExited(TLTile *tile) = 0;
    virtual void tileClicked(const QString &pkg) = 0;
    virtual QMenu *menuFor(const QString &pkg) = 0;
    virtual void chipClicked(int which) = 0;
    virtual void focusSearch() = 0;
    virtual void escape() = 0;
    virtual void layoutAll() = 0;
    virtual void windowDidBecomeKey() = 0;
    virtual void installPanel() = 0;
    virtual bool draggingEntered(const QMimeData *data) = 0;
    virtual bool draggingUpdated(const QMimeData *data) = 0;
    virtual void draggingExited() = 0;
    virtual bool performDragOperation(const QMimeData *data) = 0;
};
