/*
 * Creates the settings controller with its links to the host's devices, and reads how long the
 * guest may idle before a pause.
 */
#include "display/settings/settings.h"

#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/settings/HostDevices.h"
#include "display/settings/SettingsController.h"
#include "display/settings/SettingsPageTable.h"

SettingsController *tarvel_settings_start(HostDevices &devices, const QString &tmp,
                                          std::function<void()> show_launcher,
                                          std::function<void()> hide_launcher,
                                          std::function<QString()> badge) {
    auto *settings = new SettingsController(devices, tmp, std::move(show_launcher), std::move(hide_launcher),
                                            std::move(badge));
    // With settings as the context object the connection ends when the controller does. Both
    // connections are made before start.
    QObject::connect(&devices.changes(), &PageChanges::devices, settings,
                     [settings] { settings->refreshPage(kPageDevices); });
    QObject::connect(&devices.changes(), &PageChanges::permissions, settings,
                     [settings] { settings->refreshPage(kPagePermissions); });
    settings->start();
    return settings;
}

double tarvel_settings_idle_pause(double given) {
    // Registered before the read, so that a default can answer when nothing is stored.
    D().registerDefaults(tarvel_registered_defaults());
    QJsonValue v = D().value(PrefKey::TarvelWhenClosed);
    if (!v.isString() || v.toString() != "pause") return 0;
    // 12 gives 12; 0 and negative numbers give 30.
    return given > 0 ? given : 30;
}
