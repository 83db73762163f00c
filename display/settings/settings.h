// The settings of the display app: the settings window, the status item and
// its menu, the global shortcut, the Dock policy, quitting when every window
// is closed, the warm-up's progress and the automatic restart. Started once
// in window mode, not in headless runs; main thread only.
#pragma once
#include <QString>

#include <functional>

// tmp: the guest's temporary folder (data/local/tmp under the guest root),
// empty when not known. The callbacks show and hide the launcher window and
// tell the Dock badge's text (Android's notifications on screen).
void tarvel_settings_start(const QString &tmp, std::function<void()> show_launcher,
                           std::function<void()> hide_launcher, std::function<QString()> badge);
void tarvel_settings_show();
// Seconds of idle before the guest is paused: 0 unless TarvelWhenClosed is
// "pause"; then given when above 0, else 30.
double tarvel_settings_idle_pause(double given);
// Renders a settings page into a PNG file, and the sidebar into the file
// of the same name with "-sidebar.png" for its extension; false before the
// settings are started.
bool tarvel_settings_png(int page, const QString &path);
// The guest's Android folder (its /sdcard), empty when there is none.
QString tarvel_android_files_dir();
// Opens it in the file manager, or beeps.
void tarvel_open_android_files();
// Rebuild the Input & Devices page, or the permissions page, when shown.
void settings_refresh_camera();
void settings_refresh_perms();
// Some window of the app with a title bar is shown or minimized.
bool any_window_open();
