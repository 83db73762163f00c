/*
 * Turns the argument list into a DisplayOptions in one pass from left to right, so a repeated
 * option keeps its last value. Nothing is reported as an error here: the caller asks usage_error()
 * on the result. Numbers go through the lenient readers, which stop at the first character that
 * does not fit and give 0 when nothing does.
 */
#include "display/app/options.h"

#include <functional>
#include <map>

// Exponents are not read: "1e3" gives 1, and "-1.5x" gives -1.5. A sign or a point without a digit
// gives 0.
double lenient_number(const QString &s) {
    QByteArray b = s.toLatin1();
    int i = 0, n = b.size();
    while (i < n && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n')) i++;
    int start = i;
    if (i < n && (b[i] == '-' || b[i] == '+')) i++;
    bool digits = false;
    while (i < n && b[i] >= '0' && b[i] <= '9') i++, digits = true;
    if (i < n && b[i] == '.') {
        i++;
        while (i < n && b[i] >= '0' && b[i] <= '9') i++, digits = true;
    }
    return digits ? b.mid(start, i - start).toDouble() : 0;
}

// A fraction is cut off, so "12.7" gives 12. With no digits, or a number too large for an int,
// toInt() gives 0.
int lenient_int(const QString &s) {
    QByteArray b = s.toLatin1();
    int i = 0, n = b.size();
    while (i < n && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n')) i++;
    int start = i;
    if (i < n && (b[i] == '-' || b[i] == '+')) i++;
    while (i < n && b[i] >= '0' && b[i] <= '9') i++;
    return b.mid(start, i - start).toInt();
}

DisplayOptions parse_options(const QStringList &args) {
    DisplayOptions o;
    using Take = std::function<void(const QString &)>;
    // The options that take exactly one value. Each entry writes into o by reference, so the table
    // is of use only during this call. The pause root is cut to 1023 characters.
    const std::map<QString, Take> valued = {
        {"--fb", [&](const QString &v) { o.fb = v; }},
        {"--input", [&](const QString &v) { o.input = v; }},
        {"--tasks", [&](const QString &v) { o.tasks = v; }},
        {"--commands", [&](const QString &v) { o.commands = v; }},
        {"--title", [&](const QString &v) { o.title = v; }},
        {"--zoom", [&](const QString &v) { o.zoom = lenient_number(v); }},
        {"--snapshot", [&](const QString &v) { o.snapshot = v; }},
        {"--tap-after", [&](const QString &v) { o.tap_after = lenient_number(v); }},
        {"--seconds", [&](const QString &v) { o.seconds = lenient_number(v); }},
        {"--apps", [&](const QString &v) { o.apps = v; }},
        {"--icons", [&](const QString &v) { o.icons = v; }},
        {"--launch", [&](const QString &v) { o.launch = v; }},
        {"--click-file", [&](const QString &v) { o.click_file = v; }},
        {"--record", [&](const QString &v) { o.record = v; }},
        {"--record-fps", [&](const QString &v) { o.record_fps = lenient_number(v); }},
        {"--record-gate", [&](const QString &v) { o.record_gate = v; }},
        {"--headless", [&](const QString &v) { o.headless = v; }},
        {"--vsync", [&](const QString &v) { o.vsync = v; }},
        {"--idle-pause", [&](const QString &v) { o.idle_pause = lenient_number(v); }},
        {"--install", [&](const QString &v) { o.install = v; }},
        {"--uninstall", [&](const QString &v) { o.uninstall = v; }},
        {"--install-after", [&](const QString &v) { o.install_after = lenient_number(v); }},
        {"--minimize-test", [&](const QString &v) { o.minimize_test = v; }},
        {"--pause-root", [&](const QString &v) { o.pause_root = v.left(1023); }},
    };
    for (int i = 0; i < args.size(); i++) {
        const QString &a = args[i];
        // How many arguments follow this one; an option matches only when its values are there.
        int left = args.size() - 1 - i;
        if (a == "--window") {
            o.window = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--cut-caption") {
            o.keep_caption = false;
        } else if (a == "--keep-caption") {
            o.keep_caption = true;
        } else if (a == "--no-arrange") {
        } else if (a == "--tap" && left >= 2) {
            o.tap_x = lenient_int(args[i + 1]);
            o.tap_y = lenient_int(args[i + 2]);
            i += 2;
        } else if (auto it = valued.find(a); it != valued.end() && left >= 1) {
            // The next argument is taken whatever it looks like: "--title --window" sets the title
            // to "--window" and does not turn window mode on.
            it->second(args[++i]);
        } else {
            // Unknown options come here too, as does one whose values are missing at the end of
            // the line.
            o.scene = a;
        }
    }
    return o;
}
