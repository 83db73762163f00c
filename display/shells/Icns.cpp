/*
 * Draws the shell icon at a given pixel size, packs such drawings as PNGs into one icns container,
 * and finds a PNG in a container again. icns_file calls icns_picture for each row of kIcnsEntries
 * and joins the results, while icns_png walks the same layout when reading. The functions share no
 * state. Failure comes back as a null image or an empty array, which callers have to test for.
 */
#include "display/shells/Icns.h"

#include <QBuffer>
#include <QPainter>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {

// A box blur run three times each way comes close to a Gaussian of this
// radius; enough for a shadow.
void blur_alpha(QImage &img, double radius) {
    // At size 1024 the radius of 18 gives r = 9, a window of 19 pixels. The lower bound of 1 keeps
    // small icons from losing the blur.
    int r = std::max(1, (int)std::lround(radius / 2));
    int w = img.width(), h = img.height();
    std::vector<int> line(std::max(w, h)), sums(std::max(w, h) + 1);
    auto pass = [&](bool rows) {
        int n = rows ? w : h, count = rows ? h : w;
        for (int k = 0; k < count; k++) {
            auto at = [&](int i) -> uchar & {
                return rows ? img.scanLine(k)[i * 4 + 3] : img.scanLine(i)[k * 4 + 3];
            };
            sums[0] = 0;
            for (int i = 0; i < n; i++) sums[i + 1] = sums[i] + at(i);
            for (int i = 0; i < n; i++) {
                int lo = std::max(0, i - r), hi = std::min(n, i + r + 1);
                // The difference of two running sums is the window's total, so the cost per pixel
                // does not grow with r. Dividing by the full width even where an edge cuts the
                // window counts the outside as transparent.
                line[i] = (sums[hi] - sums[lo]) / (2 * r + 1);
            }
            for (int i = 0; i < n; i++) at(i) = (uchar)line[i];
        }
    };
    for (int i = 0; i < 3; i++) {
        pass(true);
        pass(false);
    }
}

} // namespace

QImage icns_picture(const QImage &source, int size) {
    double s = size / 1024.0;
    QRectF square(100 * s, 100 * s, 824 * s, 824 * s);
    // In full colour first: scaling a palette picture would dither it.
    QImage scaled = source.convertToFormat(QImage::Format_ARGB32)
                        .scaled(square.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull()) return QImage();

    // The shadow: the icon's coverage in black, 8/1024 lower (the Mac's
    // offset of -8 points upward is downward on the picture), blurred.
    QImage shadow(size, size, QImage::Format_ARGB32);
    if (shadow.isNull()) return QImage();
    shadow.fill(Qt::transparent);
    {
        QPainter p(&shadow);
        p.drawImage(square.translated(0, 8 * s), scaled);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(shadow.rect(), QColor(0, 0, 0, (int)std::lround(255 * 0.3)));
    }
    // Blurring alpha alone is enough, since filled and transparent pixels are both black here.
    blur_alpha(shadow, 18 * s);

    QImage out(size, size, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(0, 0, shadow);
    p.drawImage(square, scaled);
    p.end();
    return out;
}

QByteArray icns_file(const QImage &source) {
    QByteArray body;
    for (const IcnsEntry &e : kIcnsEntries) {
        QImage pic = icns_picture(source, e.pixels);
        QByteArray png;
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        if (pic.isNull() || !pic.save(&buf, "PNG")) return QByteArray();
        char len[4];
        // The length counts its own 8-byte header: a PNG of 1000 bytes is recorded as 1008.
        qToBigEndian<quint32>((quint32)png.size() + 8, len);
        body.append(e.type, 4).append(len, 4).append(png);
    }
    char total[4];
    qToBigEndian<quint32>((quint32)body.size() + 8, total);
    return QByteArray("icns").append(total, 4).append(body);
}

QByteArray icns_png(const QByteArray &icns, const char *type) {
    if (icns.size() < 8 || !icns.startsWith("icns")) return QByteArray();
    qsizetype end = std::min<qsizetype>(icns.size(), qFromBigEndian<quint32>(icns.constData() + 4));
    for (qsizetype at = 8; at + 8 <= end;) {
        quint32 len = qFromBigEndian<quint32>(icns.constData() + at + 4);
        // A length of 0 would keep the loop on one entry forever, and an entry reaching past the
        // end is incomplete.
        if (len < 8 || at + len > end) return QByteArray();
        if (memcmp(icns.constData() + at, type, 4) == 0) return icns.mid(at + 8, len - 8);
        at += len;
    }
    return QByteArray();
}
