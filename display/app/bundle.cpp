#include "display/app/bundle.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

QString bundle_info_string(const QString &key) {
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    QFile plist(QFileInfo(exe).path() + "/../Info.plist");
    if (!plist.open(QIODevice::ReadOnly)) return QString();
    QXmlStreamReader xml(&plist);
    bool wanted = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("key")) {
            wanted = xml.readElementText() == key;
        } else if (wanted) {
            return xml.name() == QLatin1String("string") ? xml.readElementText() : QString();
        }
    }
    return QString();
}
