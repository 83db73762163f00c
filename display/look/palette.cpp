/*
 * Keeps two process-wide settings, dark appearance and reduced motion, and answers colour and
 * duration queries from them; fonts start from the application's font. Each setting is worked out
 * on demand and then kept until its setter replaces it. Setting the appearance emits a signal only
 * when the value changes, while the motion setter emits none.
 */
#include "display/look/palette.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <cmath>

namespace {

int g_dark = -1;   // -1: not decided yet
int g_motion = -1; // -1: not decided yet; 1 reduced

struct Pair {
    QColor light, dark;
};

Pair pair_of(SysColor c) {
    switch (c) {
    case SysColor::Label:
        return {QColor(0, 0, 0, 217), QColor(255, 255, 255, 217)};
    case SysColor::SecondaryLabel:
        return {QColor(0, 0, 0, 128), QColor(255, 255, 255, 140)};
    case SysColor::TertiaryLabel:
        return {QColor(0, 0, 0, 66), QColor(255, 255, 255, 64)};
    case SysColor::Separator:
        return {QColor(0, 0, 0, 26), QColor(255, 255, 255, 26)};
    case SysColor::Accent:
    case SysColor::Blue:
        return {QColor(0, 122, 255), QColor(10, 132, 255)};
    case SysColor::Green:
        return {QColor(40, 205, 65), QColor(50, 215, 75)};
    case SysColor::Orange:
        return {QColor(255, 149, 0), QColor(255, 159, 10)};
    case SysColor::Indigo:
        return {QColor(88, 86, 214), QColor(94, 92, 230)};
    case SysColor::Teal:
        return {QColor(89, 173, 196), QColor(106, 196, 220)};
    case SysColor::Gray:
        return {QColor(142, 142, 147), QColor(152, 152, 157)};
    case SysColor::WindowBackground:
        return {QColor(236, 236, 236), QColor(50, 50, 50)};
    }
    return {Qt::black, Qt::white};
}

} // namespace

QColor sys_color(SysColor c, bool dark) {
    Pair p = pair_of(c);
    return dark ? p.dark : p.light;
}

QColor sys_color(SysColor c) {
    return sys_color(c, look_dark());
}

bool look_dark() {
    if (g_dark < 0) {
        // Without an application there is no palette to read; this answer is not stored, so a
        // later call can still decide.
        if (!qGuiApp) return false;
        g_dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    return g_dark == 1;
}

void look_set_dark(bool dark) {
    // Read before the write: an undecided appearance is first taken from the palette, so setting
    // the value already in effect emits nothing.
    bool was = look_dark();
    g_dark = dark;
    if (was != dark) emit LookEvents::instance()->appearanceChanged(dark);
}

bool look_reduce_motion() {
    if (g_motion < 0) {
        QByteArray e = qgetenv("TARVEL_REDUCE_MOTION");
        g_motion = !e.isEmpty() && e != "0";
    }
    return g_motion == 1;
}

void look_set_reduce_motion(bool on) {
    g_motion = on;
}

// 0.25 s gives 250, or 0 under reduced motion.
int look_ms(double seconds) {
    return look_reduce_motion() ? 0 : (int)std::lround(seconds * 1000);
}

QFont look_font(double points, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    // Qt rejects a pixel size of 0 or less, so 0.4 points becomes 1 rather than 0.
    f.setPixelSize(std::max(1, (int)std::lround(points)));
    f.setWeight(weight);
    return f;
}

LookEvents *LookEvents::instance() {
    static LookEvents *e = new LookEvents;
    return e;
}
