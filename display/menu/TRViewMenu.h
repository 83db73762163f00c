// The per-app items of the Edit, View and Devices menus: their actions and
// their validation, on the Android app of the key guest window. Every
// choice is stored through the preference functions, keyed by the app's
// package. Each item is a QAction named by its action ("mouseMode:" ...)
// whose data is its tag:
//
//   action       tag 0               tag 1            tag 2
//   mouseMode:   follow the default  "mouse"          "touch"
//   scrollMode:  follow the default  "drag"           "wheel"
//   windowKind:  follow the default  "solo"           "multi"
//   clipRich:    plain text          with formatting  plain text
#pragma once
#include <QObject>
#include <QString>

class QAction;
class WindowManager;

class TRViewMenu : public QObject {
    Q_OBJECT
  public:
    // windows: whose key guest window the items act on; it outlives this.
    explicit TRViewMenu(WindowManager &windows, QObject *parent = nullptr);
    // Runs an item's action (by its name) on the key guest window.
    void perform(QAction *item);
    // Sets an item's state, its enabled flag and (for the tag 0 items) its
    // title naming the current default.
    void validate(QAction *item) const;

    void desktop();
    void phone();
    void mode(const QString &mode);
    void resetSize();
    void clipRich(int tag);
    void mouseMode(int tag);
    void scrollMode(int tag);
    void windowKind(int tag);
    void mouseFlip();

  private:
    WindowManager &windows_;
};
