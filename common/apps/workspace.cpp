/*
 * Converts between Qt strings and the std::string interface of bundles.h, which does the work;
 * bundle_info goes through the plist reader instead. Paths pass through QFile's file name
 * encoding, ids and arguments through UTF-8.
 */
#include "common/apps/workspace.h"

#include "common/apps/bundles.h"
#include "common/apps/plist_json.h"

#include <QFile>

namespace {

std::string path_of(const QString &s) {
    return QFile::encodeName(s).toStdString();
}

QString qpath(const std::string &s) {
    return QFile::decodeName(QByteArray::fromStdString(s));
}

} // namespace

QString main_bundle() {
    return qpath(own_bundle());
}

QJsonObject bundle_info(const QString &bundle) {
    return plist_read(bundle + "/Contents/Info.plist");
}

QString standardized_path(const QString &path) {
    return qpath(standard_path(path_of(path)));
}

QList<RunningApp> running_bundles() {
    QList<RunningApp> out;
    for (const RunningBundle &b : running_bundle_list())
        out.append({b.pid, qpath(b.bundle), QString::fromStdString(b.id)});
    return out;
}

bool open_bundle(const QString &bundle, const QStringList &args) {
    std::vector<std::string> a;
    for (const QString &s : args) a.push_back(s.toStdString());
    // The std::string arguments select the overload from bundles.h, so this does not recurse.
    return open_bundle(path_of(bundle), a);
}
