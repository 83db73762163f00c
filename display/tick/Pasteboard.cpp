/*
 * Gives the clipboard sync one interface over two stores: Qt's clipboard, or a JSON file chosen by
 * an environment variable. Callers poll changeCount() and fetch text() or html() when it moved.
 * Both stores keep a null HTML apart from a present one, and both count the app's own put() before
 * it returns.
 */
#include "display/tick/Pasteboard.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QSaveFile>

#include <sys/stat.h>

namespace {

// The X clipboard. Its change count moves on every change that another
// program makes (the app's own puts count once, when they are made).
class SystemPasteboard : public Pasteboard {
  public:
    SystemPasteboard() {
        QClipboard *c = QGuiApplication::clipboard();
        changed_ = QObject::connect(c, &QClipboard::dataChanged, [this, c] {
            // Setting the clipboard from here also raises dataChanged; the ownership test drops
            // that one, and put() counts it itself.
            if (!c->ownsClipboard()) count_++;
        });
    }
    // The lambda holds this, so the connection must not outlive the object.
    ~SystemPasteboard() override { QObject::disconnect(changed_); }
    long changeCount() override { return count_; }
    QString text() override {
        const QMimeData *m = QGuiApplication::clipboard()->mimeData();
        return m && m->hasText() ? m->text() : QString();
    }
    QString html() override {
        const QMimeData *m = QGuiApplication::clipboard()->mimeData();
        return m && m->hasHtml() ? m->html() : QString();
    }
    void put(const QString &text, const QString &html) override {
        auto *m = new QMimeData;
        m->setText(text);
        if (!html.isNull()) m->setHtml(html);
        // The clipboard takes ownership of m.
        QGuiApplication::clipboard()->setMimeData(m);
        count_++;
    }

  private:
    long count_ = 0;
    QMetaObject::Connection changed_;
};

// A JSON file {"text": ..., "html": ...}; a new file is a change.
class FilePasteboard : public Pasteboard {
  public:
    // Slashes are replaced so that the name stays one file in the temp folder: "a/b" ends in
    // "a_b.json".
    explicit FilePasteboard(QString name)
        : path_(QDir::tempPath() + "/tarvel-pasteboard-" + name.replace('/', '_') + ".json") {}
    // Changes are found only when asked: two writes between two calls count once, and a missing
    // file leaves the count as it was.
    long changeCount() override {
        struct stat st;
        if (::stat(QFile::encodeName(path_).constData(), &st) != 0) return count_;
        qint64 id = qint64(st.st_ino) ^ (qint64(st.st_mtim.tv_sec) << 20) ^ st.st_mtim.tv_nsec ^ st.st_size;
        if (id != seen_) {
            seen_ = id;
            count_++;
        }
        return count_;
    }
    QString text() override { return read().value("text").toString(); }
    QString html() override {
        QJsonValue h = read().value("html");
        return h.isString() ? h.toString() : QString();
    }
    void put(const QString &text, const QString &html) override {
        QJsonObject o{{"text", text}};
        if (!html.isNull()) o.insert("html", html);
        // QSaveFile puts the finished file in place at commit(), so a reader does not meet
        // half-written JSON.
        QSaveFile f(path_);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
            f.commit();
        }
        // Takes in the new file's identity at once, so the next poll does not report this put as a
        // further change.
        changeCount();
    }

  private:
    QJsonObject read() {
        QFile f(path_);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    QString path_;
    long count_ = 0;
    qint64 seen_ = -1;
};

} // namespace

Pasteboard *Pasteboard::make() {
    QByteArray t = qgetenv("TARVEL_CLIPBOARD_TEST");
    // Unset, empty or "1" means the real clipboard; another value names the file. The caller owns
    // the result.
    if (!t.isEmpty() && t != "1") return new FilePasteboard(QString::fromUtf8(t));
    return new SystemPasteboard;
}
