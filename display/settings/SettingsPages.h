// What each settings page holds: its cards in order, every row's title and
// explanation, its control showing the stored value, and the controller
// call behind the control. Every control is named by its action (for
// instance "language:") and carries its value in the "tarvel-value"
// property.
#pragma once
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QString>

class HostDevices;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

// The views of the current page that the controller changes in place.
struct PageParts {
    QPointer<QLabel> warmTitle, warmDetail;
    QPointer<QProgressBar> warmBar;
    QPointer<QPushButton> warmButton, restartButton;
    QPointer<QWidget> restartRow, restartLine, deviceRestartRow, deviceRestartLine;
};

// What the pages' controls ask of their controller: each control's action,
// and the guest's Android folder of the Files page. Implemented by
// SettingsController.
class SettingsActions {
  public:
    virtual ~SettingsActions() = default;
    virtual void setPref(const char *key, const QJsonValue &v) = 0;
    virtual void setDevice(const QString &id) = 0;
    virtual void setLogin(bool on) = 0;
    virtual void setHotKey(const QString &id) = 0;
    // The global shortcut's last registration was refused.
    virtual bool hotKeyFailed() const = 0;
    virtual void setWindowKindDefault(const QString &kind) = 0;
    virtual void setMouseDefault(const QString &mode) = 0;
    virtual void setStatusItem(bool on) = 0;
    virtual void setHideDock(bool on) = 0;
    virtual void addSharedFolder() = 0;
    virtual void removeSharedFolder(int tag) = 0;
    virtual void warmToggle() = 0;
    virtual void restart() = 0;
    virtual void reveal() = 0;
    virtual void uninstall() = 0;
    virtual void permSettings(const QString &kind) = 0;
    // The Android folder (empty when there is none), and opening it.
    virtual QString androidFiles() const = 0;
    virtual void openAndroidFiles() = 0;
};

class SettingsPages {
  public:
    struct Head {
        QWidget *widget;
        int gap; // the space after it, -1 for the usual
    };
    struct Card {
        QWidget *card;
        QString note; // empty: none
    };
    struct Page {
        QList<Head> head; // under the title, before the cards
        QList<Card> cards;
    };

    // devices: the host's devices that the Input & Devices and the
    // permissions pages show and change.
    SettingsPages(SettingsActions *c, PageParts *parts, HostDevices &devices)
        : c_(c), parts_(parts), devices_(devices) {}
    Page build(int page);

  private:
    Page general();
    Page windows();
    Page devices();
    Page files();
    Page menuBar();
    Page warm();
    Page permissions();
    Page about();

    SettingsActions *c_;
    PageParts *parts_;
    HostDevices &devices_;
};
