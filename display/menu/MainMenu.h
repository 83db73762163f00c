// The application's main menu: the application menu, Edit, View, Devices
// and Window, every title in the display app's language, held by every
// window's menu bar (windows/MenuBar.h). Edit, View and Devices act on the
// key Android window and are shown only while there is one.
#pragma once
#include <functional>

class QMenu;

// What the main menu asks of the settings above it: what "Settings…" opens
// (nothing while there are no settings to show), what "Open Android Folder"
// does, and the Devices menu's sound, microphone and camera menus (made
// when the menus are built).
struct MainMenuAsks {
    std::function<void()> settings;
    std::function<void()> android_files;
    std::function<QMenu *()> sound, mic, camera;
};

// Builds the menus (once; window mode, not headless).
void main_menu_build(const MainMenuAsks &asks);
// The submenus that the device menus fill.
QMenu *main_menu_sound();
QMenu *main_menu_mic();
QMenu *main_menu_camera();
