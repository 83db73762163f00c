/*
 * Works out the camera's area in points with y upward, then gives it top-down for the grab and in
 * pixels for the frame.
 */
#include "display/bridges/DeskGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

int even_side(double v) {
    int n = (int)v;
    return n < 4 ? 2 : n & ~1;
}

} // namespace

DeskConfig desk_config(const QRectF &S, const QRectF &content, double scale) {
    DeskConfig c;
    QRectF W = content.intersected(S);
    double w = W.width(), h = W.height();
    // Each side grows on its own, about the window's centre: 1600x400 becomes 1600x1200, 1500x1000
    // about 1778x1125.
    double aw = std::max(w, h * 16 / 9), ah = std::max(h, w * 3 / 4);
    QRectF A(W.center().x() - aw / 2, W.center().y() - ah / 2, aw, ah);
    A = A.intersected(S);
    if (A.width() < 1 || A.height() < 1) A = W;
    c.area = A;
    // With y upward the top is y + height: a window 400 high centred in 1200 gets (1200 - 800) /
    // 1200 = 1/3.
    double a_top = A.y() + A.height(), w_top = W.y() + W.height(), s_top = S.y() + S.height();
    if (A.width() > 0 && A.height() > 0)
        c.winRel =
            QRectF((W.x() - A.x()) / A.width(), (a_top - w_top) / A.height(), w / A.width(), h / A.height());
    c.source = QRectF(A.x() - S.x(), s_top - a_top, A.width(), A.height());
    double pw = A.width() * scale, ph = A.height() * scale;
    // 2560x1440 pixels give k = 0.8; smaller areas are not enlarged.
    double k = std::min(1.0, 2048 / std::max(std::max(pw, ph), 1.0));
    c.frame = QSize(even_side(pw * k), even_side(ph * k));
    return c;
}

QRect desk_window_in(const QRectF &r, int w, int h) {
    auto near = [](double v) { return (int)std::round(v); };
    return QRect(near(r.x() * w), near(r.y() * h), std::min(w, near(r.width() * w)),
                 std::min(h, near(r.height() * h)));
}
