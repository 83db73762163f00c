// The global shortcut that shows and hides the launcher from any program:
// a key grabbed on the X root window (with the NumLock and CapsLock
// variants, which X counts as other modifiers). The Mac's modifiers map as
// the guest view maps them: Command is Ctrl, Option is Alt, Control is the
// Super key. The settings' controller owns the one of the run.
#pragma once
#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>
#include <QString>

struct HotKeyEntry {
    const char *id;
    int mac_key;       // the Mac's virtual key code
    int mac_modifiers; // the Mac's modifier mask
};
// The five entries, "off" last.
const QList<HotKeyEntry> &hotkeys();
// An entry as this desktop writes its keys ("Ctrl+Alt+A"), the modifiers
// mapped as they are grabbed; "None" for "off".
QString hotkey_title(const HotKeyEntry &e);

class HotKey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
  public:
    HotKey() = default;
    ~HotKey() override;
    HotKey(const HotKey &) = delete;
    HotKey &operator=(const HotKey &) = delete;
    // Registers the entry named id in place of the one before; logs
    // "registered" or "taken by another program". "off", an unknown id or
    // no X server registers nothing and logs nothing.
    void apply(const QString &id);
    // The last registration was refused.
    bool failed() const { return failed_; }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override;

  signals:
    void pressed();

  private:
    void release();
    bool installed_ = false, failed_ = false;
    int keycode_ = 0;
    unsigned mods_ = 0;
};
