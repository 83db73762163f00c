/*
 * Resolves the app's settings from environment variables, per-app dictionaries and the domain's
 * own values. A lookup such as tarvel_scroll_mode tries the environment, then the app's entry,
 * then the stored or registered default, and reduces unknown text to one of the allowed words.
 * Per-app setters go through set_entry, which changes one dictionary entry under the domain's
 * lock. Changes of mouse mode and window kind, and a reset of sizes, are announced through
 * PrefsEvents after the store call, so that a listener can read the new state back. The same
 * settings feed the interface language, the shared folder list and the first window size.
 */
#include "common/prefs/prefs.h"

#include "common/prefs/PrefsEvents.h"
#include "common/prefs/prefs_keys.h"
#include "platform/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTranslator>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace PrefKey;

namespace {

const QString kPhone = QStringLiteral("phone"), kDesktop = QStringLiteral("desktop");

bool env_set(const char *name) {
    return getenv(name) != nullptr;
}
// An unset variable gives a null string, which also tests as empty; callers that must tell unset
// from empty ask env_set first.
QString env(const char *name) {
    return QString::fromLocal8Bit(getenv(name));
}

// A value of another type reads as null, so a wrongly typed setting is handled like an absent one.
QString str(const QJsonValue &v) {
    return v.isString() ? v.toString() : QString();
}

// Numbers count as well as booleans, so a stored 1 is true; a string is false, even "true".
bool truth(const QJsonValue &v) {
    if (v.isBool()) return v.toBool();
    if (v.isDouble()) return v.toDouble() != 0;
    return false;
}

// Reads the stored value alone, so registered defaults play no part in the per-app dictionaries.
// An absent key or a value of another type gives an empty object.
QJsonObject dict(const char *key) {
    return D().stored(key).toObject();
}

QJsonValue entry(const char *key, const QString &pkg) {
    if (pkg.isNull()) return QJsonValue(QJsonValue::Undefined);
    return dict(key).value(pkg);
}

// Sets or (with an undefined value) removes one entry of a dictionary key,
// under the domain's lock. Removing from a dictionary that does not exist
// leaves it absent.
void set_entry(const char *key, const QString &name, const QJsonValue &v) {
    D().update(key, [&](const QJsonValue &old) -> QJsonValue {
        // Handing back the old value makes update see no change and skip the write.
        if (v.isUndefined() && !old.isObject()) return old;
        // A stored value that is not an object becomes an empty one here, so an insert replaces it
        // with a proper dictionary.
        QJsonObject o = old.toObject();
        if (v.isUndefined())
            o.remove(name);
        else
            o.insert(name, v);
        return o;
    });
}

// The longest leading decimal number of s, 0 when there is none.
double lenient_double(const QString &s) {
    QByteArray b = s.trimmed().toLatin1();
    return strtod(b.constData(), nullptr);
}

// A size string splits on its blank into exactly two numbers.
bool parse_size(const QJsonValue &v, QSizeF *out) {
    if (!v.isString()) return false;
    // Empty parts are kept, so "390 844" gives two parts, while the same numbers with two blanks
    // between them give three and are refused.
    QStringList parts = v.toString().split(' ');
    if (parts.size() != 2) return false;
    *out = QSizeF(lenient_double(parts[0]), lenient_double(parts[1]));
    return true;
}

// Writes whole numbers in the form that parse_size reads: 390.6 by 844.2 becomes "391 844".
QString size_string(double w, double h) {
    return QString::asprintf("%.0f %.0f", w, h);
}

// Each orientation has its own entry: org.example.app gives "org.example.app land" or
// "org.example.app port". A null package leaves the part before the blank empty.
QString size_key(const QString &pkg, bool landscape) {
    return QString("%1 %2").arg(pkg.isNull() ? QString("") : pkg, landscape ? "land" : "port");
}

double nearest(double x) {
    return std::round(x);
}

// Null means "no choice of its own"; the callers test for it with isNull before they fall back to
// the default.
QString valid_or_null(const QJsonValue &v, const char *a, const char *b) {
    QString s = str(v);
    return s == a || s == b ? s : QString();
}

} // namespace

QJsonObject tarvel_registered_defaults() {
    // These apply to reads through value. Settings read through stored, such as
    // TarvelLauncherCache, do not see this table and count as off until something is stored.
    return QJsonObject{
        {TarvelAutoRestart, true},
        {TarvelClipRich, true},
        {TarvelHideDock, true},
        {TarvelHotKey, "optcmd-a"},
        {TarvelLinks, "mac"},
        {TarvelMouseDefault, "mouse"},
        {TarvelScrollDefault, "wheel"},
        {TarvelStatusItem, true},
        {TarvelWhenClosed, "pause"},
        {TarvelWindowKindDefault, "solo"},
        {TarvelWindowModeDefault, "desktop"},
    };
}

PrefsStore &D() {
    // The static initialiser runs once even when threads race to it, and the store is not deleted,
    // so it stays usable while other statics are destroyed at exit.
    static PrefsStore *store = [] {
        auto *s = new PrefsStore(TARVEL_PREFS_DOMAIN);
        s->registerDefaults(tarvel_registered_defaults());
        return s;
    }();
    return *store;
}

QStringList tarvel_preferred_languages() {
    auto norm = [](QString s) {
        // Drops the encoding and the modifier, then turns the underscore into a hyphen:
        // "zh_CN.UTF-8" becomes "zh-CN" and "de_DE@euro" becomes "de-DE".
        s = s.section('.', 0, 0).section('@', 0, 0);
        if (s == "C" || s == "POSIX") return QString("en");
        return s.replace('_', '-');
    };
    QStringList out;
    for (const QString &p : env("LANGUAGE").split(':', Qt::SkipEmptyParts)) out << norm(p);
    // The locale variables count only when LANGUAGE names nothing. The first one that is not empty
    // wins, so this way gives one language at most.
    if (out.isEmpty())
        for (const char *v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            QString s = env(v);
            if (s.isEmpty()) continue;
            out << norm(s);
            break;
        }
    return out;
}

bool tarvel_texts_chinese() {
    // Two first calls at once compute the same value.
    static int decided = -1;
    if (decided < 0) {
        QString v = str(D().value(TarvelLanguage));
        if (v == "en")
            decided = 0;
        else if (v == "zh")
            decided = 1;
        else {
            QStringList langs = tarvel_preferred_languages();
            // Without a stored "en" or "zh" the first preferred language decides. Any tag starting
            // with zh, such as zh-TW, counts as Chinese, and so does an empty list.
            decided = langs.isEmpty() || langs.first().startsWith("zh");
        }
    }
    return decided == 1;
}

QString TL(const char *english) {
    if (!tarvel_texts_chinese()) return QString::fromUtf8(english);
    // Every Chinese translation file that the program carries in its
    // resources, loaded once.
    static std::vector<std::unique_ptr<QTranslator>> translators;
    static std::once_flag once;
    // Other threads wait here until the list is filled; afterwards it is only read, so the loop
    // below needs no lock.
    std::call_once(once, [] {
        QDir dir(":/i18n");
        for (const QString &f : dir.entryList({"*_zh.qm"}, QDir::Files, QDir::Name)) {
            auto t = std::make_unique<QTranslator>();
            if (t->load(dir.filePath(f))) translators.push_back(std::move(t));
        }
    });
    // The files were loaded in name order, so the first one that holds the text wins. An empty
    // result means the text is not in that file, and a text found nowhere stays English.
    for (auto &t : translators) {
        QString s = t->translate("TL", english);
        if (!s.isEmpty()) return s;
    }
    return QString::fromUtf8(english);
}

QSizeF tarvel_custom_size(const QString &pkg) {
    QSizeF s;
    // 0 by 0 stands for "no custom size"; callers test the width for it. A null package looks up
    // the entry with the empty name.
    if (!parse_size(dict(TarvelCustomSizes).value(pkg.isNull() ? QString("") : pkg), &s)) return QSizeF(0, 0);
    return s;
}

QString tarvel_window_mode(const QString &pkg) {
    // Once the variable is set, any value other than "phone" means desktop, whatever is stored.
    if (env_set("TARVEL_WINDOW_MODE")) return env("TARVEL_WINDOW_MODE") == kPhone ? kPhone : kDesktop;
    QString e = str(entry(TarvelWindowModes, pkg));
    if (e == "custom") {
        QSizeF c = tarvel_custom_size(pkg);
        // The custom size's shape picks the mode: 400 by 800 is phone, 800 by 800 is desktop.
        // Without a usable size, "custom" falls through to the default below.
        if (c.width() > 0) return c.width() < c.height() ? kPhone : kDesktop;
    }
    if (e != kPhone && e != kDesktop) e = str(D().value(TarvelWindowModeDefault));
    return e == kPhone ? kPhone : kDesktop;
}

void tarvel_set_window_mode(const QString &pkg, const QString &mode) {
    if (pkg.isNull()) return;
    // A null mode removes the app's entry, so the default applies again.
    set_entry(TarvelWindowModes, pkg, mode.isNull() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(mode));
}

QSizeF tarvel_window_size_kept(const QString &pkg, bool landscape) {
    QSizeF s;
    if (parse_size(dict(TarvelWindowSizes).value(size_key(pkg, landscape)), &s)) return s;
    QSizeF c = tarvel_custom_size(pkg);
    // The custom size stands in only for the orientation it has; a square one counts as landscape.
    if (c.width() > 0 && (landscape ? c.width() >= c.height() : c.width() < c.height())) return c;
    return QSizeF(0, 0);
}

void tarvel_set_window_size_kept(const QString &pkg, bool landscape, double w, double h) {
    // Sizes under 100 in either direction are dropped, and the size stored earlier stays.
    if (pkg.isNull() || w < 100 || h < 100) return;
    set_entry(TarvelWindowSizes, size_key(pkg, landscape), size_string(w, h));
}

void tarvel_reset_window_sizes(const QString &pkg) {
    const QJsonValue gone(QJsonValue::Undefined);
    if (!pkg.isNull()) {
        // These two keys must match what size_key builds. Each call locks and writes on its own,
        // so another program may read a state between them.
        set_entry(TarvelWindowSizes, pkg + " land", gone);
        set_entry(TarvelWindowSizes, pkg + " port", gone);
        set_entry(TarvelCustomSizes, pkg, gone);
        set_entry(TarvelWindowModes, pkg, gone);
    } else {
        D().remove(TarvelWindowSizes);
        D().remove(TarvelCustomSizes);
        D().remove(TarvelWindowModes);
    }
    emit PrefsEvents::instance()->windowSizesReset(pkg);
}

bool tarvel_clip_rich_app(const QString &pkg) {
    QJsonValue v = entry(TarvelClipRichApps, pkg);
    // Only a stored false turns an app off; an absent entry or another type leaves it on. That is
    // why the setter removes the entry for true instead of storing it.
    return !(v.isBool() && !v.toBool());
}

bool tarvel_clip_rich(const QString &pkg) {
    if (env_set("TARVEL_CLIP_RICH")) return env("TARVEL_CLIP_RICH") != "0";
    // The general switch and the app's own must both be on; the environment variable above
    // overrides both, and any value but "0" means on.
    return truth(D().value(TarvelClipRich)) && tarvel_clip_rich_app(pkg);
}

void tarvel_set_clip_rich_app(const QString &pkg, bool rich) {
    if (pkg.isNull()) return;
    set_entry(TarvelClipRichApps, pkg, rich ? QJsonValue(QJsonValue::Undefined) : QJsonValue(false));
}

QStringList tarvel_shared_folders() {
    QJsonValue v = D().stored(TarvelSharedFolders);
    // A list that was never stored means Downloads, while a stored empty array means no folders at
    // all.
    if (!v.isArray()) return {QDir::homePath() + "/Downloads"};
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        if (e.isString() && !e.toString().isEmpty()) out << e.toString();
    return out;
}

QStringList tarvel_shared_names(const QStringList &paths) {
    static const char *const home_names[][2] = {{"Desktop", "桌面"},   {"Documents", "文稿"},
                                                {"Downloads", "下载"}, {"Movies", "影片"},
                                                {"Music", "音乐"},     {"Pictures", "图片"}};
    QStringList langs = tarvel_preferred_languages();
    // This follows the user's preferred languages and not the language chosen for the app's texts,
    // so the two can differ.
    bool mac_chinese = !langs.isEmpty() && langs.first().startsWith("zh");
    QString home = QDir::cleanPath(QDir::homePath());
    QStringList names;
    for (const QString &path : paths) {
        QFileInfo fi(path);
        QString name = fi.fileName();
        // Only folders directly inside the home folder are translated; a Downloads folder
        // elsewhere keeps its name.
        if (mac_chinese && QDir::cleanPath(fi.path()) == home)
            for (auto &n : home_names)
                if (name == n[0]) name = QString::fromUtf8(n[1]);
        // Tab and line break separate the fields and lines of tarvel_shared_mounts, so a name must
        // not contain them.
        name.replace('/', ':').replace('\t', ' ').replace('\n', ' ');
        // The path "/" has no file name, and neither has a path that ends in a slash; both get the
        // general name.
        if (name.isEmpty() || name == "." || name == "..") name = TL("Folder");
        QString taken = name;
        // Names have to be unique: three folders called Photos become "Photos", "Photos 2" and
        // "Photos 3".
        for (int k = 2; names.contains(taken); k++) taken = QString("%1 %2").arg(name).arg(k);
        names << taken;
    }
    return names;
}

QString tarvel_shared_mounts() {
    QStringList folders = tarvel_shared_folders();
    // Names are computed for the whole list before any folder is left out, so the indexes match
    // and a folder keeps the name tarvel_shared_names gives it. A left-out folder still uses up
    // one of the eight places.
    QStringList names = tarvel_shared_names(folders);
    QString out;
    // A path with a line break would add a line of its own: such a folder
    // is left out.
    for (int i = 0; i < folders.size() && i < 8; i++)
        if (!folders[i].contains('\n') && !folders[i].contains('\r'))
            out += names[i] + "\t" + folders[i] + "\n";
    return out;
}

bool tarvel_links_on_mac() {
    QString e = env("TARVEL_LINKS");
    // An empty variable counts as unset here, unlike the checks that go through env_set.
    if (!e.isEmpty()) return e != "android";
    D().registerDefaults(tarvel_registered_defaults());
    return str(D().value(TarvelLinks)) != "android";
}

QString tarvel_mouse_mode_app(const QString &pkg) {
    return valid_or_null(entry(TarvelMouseModes, pkg), "mouse", "touch");
}

// Looks at the general default alone; neither the environment nor an app's own choice changes the
// answer.
bool tarvel_mouse_default_touch() {
    return str(D().value(TarvelMouseDefault)) == "touch";
}

QString tarvel_mouse_mode(const QString &pkg) {
    QString chosen;
    // The order is TARVEL_MOUSE_MODE, then a positive number in TARVEL_TOUCH_MOUSE, then the app's
    // choice, then the default. TARVEL_TOUCH_MOUSE=0 does not force the mouse; it passes on to the
    // stored choice.
    if (env_set("TARVEL_MOUSE_MODE"))
        chosen = env("TARVEL_MOUSE_MODE");
    else if (env_set("TARVEL_TOUCH_MOUSE") && atof(getenv("TARVEL_TOUCH_MOUSE")) > 0)
        chosen = "touch";
    else {
        chosen = tarvel_mouse_mode_app(pkg);
        if (chosen.isNull()) chosen = str(D().value(TarvelMouseDefault));
    }
    return chosen == "touch" ? "touch" : "mouse";
}

void tarvel_set_mouse_mode_app(const QString &pkg, const QString &mode) {
    if (pkg.isNull()) return;
    // Null or an unknown word removes the app's entry and so returns it to the default. The signal
    // goes out even if nothing changed.
    bool valid = mode == "mouse" || mode == "touch";
    set_entry(TarvelMouseModes, pkg, valid ? QJsonValue(mode) : QJsonValue(QJsonValue::Undefined));
    emit PrefsEvents::instance()->mouseModeChanged();
}

QString tarvel_scroll_mode_app(const QString &pkg) {
    return valid_or_null(entry(TarvelScrollModes, pkg), "wheel", "drag");
}

QString tarvel_scroll_default() {
    return str(D().value(TarvelScrollDefault)) == "drag" ? "drag" : "wheel";
}

QString tarvel_scroll_mode(const QString &pkg) {
    // An unknown word in the variable means drag, whereas an unknown stored word ends up as wheel.
    if (env_set("TARVEL_SCROLL_MODE")) return env("TARVEL_SCROLL_MODE") == "wheel" ? "wheel" : "drag";
    QString app = tarvel_scroll_mode_app(pkg);
    return app.isNull() ? tarvel_scroll_default() : app;
}

// PrefsEvents has no signal for the scroll mode, so a change shows at the next read.
void tarvel_set_scroll_mode_app(const QString &pkg, const QString &mode) {
    if (pkg.isNull()) return;
    bool valid = mode == "wheel" || mode == "drag";
    set_entry(TarvelScrollModes, pkg, valid ? QJsonValue(mode) : QJsonValue(QJsonValue::Undefined));
}

QString tarvel_window_kind_app(const QString &pkg) {
    return valid_or_null(entry(TarvelWindowKinds, pkg), "solo", "multi");
}

QString tarvel_window_kind_default() {
    // The variable replaces only the default; in tarvel_window_kind an app's own choice still wins
    // over it.
    QString v =
        env_set("TARVEL_WINDOW_KIND") ? env("TARVEL_WINDOW_KIND") : str(D().value(TarvelWindowKindDefault));
    return v == "multi" ? "multi" : "solo";
}

QString tarvel_window_kind(const QString &pkg) {
    QString app = tarvel_window_kind_app(pkg);
    return app.isNull() ? tarvel_window_kind_default() : app;
}

void tarvel_set_window_kind_app(const QString &pkg, const QString &kind) {
    if (pkg.isNull()) return;
    bool valid = kind == "solo" || kind == "multi";
    set_entry(TarvelWindowKinds, pkg, valid ? QJsonValue(kind) : QJsonValue(QJsonValue::Undefined));
    emit PrefsEvents::instance()->windowKindChanged();
}

// Writes 1 for solo and 0 for multi. With the default solo and one app set to multi the text is
// "default 1", then "org.example.app 0". Entries with other values are left out, so the default
// line covers those apps.
QString tarvel_window_kinds_text() {
    QString out = QString::asprintf("default %d\n", tarvel_window_kind_default() == "solo" ? 1 : 0);
    QJsonObject kinds = dict(TarvelWindowKinds);
    QStringList keys = kinds.keys();
    std::sort(keys.begin(), keys.end());
    for (const QString &k : keys) {
        QString v = str(kinds.value(k));
        if (v == "solo" || v == "multi") out += QString("%1 %2\n").arg(k).arg(v == "solo" ? 1 : 0);
    }
    return out;
}

void tarvel_note_android_size(const QString &pkg, double w, double h) {
    // Only portrait sizes at least 100 wide pass; writing the test as a negation also turns away
    // NaN.
    if (pkg.isNull() || !(w >= 100 && w < h)) return;
    QString s = size_string(w, h);
    // Returning here spares a write for a repeated size. It also leaves TarvelPortraitLast alone,
    // so that key holds the last size that was new for its app, not the last one reported.
    if (str(dict(TarvelPortraitSizes).value(pkg)) == s) return;
    set_entry(TarvelPortraitSizes, pkg, s);
    D().set(TarvelPortraitLast, s);
}

bool size_of(const QJsonValue &s, QSizeF *out) {
    QSizeF v;
    if (!parse_size(s, &v)) return false;
    *out = v;
    return v.width() > 0 && v.width() < v.height();
}

QSizeF tarvel_window_size(const QString &mode, double screen_w, double screen_h) {
    if (mode == kPhone) {
        // The phone shape takes 90% of the screen height: at 1000 the height is 900, and 900 *
        // 0.513 = 461.7 gives a width of 462.
        double h0 = nearest(screen_h * 0.9);
        return QSizeF(nearest(h0 * 0.513), h0);
    }
    // On a screen of 1440 by 900 this gives 1037 by 648.
    return QSizeF(nearest(screen_w * 0.72), nearest(screen_h * 0.72));
}

QSizeF tarvel_window_size_for(const QString &pkg, const QString &mode, double screen_w, double screen_h) {
    if (mode == kPhone) {
        QSizeF s;
        // The app's own noted size is used as it is, without fitting it to the screen.
        if (!pkg.isNull() && size_of(dict(TarvelPortraitSizes).value(pkg), &s)) return s;
        if (size_of(D().stored(TarvelPortraitLast), &s)) {
            // The last noted size is shrunk to 90% of the screen height with its proportions kept,
            // and is not enlarged. A size of 400 by 1000 on a screen 800 high gives 288 by 720.
            double h = std::min(s.height(), nearest(screen_h * 0.9));
            return QSizeF(nearest(s.width() * h / s.height()), h);
        }
    }
    return tarvel_window_size(mode, screen_w, screen_h);
}

void tarvel_restart() {
    // The command line the app was started with: from its bundle (no
    // argument, or the bundle launch), the bundle is opened again and its
    // launch script starts the guest anew; started directly, the same
    // command line runs again in the same folder, the session it was.
    QFile f("/proc/self/cmdline");
    QList<QByteArray> argv;
    if (f.open(QIODevice::ReadOnly)) argv = f.readAll().split('\0');
    // Each argument ends with a zero byte, so the split leaves one empty piece at the end. Just
    // that one is removed; a real empty last argument survives.
    if (!argv.isEmpty() && argv.last().isEmpty()) argv.removeLast();
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    // The bundle is the ".app" folder three levels above the executable.
    QString bundle = QDir::cleanPath(QFileInfo(exe).path() + "/../..");
    // Without arguments the executable's path decides; with arguments the first one must be the
    // bundle launch flag.
    bool from_bundle = argv.size() <= 1 ? exe.contains(".app/Contents/MacOS/") : argv[1] == "--bundle-launch";
    // setsid moves the waiter into a session of its own, so it does not go down with the app's
    // session or terminal.
    const QString detach = "use POSIX; POSIX::setsid(); exec @ARGV";
    if (from_bundle && bundle.endsWith(".app")) {
        // The bundle path arrives as $0, so it needs no quoting inside the script. The shell's own
        // command line holds "$0/Contents/" unexpanded, so pgrep does not take the waiter for a
        // process of the app. 600 rounds of 0.1 s limit the wait to about 60 s.
        QString script = "n=0; while pgrep -f \"$0/Contents/\" > /dev/null && [ $n -lt 600 ]; do sleep 0.1; "
                         "n=$((n + 1)); done; exec \"$0/Contents/MacOS/tarvel_launch\"";
        QProcess::startDetached("/usr/bin/perl", {"-e", detach, "/bin/sh", "-c", script, bundle});
    } else if (!from_bundle && !argv.isEmpty()) {
        // Once this process has gone (60 s at most).
        QString script = "n=0; while kill -0 \"$0\" 2>/dev/null && [ $n -lt 600 ]; do sleep 0.1; "
                         "n=$((n + 1)); done; cd \"$1\" && shift && exec \"$@\"";
        QStringList args = {"-e", detach, "/bin/sh", "-c", script, QString::number(getpid()), QDir::currentPath()};
        // The program as it was named, unless by a name relative to a folder
        // or the search path.
        args << (argv[0].startsWith('/') ? QString::fromLocal8Bit(argv[0]) : exe);
        for (qsizetype i = 1; i < argv.size(); i++) args << QString::fromLocal8Bit(argv[i]);
        QProcess::startDetached("/usr/bin/perl", args);
    }
    // exit, not quit: the display's task windows refuse a close.
    QCoreApplication::exit(0);
}

// Kept in memory for this process and not stored in the domain, so a restart begins with false
// again.
static bool g_apps_only = false;
void tarvel_settings_apps_only(bool flag) {
    g_apps_only = flag;
}
bool tarvel_settings_apps_only_flag() {
    return g_apps_only;
}

bool launcher_hidden_at_start() {
    // This flag wins regardless of the time since boot. It is only read here, not cleared.
    if (truth(D().stored(TarvelStartHiddenOnce))) return true;
    if (!truth(D().stored(TarvelLoginHidden))) return false;
    // The login item is the desktop's autostart entry of the app.
    QString autostart = QFileInfo(D().path()).path() + "/../autostart/" + TARVEL_PREFS_DOMAIN + ".desktop";
    if (!QFile::exists(autostart)) return false;
    int64_t boot = tarvel_boot_time_s();
    int64_t now = tarvel_clock_ns(TARVEL_CLOCK_REALTIME) / 1000000000;
    // A start within 180 s of boot is taken for the login item's: booted at 900 and now 1000 hides
    // the launcher, now 1080 does not. A boot time of zero or less does not hide it.
    return boot > 0 && now - boot < 180;
}

bool tarvel_settings_dock_hidden_at_start() {
    return launcher_hidden_at_start();
}

bool tarvel_settings_launcher_cache() {
    // atoi reads a word such as "yes" as 0, so the variable needs a number other than zero to turn
    // the cache on.
    if (env_set("TARVEL_LAUNCHER_CACHE")) return atoi(getenv("TARVEL_LAUNCHER_CACHE")) != 0;
    return truth(D().stored(TarvelLauncherCache));
}
