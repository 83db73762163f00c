// The one way from the display app into the guest root. Every Android app
// is untrusted code, and the root is a tree that the guest's processes fill
// with files and links of their own, so everything read or written there
// goes through here: the root is taken once from a path of the trusted side
// (the command line), held as a descriptor, and every guest path is resolved
// below it as the guest would resolve it (no link or ".." leads out). The
// agent files lie in the guest's /data/local/tmp, which must be a folder of
// its own: when it is a link, nothing is read or written there.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <sys/stat.h>

class GuestFiles {
  public:
    // root: the guest root's host path, as the trusted side gave it.
    explicit GuestFiles(const QString &root);
    ~GuestFiles();
    GuestFiles(const GuestFiles &) = delete;
    GuestFiles &operator=(const GuestFiles &) = delete;

    // The root's host path, and the host path of the agent folder and of an
    // agent file in it: for the log and for what only a host path does (the
    // free space, a picture handed to the notification server); this app
    // never opens them by path.
    const QString &root() const { return root_; }
    bool hasRoot() const { return root_fd_ >= 0; }
    QString dir() const { return root_ + "/data/local/tmp"; }
    QString path(const QString &name) const { return dir() + "/" + name; }

    // Opens an agent file (a plain name, or a relative path without "..")
    // with open(2) flags, resolved inside the root; -1 with errno set:
    // EINVAL for a bad name, ELOOP when the agent folder is a link.
    int open(const QString &name, int flags, int mode = 0644) const;
    // Opens a path as the guest names it ("/data/..."), resolved inside the
    // guest root as the guest would resolve it ("/" and ".." stop at the
    // root, links included); -1 with errno set: EINVAL for a path that does
    // not begin with "/" or holds a control character.
    int openGuest(const QByteArray &guest_path, int flags, int mode = 0644) const;
    // stat of an agent file without following a last link.
    bool stat(const QString &name, struct stat *st) const;
    // Reads a whole regular file of at most max bytes (never a FIFO or a
    // device: a guest's pipe would never end).
    bool read(const QString &name, QByteArray *out, qint64 max = 1 << 20) const;
    // The whole lines of a regular file of at most max bytes, without their
    // line feeds; a last line without its line feed is left out (the writer
    // is not done with it). False when the file cannot be read so.
    bool readLines(const QString &name, QList<QByteArray> *lines, qint64 max = 1 << 20) const;
    // Writes name + ".new" afresh and renames it to name.
    bool replace(const QString &name, const QByteArray &data) const;
    // Removes an agent file (never what a link points to).
    bool remove(const QString &name) const;
    // Makes the folder name (a relative path) and every missing folder on
    // its way with mode, none of them a link; a descriptor of it, -1 with
    // errno set.
    int makeDir(const QString &name, int mode) const;
    // A descriptor (O_PATH) of the agent folder; -1 with errno set.
    int dirFd() const;

  private:
    QString root_;
    int root_fd_ = -1; // the guest root (O_PATH)
    // Whether the refusal of a linked agent folder was told: once a run.
    mutable std::atomic<bool> told_link_{false};
};

// The guest root of a trusted host path (from the command line, or made
// here from one) of the agent folder or of a file below it
// ("<root>/data/local/tmp", "<root>/data/local/tmp/tarvel-icons/a.png"):
// what stands before its last "/data/local/tmp", taken from the path as
// given (never through the guest's links); empty when it has none.
QString guest_root_of(const QString &trusted_path);
// What follows "<root>/data/local/tmp/" in a trusted path: the name of the
// agent file (empty for the folder itself).
QString guest_name_of(const QString &trusted_path);
// The one GuestFiles of the root that guest_root_of gives for a trusted
// path, opened the first time it is asked for and kept; null when the path
// names no root or the root is not there. Safe on any thread.
const GuestFiles *guest_files_of(const QString &trusted_path);
// Opens the file of a trusted path (the layer list, the frame buffer file,
// the FIFOs): inside its guest root when it names one, else as it stands
// (the trusted side named a file of its own).
int guest_open(const QString &trusted_path, int flags, int mode = 0644);
// GuestFiles::read and stat of the agent file that a trusted path names.
bool guest_read(const QString &trusted_path, QByteArray *out, qint64 max = 1 << 20);
bool guest_stat(const QString &trusted_path, struct stat *st);

// Whether a name from the guest is a safe relative path: not empty, no "..",
// no empty components, no leading "/" and no control characters.
bool guest_name_ok(const QString &name);
// An Android package name: letters, digits, "_" and "." only, not empty, no
// empty segment. Names from the guest go into host paths (icons, shells), so
// nothing else is taken for one.
bool valid_package(const QString &pkg);
