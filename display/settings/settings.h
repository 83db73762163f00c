// The settings of the display app: the settings window, the status item and
// its menu, the global shortcut, the Dock policy, quitting when every window
// is closed, the warm-up's progress and the automatic restart. Started once
// in window mode, not in headless runs; main thread only.
#pragma once
#include <QString>

#include <functional>

class HostDevices;
class SettingsController;

// Starts the settings (once), and gives their controller, which lasts for
// the process. devices: the host's devices that start-up made, which
// outlive the settings. tmp: the guest's temporary folder (data/local/tmp
// under the guest root), empty when not known. The callbacks show and hide
// the launcher window and tell the Dock badge's text (Android's
// notifications on screen).
SettingsController *tarvel_settings_start(HostDevices &devices, const QString &tmp,
                                          std::function<void()> show_launcher,
                                          std::function<void()> hide_launcher,
                                          std::function<QString()> badge);
// Seconds of idle before the guest is paused: 0 unless TarvelWhenClosed is
// "pause"; then given when above 0, else 30.
double tarvel_settings_idle_pause(double given);
