/*
 * Finds video capture devices and keeps the list current as device nodes come and go. start() sets
 * up a worker queue and an inotify watch, then asks for the first discovery. Each refresh() probes
 * the devices on the queue, because opening them can be slow, and posts the result back to the
 * object's own thread. There publish() stores it and emits changed() only if the list differs.
 */
#include "display/settings/CameraList.h"

#include "display/pause/SerialQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

QString preview_file() {
    return qEnvironmentVariable("TARVEL_CAMERAS_PREVIEW");
}

ChoiceList v4l2_cameras() {
    ChoiceList out;
    DIR *d = opendir("/dev");
    if (!d) return out;
    std::vector<std::string> nodes;
    while (dirent *e = readdir(d))
        if (!strncmp(e->d_name, "video", 5)) nodes.push_back(std::string("/dev/") + e->d_name);
    closedir(d);
    // readdir() gives no fixed order, and publish() compares lists in order, so unsorted nodes
    // could look like a change. The sort is by text: video10 comes before video2.
    std::sort(nodes.begin(), nodes.end());
    for (const std::string &n : nodes) {
        int fd = open(n.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap = {};
        int r;
        do r = ioctl(fd, VIDIOC_QUERYCAP, &cap);
        while (r < 0 && errno == EINTR);
        close(fd);
        if (r < 0) continue;
        // One device can have several nodes. device_caps describes this node alone, while
        // capabilities covers the whole device and would let a camera's metadata node pass as a
        // capture node.
        unsigned caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        // The length is bounded because a name that fills the field may have no terminator.
        QString card =
            QString::fromUtf8((const char *)cap.card, (int)strnlen((const char *)cap.card, sizeof cap.card));
        out.append({QString::fromStdString(n), card.isEmpty() ? QString::fromStdString(n) : card});
    }
    return out;
}

ChoiceList fixture_cameras(const QString &path) {
    ChoiceList out;
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return out;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
        // Each line is an id, a tab and a name: "cam1<tab>Front" gives cam1 titled Front, and
        // "cam1" alone is titled cam1.
        QString id = line.section('\t', 0, 0), name = line.section('\t', 1);
        if (!id.isEmpty()) out.append({id, name.isEmpty() ? id : name});
    }
    return out;
}

} // namespace

ChoiceList camera_discover() {
    return v4l2_cameras() + fixture_cameras(preview_file());
}

CameraList::~CameraList() {
    // The queue ends first: a discovery under way finishes, and its answer,
    // posted to this object, goes with it.
    delete queue_;
    // The notifier goes before the descriptor it watches is closed.
    delete watch_;
    if (inotify_ >= 0) close(inotify_);
}

void CameraList::start() {
    if (started_) return;
    started_ = true;
    queue_ = new SerialQueue("tarvel.cameras");
    // Nodes that come and go under /dev, and the fixture file's folder.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0) {
        // IN_ATTRIB catches a node whose permissions are granted only after its creation. Opens
        // and closes are not watched, so the probing in v4l2_cameras() does not trigger itself.
        inotify_add_watch(inotify_, "/dev", IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM);
        QString fixture = preview_file();
        if (!fixture.isEmpty())
            inotify_add_watch(inotify_, QFile::encodeName(QFileInfo(fixture).absolutePath()).constData(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE);
        watch_ = new QSocketNotifier(inotify_, QSocketNotifier::Read, this);
        connect(watch_, &QSocketNotifier::activated, this, [this] {
            char buf[4096];
            bool video = false;
            ssize_t n;
            // Reads until the non-blocking descriptor is empty, so a burst of events leads to one
            // refresh.
            while ((n = read(inotify_, buf, sizeof buf)) > 0)
                for (char *p = buf; p < buf + n;) {
                    auto *e = (inotify_event *)p;
                    // An event without a name does not tell what changed, so it counts as a change
                    // too.
                    if (e->len == 0 || !strncmp(e->name, "video", 5) ||
                        QFileInfo(preview_file()).fileName() == QString::fromUtf8(e->name))
                        video = true;
                    // Records vary in length: the name's len bytes, padding included, follow the
                    // fixed header.
                    p += sizeof(inotify_event) + e->len;
                }
            if (video) refresh();
        });
    }
    refresh();
}

// Needs the queue that start() creates.
void CameraList::refresh() {
    // The answer is posted to this object: once it is gone, nobody gets it.
    queue_->async([this] {
        ChoiceList found = camera_discover();
        QMetaObject::invokeMethod(
            this, [this, found] { publish(found); }, Qt::QueuedConnection);
    });
}

void CameraList::publish(const ChoiceList &list) {
    bool differs = list != cameras_;
    cameras_ = list;
    // Set even when the list is unchanged, so a first discovery that finds nothing still counts as
    // done although no signal is sent.
    discovered_ = true;
    if (differs) emit changed();
}
