// The pages of the settings window, in sidebar order: the index used
// everywhere is the position here.
#pragma once
#include <QColor>
#include <QList>

struct SettingsPageEntry {
    const char *title;  // English; TL gives the Chinese
    const char *symbol; // the symbol's name
    QColor colour;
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
