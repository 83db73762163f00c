/*
 * Follows a growing text file by byte offset and hands its lines to a callback. Each step compares
 * the size with the offset, opens the file afresh, reads blocks into one reused buffer and moves
 * the offset past the lines it finished. Line count and time both bound a step; what is left waits
 * in the file for the next one.
 */
#include "display/tick/NotificationReader.h"

#include "display/app/log.h"
#include "display/guest/GuestFiles.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each post is a call to the notification server and an icon copy.
constexpr double kStepBudget = 0.004;

} // namespace

NotificationReader::NotificationReader(const GuestFiles &agent, std::function<void()> started,
                                       std::function<void(const QByteArray &line)> line)
    : agent_(agent), started_(std::move(started)), line_(std::move(line)), buf_(new char[kLineMax + 1]) {}

NotificationReader::~NotificationReader() = default;

void NotificationReader::step() {
    struct stat st;
    if (!agent_.stat("tarvel-notify.txt", &st)) return;
    if (st.st_size < offset_) {
        offset_ = 0;
        skipping_ = false;
    }
    if (st.st_size == offset_) return;
    if (started_) started_();
    // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO.
    int fd = agent_.open("tarvel-notify.txt", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat fst;
    // Checked again on the descriptor, as the name may have changed hands since the stat.
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || lseek(fd, offset_, SEEK_SET) != offset_) {
        close(fd);
        return;
    }
    char *buf = buf_.get();
    // One byte over kLineMax, so a line of 16383 bytes still fits with its line feed.
    const ssize_t size = kLineMax + 1;
    double until = media_time() + kStepBudget;
    int taken = 0;
    bool enough = false;
    while (!enough) {
        ssize_t n = read(fd, buf, size);
        if (n <= 0) break;
        qint64 used = 0;
        while (used < n) {
            enough = taken >= kLinesPerStep || media_time() > until;
            if (enough) break;
            char *nl = (char *)memchr(buf + used, '\n', n - used);
            if (!nl) break;
            qint64 len = nl - (buf + used);
            if (!skipping_ && line_) line_(QByteArray(buf + used, (qsizetype)len));
            // The first line feed after an overlong line ends the skipping; that tail is not
            // handed on.
            skipping_ = false;
            used += len + 1;
            taken++;
        }
        if (!enough && used == 0 && n == size) {
            // A line longer than any that is taken: skip to its end, so the
            // lines after it still come.
            if (!skipping_) dlog("notifications: a line of more than %lld bytes left out\n", kLineMax);
            skipping_ = true;
            used = n;
        }
        offset_ += used;
        if (used < n) break; // an incomplete last line: read again later
        // The read went to the end of the block, so the descriptor is set back to the offset.
        lseek(fd, offset_, SEEK_SET);
    }
    close(fd);
}
