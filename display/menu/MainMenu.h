// The application's main menu: the application menu, Edit, View, Devices
// and Window, every title in the display app's language, held by every
// window's menu bar (windows/MenuBars.h). Edit, View and Devices act on the
// key Android window and are shown only while there is one.
#pragma once
#include <QKeySequence>
#include <QList>
#include <QObject>

#include <functional>

class QAction;
class QMenu;
class QWindow;
class TRViewMenu;
class WindowManager;

// What the main menu asks of the settings above it: what "Settings…" opens
// (nothing while there are no settings to show), what "Open Android Folder"
// does, and the Devices menu's sound, microphone and camera menus (made
// when the menus are built).
struct MainMenuAsks {
    std::function<void()> settings;
    std::function<void()> android_files;
    std::function<QMenu *()> sound, mic, camera;
};

// Made once by start-up (window mode, not headless): it owns the menus and
// gives them to the bars of the windows' manager, whose key guest window
// the per-app items act on. windows outlives it.
class MainMenu : public QObject {
    Q_OBJECT
  public:
    MainMenu(WindowManager &windows, const MainMenuAsks &asks, QObject *parent = nullptr);
    ~MainMenu() override;
    MainMenu(const MainMenu &) = delete;
    MainMenu &operator=(const MainMenu &) = delete;

  private:
    QAction *viewItem(QMenu *m, const QString &title, const char *action, int tag = 0,
                      const QKeySequence &key = QKeySequence(), bool checkable = true);
    void validate(QMenu *m);
    void giveKeys(QWindow *focus);
    void updateShown();

    WindowManager &windows_;
    TRViewMenu *actions_; // the per-app items' actions and validation
    // The menus that are shown only while an Android window is key.
    QMenu *edit_, *view_, *devices_;
    // The menus this owns: the five of the bar and the Devices menu's
    // sound, microphone and camera menus.
    QList<QMenu *> owned_;
    // The application menu's and the Window menu's items with a key: the
    // Mac's menu bar answers them in every window of the app.
    QList<QAction *> keys_;
};
