/*
 * Looks up one string in the Info.plist one level above the running executable's real folder.
 */
#include "display/app/bundle.h"

#include "common/apps/plist_json.h"

#include <QFileInfo>

QString bundle_info_string(const QString &key) {
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    return plist_read(QFileInfo(exe).path() + "/../Info.plist").value(key).toString();
}
