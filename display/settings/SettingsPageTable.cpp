/*
 * Holds the one list of settings pages, built on the first call and then shared by reference. Its
 * order has to match the SettingsPage enum and the case numbers in SettingsPages::build.
 */
#include "display/settings/SettingsPageTable.h"

const QList<SettingsPageEntry> &settings_pages() {
    static const QList<SettingsPageEntry> pages = {
        {"General", "gearshape.fill", SysColor::Gray},
        {"Windows", "macwindow.on.rectangle", SysColor::Indigo},
        {"Input & Devices", "keyboard.fill", SysColor::Green},
        {"Files & Sharing", "folder.fill", SysColor::Teal},
        {"Menu Bar & Background", "menubar.rectangle", SysColor::Blue},
        {"Warm-up", "bolt.fill", SysColor::Orange},
        {"Privacy & Permissions", "hand.raised.fill", SysColor::Blue},
        {"About", "info.circle.fill", SysColor::Gray},
    };
    return pages;
}
