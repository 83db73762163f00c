// The app's bundle, when the program runs from one: "X.app/Contents/MacOS/"
// with the Info.plist beside that folder.
#pragma once
#include <QString>

// A string value of the bundle's Info.plist; empty without a bundle, a
// plist or that key.
QString bundle_info_string(const QString &key);
