/*
 * Creates, refreshes, finds, moves and deletes the shell bundles of Android packages. A shell is
 * recognised by the TarvelPackage value in its Info.plist and not by its file name, so bundleName
 * and findShell both go through packageOf. make compares each part with what is on disk and writes
 * only the differences; a single flag then decides whether the bundle is signed and registered
 * again. setLaunchpad prefers renaming an existing shell and falls back on remove and make.
 */
#include "display/shells/ShellBundles.h"

#include "common/apps/plist_json.h"
#include "common/apps/workspace.h"
#include "common/notify.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/shells/DesktopEntries.h"
#include "display/shells/Icns.h"
#include "display/shells/tools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// QSaveFile writes to a temporary file that commit renames into place, so after a failed write the
// old file is still whole.
bool write_atomically(const QString &path, const QByteArray &data) {
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.commit();
}

// The ok flag tells an unreadable file from an empty one, as both return an empty array.
QByteArray read_all(const QString &path, bool *ok = nullptr) {
    QFile f(path);
    bool good = f.open(QIODevice::ReadOnly);
    if (ok) *ok = good;
    return good ? f.readAll() : QByteArray();
}

void touch_now(const QString &path) {
    // A null times argument sets both access and modification time to now.
    utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, 0);
}

bool is_hidden_folder(const QString &folder) {
    return QDir::cleanPath(folder) == QDir::cleanPath(hidden_dir());
}

// A shell dropped into a folder may also be a link to one: the link goes,
// never what it points to.
void delete_bundle(const QString &bundle) {
    QFileInfo fi(bundle);
    if (fi.isSymLink())
        QFile::remove(bundle);
    else
        QDir(bundle).removeRecursively();
}

} // namespace

// The folders cleaned ("dir/" as tab completion leaves it, "a//b"), so that
// a bundle's path reads the same whether it was made or listed.
QString app_shells_dir() {
    QString d = qEnvironmentVariable("TARVEL_SHELLS_DIR");
    return QDir::cleanPath(d.isEmpty() ? QDir::homePath() + "/Applications/Tarvel 应用" : d);
}

QString hidden_dir() {
    QString d = qEnvironmentVariable("TARVEL_SHELLS_HIDDEN");
    return QDir::cleanPath(d.isEmpty() ? QDir::currentPath() + "/shells.noindex" : d);
}

QString bundle_id(const QString &pkg) {
    QString id = pkg;
    for (QChar &c : id)
        if (!c.isLetterOrNumber() && c != '-' && c != '.') c = '-';
    return QString(TARVEL_NOTE_PREFIX) + ".app.a." + id;
}

QString shell_clean_name(const QString &label, const QString &pkg) {
    QString name = label;
    // Each character is replaced one for one, so "A/B: C" becomes "A-B- C" and only an empty label
    // falls back to the package.
    for (QChar &c : name)
        if (c == '/' || c == ':' || c.isNull()) c = '-';
    return name.isEmpty() ? pkg : name;
}

ShellBundles::ShellBundles(const QString &program, const QString &icons, const QString &host)
    : program_(program), icons_(icons), host_(host) {}

// With a foreign "Notes.app" in the folder, com.example.notes gets "Notes
// (com.example.notes).app". If "Notes.app" is already its own shell, the plain name is returned
// again and make refreshes that bundle.
QString ShellBundles::bundleName(const QString &folder, const QString &pkg, const QString &label) {
    QString clean = shell_clean_name(label, pkg);
    QString plain = clean + ".app";
    // A bundle of that name that is not this package's shell (another
    // app's shell, or no shell at all) is never written over.
    if (QFileInfo::exists(folder + "/" + plain) && packageOf(folder + "/" + plain) != pkg)
        return QString("%1 (%2).app").arg(clean, pkg);
    return plain;
}

QString ShellBundles::packageOf(const QString &bundle) {
    return bundle_info(bundle).value("TarvelPackage").toString();
}

QString ShellBundles::findShell(const QString &folder, const QString &pkg) {
    QDir dir(folder);
    // The suffix is tested first, so an Info.plist is read only for names ending in ".app".
    for (const QString &name :
         dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted))
        if (QFileInfo(name).suffix() == "app" && packageOf(dir.filePath(name)) == pkg)
            return dir.filePath(name);
    return QString();
}

QJsonObject ShellBundles::plistFor(const QString &pkg, const QString &label) const {
    QJsonObject d{
        {"CFBundleIdentifier", bundle_id(pkg)},
        {"CFBundleName", label},
        {"CFBundleDisplayName", label},
        {"CFBundleExecutable", "app"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleIconFile", "app"},
        {"CFBundleShortVersionString", "1.0"},
        {"CFBundleVersion", "1"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"LSMinimumSystemVersion", "14.0"},
        {"NSHighResolutionCapable", true},
        {"TarvelPackage", pkg},
        {"TarvelShell", 1},
    };
    if (host_.endsWith(".app")) d.insert("TarvelHost", host_);
    return d;
}

// Brings plist, program and icon up to date one by one; a step that fails does not stop the later
// ones, and the path is returned either way.
QString ShellBundles::make(const QString &folder, const QString &pkg, const QString &label) const {
    QString bundle = folder + "/" + bundleName(folder, pkg, label);
    QString contents = bundle + "/Contents";
    QString exe = contents + "/MacOS/app", icns = contents + "/Resources/app.icns";
    QString source = icons_ + "/" + pkg + ".512.png";
    struct stat source_st;
    if (!guest_stat(source, &source_st)) source = icons_ + "/" + pkg + ".png";
    bool wrote = false;

    QJsonObject info = plistFor(pkg, label);
    QDir().mkpath(contents + "/MacOS");
    QDir().mkpath(contents + "/Resources");
    bool had = false;
    QJsonObject old = plist_read(contents + "/Info.plist", &had);
    // The whole dictionary is compared, so a new label or host path is enough to rewrite the
    // plist.
    if ((!had || old != info) && write_atomically(contents + "/Info.plist", plist_xml(info))) wrote = true;

    bool readable = false;
    QByteArray program = read_all(program_, &readable);
    // Without the readable test, a program file that cannot be opened would count as empty and
    // replace a working executable.
    if (readable && program != read_all(exe)) {
        // The copy is made beside the executable and renamed over it, because Linux refuses to
        // open a running program for writing. A shell that is running keeps its old file.
        QFile f(exe + ".new");
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(program) == program.size()) {
            f.close();
            // The mode is set before the rename, so the final name does not stand for a file that
            // cannot be run.
            chmod(QFile::encodeName(f.fileName()).constData(), 0755);
            if (rename(QFile::encodeName(f.fileName()).constData(), QFile::encodeName(exe).constData()) == 0)
                wrote = true;
        }
    }

    QFileInfo dst(icns);
    QByteArray png;
    // The icon is redrawn only if missing or older than its source, compared in milliseconds: 12 s
    // and 345000000 ns count as 12345. A source that does not decode leaves app.icns as it is, so
    // the next call tries again.
    if (valid_package(pkg) && guest_stat(source, &source_st) &&
        (!dst.exists() || dst.lastModified().toMSecsSinceEpoch() < (qint64)source_st.st_mtim.tv_sec * 1000 +
                                                                       source_st.st_mtim.tv_nsec / 1000000) &&
        guest_read(source, &png, 8 << 20)) {
        QImage image = QImage::fromData(png, "PNG");
        if (!image.isNull()) {
            QByteArray file = icns_file(image);
            if (!file.isEmpty() && write_atomically(icns, file)) wrote = true;
        }
    }

    // Signing has to follow the last file change, since a signature covers the contents.
    // Registration comes after the icon is written because it takes its pictures from app.icns.
    if (wrote) {
        run_quietly("/usr/bin/codesign", {"-s", "-", "-f", bundle});
        touch_now(bundle);
        DesktopEntries::register_bundle(bundle, is_hidden_folder(folder));
        dlog("shells: %s for %s\n", QFileInfo(bundle).fileName().toUtf8().constData(),
             pkg.toUtf8().constData());
    } else if (!DesktopEntries::registered(bundle)) {
        // Launch Services finds a bundle again by itself; a lost entry is
        // written again here.
        DesktopEntries::register_bundle(bundle, is_hidden_folder(folder));
    }
    return bundle;
}

void ShellBundles::remove(const QString &bundle) {
    DesktopEntries::unregister_bundle(bundle);
    delete_bundle(bundle);
}

// Switching off only moves or deletes: if the package has no shell in the Launchpad folder,
// nothing is built and the returned path may not exist.
QString ShellBundles::setLaunchpad(const QString &pkg, bool on, const QString &label) const {
    QString from = on ? hidden_dir() : app_shells_dir(), to = on ? app_shells_dir() : hidden_dir();
    QDir().mkpath(to);
    QString found = findShell(from, pkg);
    // The name of a shell found, else the label cleaned as a bundle name is,
    // so that no label leads out of the folder.
    QString dest =
        to + "/" + (found.isEmpty() ? shell_clean_name(label, pkg) + ".app" : QFileInfo(found).fileName());
    if (!found.isEmpty()) {
        bool moved = false;
        if (!QFileInfo::exists(dest)) {
            // The desktop entry names the bundle by its path, so it is dropped for the old place
            // and written anew once the rename has succeeded.
            DesktopEntries::unregister_bundle(found);
            moved = QDir().rename(found, dest);
            if (moved) {
                DesktopEntries::register_bundle(dest, !on);
                touch_now(to);
            }
        }
        // Reached when the destination name is taken or the rename failed. The found shell goes,
        // and make builds or refreshes one when switching on; its own path is returned since
        // bundleName may choose the longer name.
        if (!moved) {
            remove(found);
            if (on) dest = make(to, pkg, label);
        }
    } else if (on) {
        dest = make(to, pkg, label);
    }
    return dest;
}
