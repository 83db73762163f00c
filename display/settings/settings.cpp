#include "display/settings/settings.h"

#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/settings/SettingsController.h"
#include "display/settings/SettingsPageTable.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

void tarvel_settings_start(const QString &tmp, std::function<void()> show_launcher,
                           std::function<void()> hide_launcher, std::function<QString()> badge) {
    if (g_settings) return;
    g_settings =
        new SettingsController(tmp, std::move(show_launcher), std::move(hide_launcher), std::move(badge));
    g_settings->start();
}

void tarvel_settings_show() {
    if (g_settings) g_settings->show();
}

double tarvel_settings_idle_pause(double given) {
    D().registerDefaults(tarvel_registered_defaults());
    QJsonValue v = D().value(PrefKey::TarvelWhenClosed);
    if (!v.isString() || v.toString() != "pause") return 0;
    return given > 0 ? given : 30;
}

bool tarvel_settings_png(int page, const QString &path) {
    return g_settings && g_settings->picture(page, path);
}

QString tarvel_android_files_dir() {
    if (!g_settings || g_settings->tmp().isEmpty()) return QString();
    // data/local/tmp is three folders below the guest root.
    QString dir = QDir::cleanPath(g_settings->tmp() + "/../../../storage/emulated/0");
    return QFileInfo(dir).isDir() ? dir : QString();
}

void tarvel_open_android_files() {
    QString dir = tarvel_android_files_dir();
    if (dir.isEmpty()) {
        QApplication::beep();
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

void settings_refresh_camera() {
    if (g_settings && g_settings->windowShown() && g_settings->page() == kPageDevices)
        g_settings->buildPage();
}

void settings_refresh_perms() {
    if (g_settings && g_settings->windowShown() && g_settings->page() == kPagePermissions)
        g_settings->buildPage();
}
