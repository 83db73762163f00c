/*
 * Turns start at login on and off by writing or removing one autostart file. That file is the
 * whole state: login_item_enabled reads it afresh at each call, and nothing is kept in the
 * preferences.
 */
#include "display/settings/LoginItem.h"

#include "common/prefs/PrefsStore.h"
#include "common/prefs/prefs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

QString login_item_path() {
    // Beside the preferences' folder: <config dir>/autostart.
    QString config = QFileInfo(QFileInfo(D().path()).path()).path();
    return config + "/autostart/" + TARVEL_PREFS_DOMAIN + ".desktop";
}

bool login_item_enabled() {
    QFile f(login_item_path());
    if (!f.open(QIODevice::ReadOnly)) return false;
    // Desktop entries treat Hidden=true as deleted, so such a file counts as off. The leading
    // newline makes the match start at the beginning of a line.
    return !f.readAll().contains("\nHidden=true");
}

namespace {

// What the entry starts: the bundle's launch stub, else this program.
QString program() {
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    QString stub = QFileInfo(exe).path() + "/tarvel_launch";
    return QFileInfo(stub).isExecutable() ? stub : exe;
}

// A desktop entry's Exec value: the program quoted as the format asks.
QString exec_quoted(const QString &path) {
    QString q = path;
    // Two layers are escaped at once, the entry's string value and the quoted Exec argument, so
    // "$" gets two backslashes and a backslash becomes four. The backslash must go first, or the
    // ones added for the other characters would be multiplied too.
    q.replace("\\", "\\\\\\\\").replace("\"", "\\\\\"").replace("`", "\\\\`").replace("$", "\\\\$");
    // A single "%" would start a field code in Exec.
    q.replace("%", "%%");
    return "\"" + q + "\"";
}

} // namespace

bool login_item_set(bool on, QString *why) {
    QString path = login_item_path();
    if (!on) {
        // An entry that is already absent counts as success.
        if (!QFile::exists(path) || QFile::remove(path)) return true;
        *why = TL("The autostart entry could not be removed.");
        return false;
    }
    QDir().mkpath(QFileInfo(path).path());
    // The text goes to a temporary file that replaces the entry at commit, so a failed write
    // leaves the old entry whole.
    QSaveFile f(path);
    QByteArray text =
        "[Desktop Entry]\nType=Application\nName=Tarvel\nExec=" + exec_quoted(program()).toUtf8() +
        "\nX-GNOME-Autostart-enabled=true\n";
    if (f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit()) return true;
    *why = f.errorString();
    return false;
}
