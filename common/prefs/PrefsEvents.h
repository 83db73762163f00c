// The local notifications that the preference functions post, as signals of
// one process-wide object.
#pragma once
#include <QObject>
#include <QString>

inline constexpr const char *TarvelWindowKindChanged = "TarvelWindowKindChanged";
inline constexpr const char *TarvelWindowSizesReset = "TarvelWindowSizesReset";
inline constexpr const char *TarvelMouseModeChanged = "TarvelMouseModeChanged";
inline constexpr const char *TarvelUninstallRequest = "TarvelUninstallRequest";

class PrefsEvents : public QObject {
    Q_OBJECT
  public:
    // The one of the process: it goes with the preferences store, which is
    // one per process too (D()), since the setters of prefs.h, free
    // functions over that store, post on it.
    static PrefsEvents *instance();

  signals:
    void windowKindChanged();
    // pkg is null for every app.
    void windowSizesReset(const QString &pkg);
    void mouseModeChanged();
    // The settings ask for the uninstall of the whole product.
    void uninstallRequest();
};
