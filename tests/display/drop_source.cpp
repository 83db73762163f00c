// Another program's window from which files are dragged, over X's drag and
// drop, onto the display app's windows: a press starts a drag of the file
// URLs of its arguments.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class Source : public QWidget {
  public:
    QList<QUrl> urls;
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::darkBlue); }
    void mousePressEvent(QMouseEvent *) override {
        auto *drag = new QDrag(this);
        auto *data = new QMimeData;
        data->setUrls(urls);
        drag->setMimeData(data);
        Qt::DropAction done = drag->exec(Qt::CopyAction);
        fprintf(stderr, "drag ended: %s\n", done == Qt::CopyAction ? "copied" : "not taken");
    }
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    Source s;
    for (int i = 1; i < argc; i++) s.urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    s.setWindowTitle("drop source");
    s.resize(200, 200);
    s.show();
    return app.exec();
}
