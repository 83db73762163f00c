// Draws the built-in app's icon, as its picture looks: a teal band over a
// blue ground with the orange disc, on a rounded square.
//   demo_icon <file.png> <pixels>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    int size = argc == 3 ? atoi(argv[2]) : 0;
    if (size < 16 || size > 1024) {
        fprintf(stderr, "usage: demo_icon <file.png> <pixels, 16 to 1024>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QPainterPath tile;
    tile.addRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.2, s * 0.2);
    p.setClipPath(tile);
    QLinearGradient ground(0, s * 0.06, 0, s * 0.94);
    ground.setColorAt(0, QColor(30, 60, 140));
    ground.setColorAt(1, QColor(10, 20, 50));
    p.fillRect(img.rect(), ground);
    p.fillRect(QRectF(0, 0, s, s * 0.28), QColor(0, 150, 136));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 152, 0));
    p.drawEllipse(QPointF(s * 0.62, s * 0.6), s * 0.2, s * 0.2);
    p.end();
    if (!img.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
