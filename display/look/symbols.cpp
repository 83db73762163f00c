/*
 * Turns SVG resources into tinted pixmaps and icons. A request that passes the name check is
 * looked up in a cache first. On a miss the SVG text gets its stroke widths scaled and is rendered
 * to a transparent square, then tinted() replaces its black and white with the wanted colour.
 * Icons are built from the same pixmaps, so they share that cache.
 */
#include "display/look/symbols.h"

#include <QCache>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <cmath>

namespace {

QString path_of(const QString &name) {
    return ":/symbols/" + name + ".svg";
}

double weight_factor(SymbolWeight w) {
    switch (w) {
    case SymbolWeight::Light:
        return 0.75;
    case SymbolWeight::Regular:
        return 1.0;
    case SymbolWeight::Medium:
        return 1.15;
    case SymbolWeight::Semibold:
        return 1.3;
    case SymbolWeight::Bold:
        return 1.5;
    }
    return 1.0;
}

// The SVG text with its strokes made thinner or bolder.
QByteArray weighted(const QString &name, SymbolWeight w) {
    QFile f(path_of(name));
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    QString text = QString::fromUtf8(f.readAll());
    double k = weight_factor(w);
    if (k == 1.0) return text.toUtf8();
    // Only plain numbers in double quotes match; a width of 2 in Bold becomes 3.00, and the text
    // between matches is copied unchanged.
    static const QRegularExpression width("stroke-width=\"([0-9.]+)\"");
    QString out;
    qsizetype last = 0;
    for (auto it = width.globalMatch(text); it.hasNext();) {
        auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += QString("stroke-width=\"%1\"").arg(m.captured(1).toDouble() * k, 0, 'f', 2);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out.toUtf8();
}

// Black is ink and white a hole: the ink's coverage becomes the colour's alpha.
QImage tinted(const QImage &drawn, const QColor &c) {
    QImage out(drawn.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(drawn.devicePixelRatio());
    for (int y = 0; y < drawn.height(); y++) {
        const QRgb *in = (const QRgb *)drawn.constScanLine(y);
        QRgb *o = (QRgb *)out.scanLine(y);
        for (int x = 0; x < drawn.width(); x++) {
            QRgb p = in[x];
            int a = qAlpha(p);
            // Premultiplied: the white part of a pixel is its red value.
            int ink = a - qRed(p);
            // Opaque black gives an ink of 255 - 0 = 255 and opaque white 255 - 255 = 0; with a
            // colour alpha of 128 the black pixel ends at 128.
            int alpha = ink * c.alpha() / 255;
            o[x] = qRgba(c.red() * alpha / 255, c.green() * alpha / 255, c.blue() * alpha / 255, alpha);
        }
    }
    return out;
}

} // namespace

bool symbol_known(const QString &name) {
    // A slash is refused, so a name stands for a file directly in the folder.
    return !name.isEmpty() && !name.contains('/') && QFile::exists(path_of(name));
}

QStringList symbol_names() {
    QStringList out;
    for (const QString &f : QDir(":/symbols").entryList({"*.svg"}, QDir::Files, QDir::Name))
        out << f.chopped(4);
    return out;
}

QPixmap symbol_pixmap(const QString &name, double points, const QColor &color, SymbolWeight weight,
                      double dpr) {
    if (!symbol_known(name) || points <= 0) return QPixmap();
    // The weight and the pixel ratio belong to the key because they change the drawn pixels, as
    // the size and colour do.
    QString key = QString("%1|%2|%3|%4|%5").arg(name).arg(points).arg(color.rgba()).arg((int)weight).arg(dpr);
    static QCache<QString, QPixmap> cache(400);
    if (QPixmap *p = cache.object(key)) return *p;
    int px = std::max(1, (int)std::lround(points * dpr));
    QImage drawn(px, px, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    QSvgRenderer svg(weighted(name, weight));
    {
        // Scoped so that the painter has ended before tinted() reads the pixels.
        QPainter p(&drawn);
        p.setRenderHint(QPainter::Antialiasing);
        svg.render(&p, QRectF(0, 0, px, px));
    }
    QImage img = tinted(drawn, color);
    img.setDevicePixelRatio(dpr);
    auto *pm = new QPixmap(QPixmap::fromImage(img));
    // Copied before the insert, because the cache takes ownership of pm and may delete it.
    QPixmap out = *pm;
    cache.insert(key, pm);
    return out;
}

QIcon symbol_icon(const QString &name, double points, const QColor &color, SymbolWeight weight) {
    if (!symbol_known(name)) return QIcon();
    QIcon icon;
    QColor dim = color;
    dim.setAlphaF(color.alphaF() * 0.35);
    // Both ratios are drawn so that the icon has matching pixels for ordinary and doubled screens.
    for (double dpr : {1.0, 2.0}) {
        icon.addPixmap(symbol_pixmap(name, points, color, weight, dpr), QIcon::Normal);
        icon.addPixmap(symbol_pixmap(name, points, dim, weight, dpr), QIcon::Disabled);
    }
    return icon;
}
