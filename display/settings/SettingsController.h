// The settings' controller: it owns the settings window and its pages, the
// status item and its menu, the global shortcut, the 1 s timer, the Dock
// policy, quitting when every window is closed, the warm-up's pause and the
// automatic restart.
// One instance, made by tarvel_settings_start; main thread only.
#pragma once
#include "display/settings/HotKey.h"
#include "display/settings/SettingsPages.h"

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class HostDevices;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class SettingsWindow;

class SettingsController : public QObject, public SettingsActions {
    Q_OBJECT
  public:
    // devices: the host's devices, which outlive the controller. badge: the
    // Dock badge's text that the status item shows beside the name.
    SettingsController(HostDevices &devices, const QString &tmp, std::function<void()> show_launcher,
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

    // Rebuilds the page when it is the one shown.
    void refreshPage(int page);

    // Actions of the pages' controls.
    void setPref(const char *key, const QJsonValue &v) override;
    void setDevice(const QString &id) override;
    void setLogin(bool on) override;
    void setHotKey(const QString &id) override;
    bool hotKeyFailed() const override { return hotKey_.failed(); }
    void setWindowKindDefault(const QString &kind) override;
    void setMouseDefault(const QString &mode) override;
    void setStatusItem(bool on) override;
    void setHideDock(bool on) override;
    void addSharedFolder() override;
    void removeSharedFolder(int tag) override;
    void warmToggle() override;
    void restart() override;
    void reveal() override;
    void uninstall() override;
    void permSettings(const QString &kind) override;
    QString androidFiles() const override;
    void openAndroidFiles() override;

  private:
    void makeWindow();
    void fitPage(QWidget *content);
    void hideAtStart();
    void sharedFoldersChosen(const QStringList &chosen);
    void setAccessory(bool on);
    void test_driver();

    HostDevices &devices_;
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
    // The global shortcut that shows and hides the launcher.
    HotKey hotKey_;
};
