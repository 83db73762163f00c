// Installs of Android app files: single APK files, several APK files of one
// app (installed together), and APK bundles (.apks, .xapk: zip archives of a
// base APK and split APKs, unpacked here). The files are staged in the guest
// tmp folder's "tarvel-install", which the guest sees as
// /data/local/tmp/tarvel-install, and one install line per app goes to the
// guest agent. Copying and unpacking run on a queue of their own, so that a
// large bundle never holds up the windows; the lines are written from the
// main thread in the order the installs were asked for. A staged install
// stays until the guest agent answers it; then its files go.
#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class GuestFiles;
class SerialQueue;

class Installer : public QObject {
    Q_OBJECT
  public:
    // files: the guest tmp folder. send gets each install line and status
    // each message (text, kind 2: a problem), both on the main thread.
    Installer(const GuestFiles *files, std::function<void(const QString &)> send,
              std::function<void(const QString &, int)> status);
    ~Installer() override;

    // Copies the APK files and writes one install line for them all.
    void installFiles(const QStringList &paths);
    // Unpacks the bundle's APKs and writes one install line for them.
    void installBundle(const QString &path);
    // The guest agent answered an install (in the order they were sent):
    // the oldest staged install's files go.
    void answered();

  private:
    void stageFiles(const QStringList &paths);
    void stageBundle(const QString &path);
    // On the queue: the staging folder's descriptor, made once; what earlier
    // runs left there goes first.
    int stagingDir();
    void post(std::function<void()> block);

    const GuestFiles *files_;
    std::function<void(const QString &)> send_;
    std::function<void(const QString &, int)> status_;
    std::unique_ptr<SerialQueue> queue_;
    // On the queue only.
    int dir_fd_ = -1;
    bool cleared_ = false;
    long bundles_ = 0;
    std::deque<QStringList> staged_; // names in the staging folder, per install line sent
};

// The staging name of an APK file: its last path component with every
// UTF-16 unit other than an ASCII letter, digit, "-" or "." made "_".
QString staging_name(const QString &path);
// The entries of a bundle's listing (zipinfo -1) that are installed: APK
// files at the top and in "splits/", in listing order.
QStringList bundle_entries(const QString &listing);
// An entry name as unzip takes it literally (its wildcards escaped).
QString unzip_literal(const QString &entry);
// Runs a tool to its end, its standard error to the null device; its
// standard output goes to out_fd, or is returned when out_fd is -1 (as
// UTF-8; empty when it is not). The status is the exit code, -1 when the
// tool could not start or did not end normally.
QString run_tool(const QString &exe, const QStringList &args, int *status, int out_fd = -1);
// The free space of the disk that holds the guest tmp folder, as a byte
// count; null without one or when it cannot be asked.
QString data_free_space();
// "Not enough space: ..." with the free space when known.
QString no_space_text();
