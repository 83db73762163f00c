// The application's main menu: the application menu, Edit, View, Devices
// and Window, every title in the display app's language. X11 has no menu
// bar of the screen: each window carries a bar of its own along its top,
// and every bar holds the same menus, so that showing or hiding a menu does
// so everywhere. Edit, View and Devices act on the key Android window and
// are shown only while there is one.
#pragma once
#include <functional>

class QMenu;
class QMenuBar;
class QWidget;

// Builds the menus (once; window mode, not headless).
void main_menu_build();
// A menu bar for a window, holding the main menu's menus (none before they
// are built).
QMenuBar *main_menu_bar(QWidget *window);
// The submenus that the device menus fill.
QMenu *main_menu_sound();
QMenu *main_menu_mic();
QMenu *main_menu_camera();

// What the application menu's "Settings…" opens; set by the settings side
// (until then the item does nothing, as there are no settings to show).
extern std::function<void()> g_settings_show;
// Opens the guest's Android folder (its /sdcard) in the file manager, or
// beeps when there is none.
void open_android_files();
