// The pages of the settings window, in sidebar order: the index used
// everywhere is the position here.
#pragma once
#include "display/look/palette.h"

#include <QList>

struct SettingsPageEntry {
    const char *title;  // English; TL gives the Chinese
    const char *symbol; // the symbol's name
    SysColor colour;
};
const QList<SettingsPageEntry> &settings_pages();

enum SettingsPage {
    kPageGeneral,
    kPageWindows,
    kPageDevices,
    kPageFiles,
    kPageMenuBar,
    kPageWarm,
    kPagePermissions,
    kPageAbout
};
