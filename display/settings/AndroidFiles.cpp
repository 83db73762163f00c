/*
 * Derives the guest's shared storage folder from its temporary folder and opens it on the desktop,
 * beeping when it does not exist.
 */
#include "display/settings/AndroidFiles.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

QString android_files_dir(const QString &tmp) {
    // An empty tmp would otherwise resolve to /storage/emulated/0 on the host itself.
    if (tmp.isEmpty()) return QString();
    // data/local/tmp is three folders below the guest root.
    QString dir = QDir::cleanPath(tmp + "/../../../storage/emulated/0");
    return QFileInfo(dir).isDir() ? dir : QString();
}

void open_android_files(const QString &tmp) {
    QString dir = android_files_dir(tmp);
    if (dir.isEmpty()) {
        QApplication::beep();
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}
