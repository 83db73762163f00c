#include "display/windows/MacScreen.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace MacScreen {

static QScreen *main_screen() {
    return qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
}

bool present() {
    return main_screen() != nullptr;
}

QRectF frame() {
    QScreen *s = main_screen();
    if (!s) return QRectF(0, 0, 1440, 900);
    return QRectF(0, 0, s->geometry().width(), s->geometry().height());
}

QRectF visible() {
    QScreen *s = main_screen();
    if (!s) return QRectF(0, 0, 1440, 900);
    return from_qt(s->availableGeometry());
}

QRect to_qt(const QRectF &mac) {
    QScreen *s = main_screen();
    QPoint origin = s ? s->geometry().topLeft() : QPoint(0, 0);
    double h = frame().height();
    int x = (int)std::lround(mac.x()), w = (int)std::lround(mac.width());
    int hh = (int)std::lround(mac.height());
    int y = (int)std::lround(h - (mac.y() + mac.height()));
    return QRect(origin.x() + x, origin.y() + y, w, hh);
}

QRectF from_qt(const QRect &qt) {
    QScreen *s = main_screen();
    QPoint origin = s ? s->geometry().topLeft() : QPoint(0, 0);
    double h = frame().height();
    return QRectF(qt.x() - origin.x(), h - (qt.y() - origin.y() + qt.height()), qt.width(), qt.height());
}

} // namespace MacScreen
