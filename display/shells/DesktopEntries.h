// The shells' registration with the desktop, standing in for Launch
// Services: a freedesktop entry "<bundle id>.desktop" in
// $XDG_DATA_HOME/applications whose Exec line runs the shell's executable,
// and its icon as PNGs of the hicolor theme under $XDG_DATA_HOME/icons, taken
// from the bundle's app.icns. Shells of the hidden folder are not shown in
// menus (NoDisplay) but still found by docks and search.
#pragma once
#include <QString>

namespace DesktopEntries {
// $XDG_DATA_HOME, else ~/.local/share.
QString data_home();
// The entry's path for a bundle identifier.
QString entry_path(const QString &bundle_id);
// Writes (or rewrites) the entry and icons of a bundle.
void register_bundle(const QString &bundle, bool hidden);
// Whether the bundle's entry is there and names this bundle.
bool registered(const QString &bundle);
// Removes the bundle's entry and icons, unless the entry names another
// bundle (a shell rebuilt under a new name keeps its fresh entry).
void unregister_bundle(const QString &bundle);
// Removes the entries (and icons) of shells whose bundle is no longer
// there, or is no longer the shell that the entry was written for.
void drop_lost();
// The Exec value that runs a program without arguments, quoted and escaped
// as the desktop entry rules ask (through env when its path holds a "%").
QString exec_value(const QString &program);
// A string value escaped as the rules ask (backslash, line breaks, tabs).
QString escaped(const QString &s);
} // namespace DesktopEntries
