// "Open Tarvel at login": the desktop's autostart entry of the app
// ($XDG_CONFIG_HOME/autostart/org.tarvel.app.desktop), which starts the
// app's bundle when the user logs in.
#pragma once
#include <QString>

bool login_item_enabled();
// Writes or removes the entry; false with the reason in *why.
bool login_item_set(bool on, QString *why);
QString login_item_path();
