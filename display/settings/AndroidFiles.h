// The guest's Android folder (its /sdcard) on the Mac, found from the
// guest's temporary folder (data/local/tmp under the guest root).
#pragma once
#include <QString>

// The folder, empty when tmp is empty or there is none.
QString android_files_dir(const QString &tmp);
// Opens it in the file manager, or beeps.
void open_android_files(const QString &tmp);
