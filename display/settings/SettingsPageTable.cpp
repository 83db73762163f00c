#include "display/settings/SettingsPageTable.h"

const QList<SettingsPageEntry> &settings_pages() {
    static const QList<SettingsPageEntry> pages = {
        {"General", "gearshape.fill", QColor(142, 142, 147)},
        {"Windows", "macwindow.on.rectangle", QColor(88, 86, 214)},
        {"Input & Devices", "keyboard.fill", QColor(52, 199, 89)},
        {"Files & Sharing", "folder.fill", QColor(48, 176, 199)},
        {"Menu Bar & Background", "menubar.rectangle", QColor(0, 122, 255)},
        {"Warm-up", "bolt.fill", QColor(255, 149, 0)},
        {"Privacy & Permissions", "hand.raised.fill", QColor(0, 122, 255)},
        {"About", "info.circle.fill", QColor(142, 142, 147)},
    };
    return pages;
}
