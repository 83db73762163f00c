// The pointer socket: one Unix stream socket in the socket directory, which
// the guest sees as the abstract socket "tarvel-display". The guest agent
// sends text lines on its connections (the pointer shape, shares, capture,
// pick and link requests); each line is handed on by its first word, and
// replies go back on the same connection. Main thread only.
#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QSocketNotifier;

class PointerSocket : public QObject {
    Q_OBJECT
  public:
    // The agent is the socket's one client: more connections at once than
    // this are refused, so that no guest can hold the display's memory with
    // many half lines.
    static constexpr int kMaxConnections = 8;
    // A connection's buffer without a newline is emptied past this.
    static constexpr qsizetype kBufferMax = 16 * 1024 * 1024;

    explicit PointerSocket(QObject *parent = nullptr);
    ~PointerSocket() override;

    // The guest root of a --tasks argument: the real path of what stands
    // before "/data/local/tmp/tarvel-tasks.txt" (empty, and logged, when the
    // argument does not end so or the path does not resolve).
    static QByteArray rootOfTasks(const QString &tasks);
    // The display app that serves a guest root: the process (of this user,
    // a tarvel_display) that listens at the root's "tarvel-display"; 0 when
    // none does.
    static int servedBy(const QByteArray &root_real);
    // Listens at the socket file of "tarvel-display" in the root's socket
    // directory; false (logged) when it cannot, or when another display app
    // listens there (its socket is left alone).
    bool listen(const QByteArray &root_real);
    const QByteArray &path() const { return path_; }
    int connections() const { return (int)conns_.size(); }

    // Writes a whole reply without waiting and without SIGPIPE; false when
    // it did not all go.
    static bool reply(int fd, const QByteArray &text);

  signals:
    void shareLine(int fd, const QByteArray &line);
    void captureLine(int fd, const QByteArray &line);
    void pickLine(int fd, const QByteArray &line);
    void urlLine(int fd, const QByteArray &line);
    void pointerType(int type);
    // A connection ended; its descriptor is closed right after.
    void closed(int fd);

  private:
    struct Conn {
        QSocketNotifier *source = nullptr;
        QByteArray buffer;
    };
    void accept();
    void read(int fd);
    void dispatch(int fd, const QByteArray &line);
    void drop(int fd);

    int listen_fd_ = -1;
    QSocketNotifier *listen_source_ = nullptr;
    QByteArray path_;
    QHash<int, Conn> conns_;
    double refused_at_ = -1;
};
