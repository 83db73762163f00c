// Menu titles made from names that are not ours (a device's, an app's):
// Qt reads "&" in a menu title as a mnemonic mark, which would swallow the
// character and underline the next one.
#pragma once
#include <QString>

// name as a menu title that shows it as it is.
QString menu_title(const QString &name);
