// The settings' controller: it owns the settings window and its pages, the
// status item and its menu, the 1 s timer, the Dock policy, quitting when
// every window is closed, the warm-up's pause and the automatic restart.
// One instance, made by tarvel_settings_start; main thread only.
#pragma once
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class SettingsWindow;

// The views of the current page that the controller changes in place.
struct PageParts {
    QPointer<QLabel> warmTitle, warmDetail;
    QPointer<QProgressBar> warmBar;
    QPointer<QPushButton> warmButton, restartButton;
    QPointer<QWidget> restartRow, restartLine, deviceRestartRow, deviceRestartLine;
};

class SettingsController : public QObject {
    Q_OBJECT
  public:
    // badge: the Dock badge's text that the status item shows beside the name.
    SettingsController(const QString &tmp, std::function<void()> show_launcher,
                       std::function<void()> hide_launcher, std::function<QString()> badge = {});

    void start();
    void show();
    int page() const { return page_; }
    bool windowShown() const;
    void buildPage();
    void rebuildKeepingPlace();
    bool picture(int page, const QString &path);
    const QString &tmp() const { return tmp_; }

    // The status item, the Dock policy and quitting, every second.
    void updateItem();
    void watchWindows();
    void refreshWarm();
    void toggleLauncher();
    void showLauncherFromItem();
    bool accessory() const { return accessory_; }

    // Actions of the pages' controls.
    void setPref(const char *key, const QJsonValue &v);
    void setDevice(const QString &id);
    void setLogin(bool on);
    void setHotKey(const QString &id);
    void setWindowKindDefault(const QString &kind);
    void setMouseDefault(const QString &mode);
    void setStatusItem(bool on);
    void setHideDock(bool on);
    void addSharedFolder();
    void removeSharedFolder(int tag);
    void warmToggle();
    void restart();
    void reveal();
    void uninstall();
    void permSettings(const QString &kind);

  private:
    void makeWindow();
    void fitPage(QWidget *content);
    void hideAtStart();
    void sharedFoldersChosen(const QStringList &chosen);
    void setAccessory(bool on);
    void test_driver();

    QString tmp_;
    std::function<void()> showLauncher_, hideLauncher_;
    std::function<QString()> badge_;
    QPointer<SettingsWindow> window_;
    int page_ = 0;
    PageParts parts_;
    QSystemTrayIcon *item_ = nullptr;
    QMenu *itemMenu_ = nullptr;
    QPointer<QAction> itemWarm_;
    bool windowSeen_ = false, startHidden_ = false, accessory_ = false;
    double closedSince_ = 0, idleSince_ = 0;
    bool warmPaused_ = false;
    int stoppedPid_ = 0;
    QTimer *timer_ = nullptr;
};

extern SettingsController *g_settings;
