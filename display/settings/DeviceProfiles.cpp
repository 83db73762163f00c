/*
 * Lists the device profiles found in a folder and answers which one is chosen and whether the
 * running guest differs from it. A profile's id is its file name without the suffix, and its title
 * comes from comment lines inside the file.
 */
#include "display/settings/DeviceProfiles.h"

#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

ChoiceList device_profiles(const QString &dir) {
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    // The folder is read unsorted, so this sort gives the order that the stable sort below keeps.
    std::sort(names.begin(), names.end());
    ChoiceList out;
    for (const QString &n : names) {
        if (!n.endsWith(".prop")) continue;
        // Five is the length of ".prop": "generic.prop" gives the id "generic". A file that can't
        // be opened is still listed, titled by its id.
        QString id = n.left(n.size() - 5), name, name_en;
        QFile f(dir + "/" + n);
        if (f.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
                if (line.startsWith("# name: ")) name = line.mid(8);
                if (line.startsWith("# name-en: ")) name_en = line.mid(11);
            }
        QString zh = name.isEmpty() ? id : name;
        // Outside Chinese the title falls back from the English name to the other name and then to
        // the id.
        out.append({id, tarvel_texts_chinese() ? zh : (name_en.isEmpty() ? zh : name_en)});
    }
    // Two profiles that are both not "generic" compare as equal, so they keep their name order and
    // "generic" moves to the end.
    std::stable_sort(out.begin(), out.end(),
                     [](const Choice &a, const Choice &b) { return a.id != "generic" && b.id == "generic"; });
    return out;
}

QString bundle_resources() {
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    return QDir::cleanPath(QFileInfo(exe).path() + "/../Resources");
}

QString device_chosen() {
    QJsonValue v = D().stored(PrefKey::TarvelDevice);
    return v.isString() ? v.toString() : QString("xiaomi-pad7pro");
}

bool device_needs_restart() {
    QJsonValue v = D().stored(PrefKey::TarvelDeviceRunning);
    // With no running profile recorded there is nothing to compare, so no restart is asked for.
    if (v.isUndefined()) return false;
    return !v.isString() || v.toString() != device_chosen();
}
