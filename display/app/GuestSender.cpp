/*
 * Writes single-line commands to two descriptors and delays input-pipe lines while Android
 * switches tasks. Commands go out at once; input lines pass through input, which queues them in
 * held_ until holdUntil_ has passed. front and frontsSent start such a hold, and a timer or the
 * next input line ends it by flushing the queue in order.
 */
#include "display/app/GuestSender.h"

#include "display/app/log.h"

#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <cstring>

namespace {

// What keeps a line from being one command whole; null when nothing does.
const char *line_fault(const QByteArray &utf8) {
    // A line feed inside would make the reader see two commands.
    for (char c : utf8)
        if ((unsigned char)c < 0x20 || c == 0x7f) return "a control character in it";
    // Up to PIPE_BUF bytes a FIFO takes a write whole or not at all.
    if (utf8.size() > kLineMax) return "too long for one write";
    return nullptr;
}

void report(const char *why, const QString &line) {
    // Starting at -10 lets a failure at time 0 be reported. The limit is shared by both channels,
    // and only the first word is logged, so typed text stays out of the log.
    static double last_report = -10;
    double now = media_time();
    if (log_verbose() || now - last_report >= 1) {
        last_report = now;
        dlog("a command not sent (%s): %s\n", why, line.section(' ', 0, 0).left(64).toUtf8().constData());
    }
}

} // namespace

void send_line(int fd, const QString &line) {
    if (fd < 0) return;
    QByteArray b = line.toUtf8();
    if (const char *fault = line_fault(b)) {
        report(fault, line);
        return;
    }
    // With at most 4095 bytes before it, the line feed brings the write to 4096 at most, which is
    // PIPE_BUF on Linux.
    b += '\n';
    if (write(fd, b.constData(), b.size()) >= 0) return;
    report(strerror(errno), line);
}

QStringList text_pieces(const QString &text, int max_bytes) {
    QStringList out;
    QString piece;
    int bytes = 0;
    for (qsizetype i = 0; i < text.size(); i++) {
        // A surrogate pair is one character.
        qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QString ch = text.mid(i, n);
        int b = (int)ch.toUtf8().size();
        // With max_bytes 4, "aé€" takes 1 + 2 bytes, and 3 more would make 6, so it gives "aé" and
        // "€". The empty check keeps an empty piece from going out before a character that is too
        // big by itself.
        if (bytes + b > max_bytes && !piece.isEmpty()) {
            out << piece;
            piece.clear();
            bytes = 0;
        }
        piece += ch;
        bytes += b;
        i += n - 1;
    }
    if (!piece.isEmpty()) out << piece;
    return out;
}

void GuestSender::command(const QString &line) {
    send_line(commands_, line);
}

void GuestSender::key(int code, int meta) {
    command(QString::asprintf("key D %d %d", code, meta));
    command(QString::asprintf("key U %d %d", code, meta));
}

void GuestSender::typed(const QString &text) {
    QString ascii;
    for (QChar c : text)
        if (c.unicode() >= 32 && c.unicode() <= 126) ascii += c;
    // The injector takes lines of up to 1023 bytes.
    for (const QString &piece : text_pieces(ascii, 1000)) input("T " + piece);
}

void GuestSender::flushHeld() {
    QStringList lines;
    // Emptied before sending, and sent with send_line rather than input, so a line cannot be
    // queued again.
    lines.swap(held_);
    for (const QString &l : lines) send_line(input_, l);
}

bool GuestSender::inputHeld() const {
    return media_time() < holdUntil_;
}

void GuestSender::input(const QString &line) {
    if (inputHeld()) {
        held_ << line;
        return;
    }
    // The hold can be over before its timer has run; older lines must still go first.
    if (!held_.isEmpty()) flushHeld();
    send_line(input_, line);
}

void GuestSender::holdInputUntil(double when) {
    holdUntil_ = when;
    // Rounded up to whole milliseconds, so 12.3 ms becomes 13 and the timer is not set short of
    // the deadline.
    int ms = int((when - media_time()) * 1000 + 0.999);
    // A later hold moves the deadline; this flush then does nothing.
    QTimer::singleShot(ms > 0 ? ms : 0, this, [this] {
        if (media_time() >= holdUntil_) flushHeld();
    });
}

void GuestSender::front(int task) {
    if (task < 0) return;
    double now = media_time();
    // A repeat is dropped when Android already shows the task or the last request is under 0.5 s
    // old: sent at 10.0, it is dropped at 10.3 and sent again at 10.6 if still not reported.
    if (task == frontTask_ && (task == androidFront_ || now - frontAt_ < 0.5)) return;
    frontTask_ = task;
    frontAt_ = now;
    command(QString("front %1").arg(task));
    if (task != androidFront_ && !taskInput_) holdInputUntil(now + 0.6);
}

void GuestSender::frontsSent(int first) {
    frontTask_ = first;
    frontAt_ = media_time();
    // A negative first only records that no task was asked for, without a hold.
    if (first >= 0) holdInputUntil(frontAt_ + 0.6);
}
