// The files that the display app shares with the guest agent in the guest's
// temporary folder. The guest can put anything there, links included, so
// every open goes through here: inside the guest root a path is resolved as
// the guest would see it (a link cannot lead out of the root), and a file
// that the display writes is made anew beside its target (never through a
// link the guest left under the temporary name) and renamed into place.
#pragma once
#include <QByteArray>
#include <QString>

class GuestFiles {
  public:
    // dir is the host folder of the agent files; root the guest root's real
    // path when dir lies inside it (empty: dir alone is trusted and only the
    // last component of each name may not be a link).
    GuestFiles(const QString &dir, const QString &root);
    ~GuestFiles();
    GuestFiles(const GuestFiles &) = delete;
    GuestFiles &operator=(const GuestFiles &) = delete;

    const QString &dir() const { return dir_; }
    QString path(const QString &name) const { return dir_ + "/" + name; }

    // Opens an agent file (a plain name, or a relative path without "..")
    // with open(2) flags; -1 with errno set, EINVAL for a bad name.
    int open(const QString &name, int flags, int mode = 0644) const;
    // Opens a path as the guest names it ("/data/..."), resolved inside the
    // guest root as the guest would resolve it ("/" and ".." stop at the
    // root, links included); -1 with errno set: EINVAL for a path that does
    // not begin with "/" or holds a control character, ENOENT without a root.
    int openGuest(const QByteArray &guest_path, int flags, int mode = 0644) const;
    bool hasRoot() const { return root_fd_ >= 0; }
    // stat of an agent file without following a last link.
    bool stat(const QString &name, struct stat *st) const;
    // Reads a whole regular file of at most max bytes.
    bool read(const QString &name, QByteArray *out, qint64 max = 1 << 20) const;
    // Writes name + ".new" afresh and renames it to name.
    bool replace(const QString &name, const QByteArray &data) const;
    // Makes the folder name (a relative path) and every missing folder on
    // its way with mode, none of them a link; a descriptor of it, -1 with
    // errno set.
    int makeDir(const QString &name, int mode) const;

  private:
    // A descriptor of the folder itself, resolved inside the root.
    int dirFd() const;

    QString dir_;
    int root_fd_ = -1;   // the guest root (O_PATH)
    QByteArray in_root_; // dir relative to the root, e.g. "data/local/tmp"
    int dir_fd_ = -1;    // dir itself, when there is no root
};

// Whether a name from the guest is a safe relative path: not empty, no "..",
// no empty components, no leading "/" and no control characters.
bool guest_name_ok(const QString &name);
// The guest root that holds a host path of its temporary folder: the real
// path cut before "/data/local/tmp/" (empty when it has none).
QString guest_root_of(const QString &host_path);
