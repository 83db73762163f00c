// The device profiles Android can present ("devices/*.prop" in the app
// bundle's resources), for the "Device model" pop-up.
#pragma once
#include "display/settings/Choice.h"

// The profiles of dir, "generic" last, titled in the UI's language.
ChoiceList device_profiles(const QString &dir);
// The bundle's resources folder (Contents/Resources beside the
// executable's folder).
QString bundle_resources();
// TarvelDevice, else "xiaomi-pad7pro".
QString device_chosen();
// The running guest was started with another profile than the chosen one.
bool device_needs_restart();
