/*
 * Makes shell bundles known to the Linux desktop through a .desktop entry and icons in the user's
 * data folder. register_bundle writes the icons first and then the entry, which records the
 * bundle's path under X-Tarvel-Bundle. The other functions rely on that key: registered and
 * unregister_bundle compare it in its escaped form, and drop_lost undoes the escapes to find the
 * bundle again. Entries are named by bundle identifier, so two bundles with the same one share a
 * single entry.
 */
#include "display/shells/DesktopEntries.h"

#include "common/apps/workspace.h"
#include "common/notify.h"
#include "display/shells/Icns.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// The sizes of the hicolor theme taken from the icns entries.
constexpr struct {
    const char *type;
    int pixels;
} kThemeIcons[] = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512}};

QString icon_path(const QString &bundle_id, int pixels) {
    return QString("%1/icons/hicolor/%2x%2/apps/%3.png")
        .arg(DesktopEntries::data_home())
        .arg(pixels)
        .arg(bundle_id);
}

// QSaveFile writes beside the target and replaces it on commit, so readers see the old file or the
// whole new one, and a failure leaves the old one.
bool write_atomically(const QString &path, const QByteArray &data) {
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.commit();
}

// The value of a key in an entry's text ("" when absent).
QString entry_value(const QString &path, const QString &key) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    // The first line with the key wins and its value stays escaped. Splitting at line breaks holds
    // because escaped() leaves none inside a value.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith((key + "=").toUtf8())) return QString::fromUtf8(line.mid(key.size() + 1));
    return QString();
}

// A string value as written by escaped(): its escapes undone.
QString unescaped(const QString &s) {
    QString out;
    for (qsizetype i = 0; i < s.size(); i++) {
        QChar c = s[i];
        // A lone backslash at the very end is kept as it is.
        if (c != '\\' || i + 1 == s.size()) {
            out += c;
            continue;
        }
        // The pair is taken in one step, so a doubled backslash followed by n gives a backslash
        // and an n, not a line break.
        QChar e = s[++i];
        out += e == 'n'   ? QChar('\n')
               : e == 'r' ? QChar('\r')
               : e == 't' ? QChar('\t')
               : e == 's' ? QChar(' ')
                          : e;
    }
    return out;
}

void remove_entry(const QString &bundle_id) {
    QFile::remove(DesktopEntries::entry_path(bundle_id));
    for (const auto &t : kThemeIcons) QFile::remove(icon_path(bundle_id, t.pixels));
}

} // namespace

namespace DesktopEntries {

QString data_home() {
    QString d = qEnvironmentVariable("XDG_DATA_HOME");
    return d.isEmpty() ? QDir::homePath() + "/.local/share" : d;
}

QString entry_path(const QString &bundle_id) {
    return data_home() + "/applications/" + bundle_id + ".desktop";
}

QString escaped(const QString &s) {
    QString out;
    for (QChar c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c.unicode() < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out;
}

// Traced for /a/b$c: the quoting gives "/a/b\$c", and the value's escapes then double the
// backslash to "/a/b\\$c". For /a/50%/x the result is env "/a/50%%/x".
QString exec_value(const QString &program) {
    // Inside the quotes '"', '`', '$' and '\' take a backslash; '%' is
    // doubled as a field code would otherwise start; then the value's own
    // escapes apply on top.
    QString quoted = "\"";
    for (QChar c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    // GLib's launchers look for the program named first before they undo a
    // doubled "%", and so find no such file: a path with one is run through
    // env, which they find.
    if (program.contains('%')) quoted = "env " + quoted;
    return escaped(quoted);
}

void register_bundle(const QString &bundle, bool hidden) {
    QJsonObject info = bundle_info(bundle);
    QString id = info.value("CFBundleIdentifier").toString();
    QString program = info.value("CFBundleExecutable").toString();
    // Without an identifier the entry has no file name. A program name with a slash could point
    // outside the bundle's MacOS folder.
    if (id.isEmpty() || program.isEmpty() || program.contains('/')) return;
    QString exe = bundle + "/Contents/MacOS/" + program;
    QString name = info.value("CFBundleDisplayName").toString();
    if (name.trimmed().isEmpty()) name = info.value("TarvelPackage").toString();

    bool has_icon = false;
    QFile icns(bundle + "/Contents/Resources/app.icns");
    if (icns.open(QIODevice::ReadOnly)) {
        QByteArray data = icns.readAll();
        for (const auto &t : kThemeIcons) {
            QByteArray png = icns_png(data, t.type);
            // One size written is enough for the Icon line; with none the entry goes without it.
            if (!png.isEmpty() && write_atomically(icon_path(id, t.pixels), png)) has_icon = true;
        }
    }

    QString text = "[Desktop Entry]\n"
                   "Type=Application\n"
                   "Version=1.4\n"
                   "Name=" +
                   escaped(name) +
                   "\n"
                   "Exec=" +
                   exec_value(exe) + "\n";
    if (has_icon) text += "Icon=" + id + "\n";
    text += "Terminal=false\n";
    // The shell shows no window: no busy pointer waiting for one.
    text += "StartupNotify=false\n";
    // The entry still exists for a hidden shell, but menus leave it out.
    if (hidden) text += "NoDisplay=true\n";
    text += "X-Tarvel-Package=" + escaped(info.value("TarvelPackage").toString()) + "\n";
    text += "X-Tarvel-Bundle=" + escaped(bundle) + "\n";
    write_atomically(entry_path(id), text.toUtf8());
}

bool registered(const QString &bundle) {
    QString id = bundle_info(bundle).value("CFBundleIdentifier").toString();
    return !id.isEmpty() && entry_value(entry_path(id), "X-Tarvel-Bundle") == escaped(bundle);
}

// Must run while the bundle can still be read, as the identifier comes from its own information.
void unregister_bundle(const QString &bundle) {
    QString id = bundle_info(bundle).value("CFBundleIdentifier").toString();
    if (id.isEmpty()) return;
    QString entry = entry_path(id);
    QString named = entry_value(entry, "X-Tarvel-Bundle");
    // The entry now belongs to another bundle with the same identifier, so it stays. An entry that
    // names no bundle is removed.
    if (!named.isEmpty() && named != escaped(bundle)) return;
    remove_entry(id);
}

void drop_lost() {
    const QString prefix = QString(TARVEL_NOTE_PREFIX) + ".app.a.";
    QDir dir(data_home() + "/applications");
    for (const QString &name : dir.entryList({prefix + "*.desktop"}, QDir::Files | QDir::Hidden)) {
        // sizeof counts the closing zero, so 9 - 1 cuts the 8 characters of ".desktop".
        QString id = name.chopped(int(sizeof ".desktop") - 1);
        QString bundle = unescaped(entry_value(dir.filePath(name), "X-Tarvel-Bundle"));
        // An entry without the key cannot be checked against a bundle and is left alone.
        if (bundle.isEmpty()) continue;
        // Covers a bundle that is gone as well as another one now at the same path: neither gives
        // this identifier any more.
        if (bundle_info(bundle).value("CFBundleIdentifier").toString() != id) remove_entry(id);
    }
}

} // namespace DesktopEntries
