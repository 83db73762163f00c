/*
 * Turns result lines into status texts. friendly_result splits a line into operation, package and
 * outcome, and passes failed installs to install_failure, which looks the code up in a table of
 * fragments. A lack of space leads on to no_space_text, which asks the disk through
 * data_free_space and data_free_bytes. byte_count_text writes both free space and freed cache.
 */
#include "display/launcher/results.h"

#include "common/prefs/prefs.h"
#include "display/launcher/AppList.h"

#include <QFile>
#include <QStringList>

#include <cmath>
#include <sys/statvfs.h>

namespace {

// A row matches when the code contains one of its fragments. A null text asks for no_space_text,
// which is built at run time; a "%1" in the text is replaced by the code.
struct FailureRow {
    QStringList fragments;
    const char *text;
};

} // namespace

QString byte_count_text(qint64 bytes) {
    if (bytes < 1000) return bytes == 1 ? TL("1 byte") : TL("%1 bytes").arg(bytes);
    static const char *units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double v = (double)bytes;
    int u = -1;
    // u counts the divisions: 1500000 becomes 1500 at u = 0, then 1.5 at u = 1, giving "1.5 MB".
    // It stops at 5, the last unit.
    while (v >= 1000 && u < 5) {
        v /= 1000;
        u++;
    }
    // Whole kilobytes, one decimal of a megabyte, two of anything larger.
    int decimals = u == 0 ? 0 : u == 1 ? 1 : 2;
    double scale = std::pow(10, decimals);
    v = std::round(v * scale) / scale;
    // Rounding can reach the next unit: 999600 bytes are 999.6 KB, which rounds to 1000 and has to
    // become "1 MB".
    if (v >= 1000 && u < 5) {
        v /= 1000;
        u++;
        decimals = u == 1 ? 1 : 2;
    }
    QString n = QString::number(v, 'f', decimals);
    // Zeros are cut only after a decimal point, so "1.50" becomes "1.5" while "100" keeps its
    // zeros.
    if (n.contains('.')) {
        while (n.endsWith('0')) n.chop(1);
        if (n.endsWith('.')) n.chop(1);
    }
    return n + " " + units[u];
}

qint64 data_free_bytes(const QString &tmp) {
    struct statvfs fs;
    if (tmp.isEmpty() || statvfs(QFile::encodeName(tmp).constData(), &fs) != 0) return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // first so that the product is taken in 64 bits.
    return (qint64)fs.f_bavail * (qint64)fs.f_frsize;
}

QString data_free_space(const QString &tmp) {
    qint64 free = data_free_bytes(tmp);
    // A null string stands for unknown, which no_space_text tests for; a full disk still gives "0
    // bytes".
    return free < 0 ? QString() : byte_count_text(free);
}

QString no_space_text(const QString &tmp) {
    QString free = data_free_space(tmp);
    if (free.isNull()) return TL("Not enough space: free some disk space and try again");
    return TL("Not enough space: %1 left on the disk Tarvel's data is on. Free some space and try again")
        .arg(free);
}

QString install_failure(const QString &outcome, const QString &tmp) {
    QString code;
    bool bracketless = false;
    qsizetype open = outcome.indexOf('[');
    if (open >= 0) {
        qsizetype end = open + 1;
        // The code ends at a colon, bracket or space: "Failure [INSTALL_FAILED_OLDER_SDK: detail]"
        // gives INSTALL_FAILED_OLDER_SDK. Without a closing mark the rest of the text is taken.
        while (end < outcome.size() && outcome[end] != ':' && outcome[end] != ']' && outcome[end] != ' ')
            end++;
        code = outcome.mid(open + 1, end - open - 1);
    } else {
        code = outcome;
        bracketless = true;
    }
    if (code == "cancelled") return TL("Install stopped");
    if (code == "too-late") return TL("Too late to stop: the app was updated already");
    // The first matching row wins, so the order counts: INSTALL_PARSE_FAILED_NO_CERTIFICATES also
    // contains PARSE_FAILED, and gets the signature text only because that row comes earlier.
    static const FailureRow rows[] = {
        {{"INSUFFICIENT_STORAGE"}, nullptr},
        {{"UPDATE_INCOMPATIBLE"},
         "An app with this name is installed with a different signature: uninstall it first"},
        {{"VERSION_DOWNGRADE"}, "A newer version is installed: uninstall it first to go back"},
        {{"NO_MATCHING_ABIS", "CPU_ABI_INCOMPATIBLE"},
         "This APK has no 64-bit ARM code (only x86 or 32-bit): it cannot run on this Mac"},
        {{"OLDER_SDK"}, "This app needs a newer Android version"},
        {{"DEPRECATED_SDK_VERSION"}, "This app was made for a very old Android and cannot be installed"},
        {{"MISSING_SPLIT"},
         "This app comes in several parts: drop its .apks or .xapk, or all of its APKs at once"},
        {{"NO_CERTIFICATES", "INCONSISTENT_CERTIFICATES", "BAD_SIGNATURE", "VERIFICATION_FAILURE",
          "CERTIFICATE_ENCODING"},
         "The APK is not signed or its signature is broken: it may have been altered"},
        {{"TEST_ONLY"}, "This is a test-only build and cannot be installed"},
        {{"DUPLICATE_PERMISSION", "CONFLICTING_PROVIDER", "SHARED_USER_INCOMPATIBLE", "DUPLICATE_PACKAGE",
          "ALREADY_EXISTS"},
         "Conflicts with an installed app (%1)"},
        {{"MISSING_FEATURE", "MISSING_SHARED_LIBRARY"},
         "This app needs a system part or hardware Tarvel does not have"},
        {{"PARSE_FAILED", "INVALID_APK", "NOT_APK", "BAD_MANIFEST", "BAD_PACKAGE_NAME", "INVALID_URI"},
         "The file is damaged or not a valid APK"},
    };
    for (const FailureRow &row : rows) {
        bool hit = false;
        for (const QString &f : row.fragments) hit |= code.contains(f);
        if (!hit) continue;
        if (!row.text) return no_space_text(tmp);
        QString t = TL(row.text);
        return t.contains("%1") ? t.arg(code) : t;
    }
    // Without a bracket the code is the whole outcome, which is not shown to the user as a reason.
    if (bracketless) return TL("Could not install: Android gave no reason");
    return TL("Could not install (%1)").arg(code);
}

QString friendly_result(const QString &line, const AppList &list) {
    // Splits at the first colon and space, so later ones stay in the outcome. A line without them
    // is returned as it is.
    qsizetype colon = line.indexOf(": ");
    if (colon < 0) return line;
    QString head = line.left(colon), outcome = line.mid(colon + 2);
    bool ok = outcome.startsWith("Success");
    QStringList words = head.split(' ');
    // value(1) gives an empty string when there is no package, while words[0] always exists, as
    // split returns at least one part.
    QString name = list.label(words.value(1));
    const QString &op = words[0];
    bool two = words.size() >= 2;
    if (op == "uninstall" && two)
        return ok ? TL("Uninstalled “%1”").arg(name) : TL("Could not uninstall “%1”: %2").arg(name, outcome);
    if (op == "clear-cache" && two) {
        if (!ok) return TL("Could not clear the cache of “%1”: %2").arg(name, outcome);
        QStringList o = outcome.split(' ');
        if (o.size() < 2) return TL("Cleared the cache of “%1”").arg(name);
        // "Success 2048" reads as 2048 and is shown as "2 KB". Zero, or a word that is not a
        // number, gives the text for an empty cache.
        qint64 freed = o[1].toLongLong();
        if (freed > 0) return TL("Cleared the cache of “%1”: %2 freed").arg(name, byte_count_text(freed));
        return TL("“%1” has no cache to clear").arg(name);
    }
    if (op == "clear-data" && two)
        return ok ? TL("Cleared the data of “%1”").arg(name)
                  : TL("Could not clear the data of “%1”: %2").arg(name, outcome);
    if (op == "install") return ok ? TL("Installed") : install_failure(outcome, list.tmpDir());
    // An unknown operation, or one that lacks its package, shows the raw line.
    return line;
}
