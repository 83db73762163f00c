// Installs of Android app files: single APK files, several APK files of one
// app (installed together), and APK bundles (.apks, .xapk: zip archives of a
// base APK and split APKs, unpacked here). The files are staged in the guest
// tmp folder's "tarvel-install", which the guest sees as
// /data/local/tmp/tarvel-install, and one install line per app goes to the
// guest agent. Copying and unpacking run on a queue of their own, so that a
// large bundle never holds up the windows; the lines are written from the
// main thread in the order the installs were asked for. A staged install
// stays until the guest agent's answer names it; then its files go. What an
// earlier run left waits for its answer too, or a day.
#pragma once
#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class AppList;
class GuestFiles;
class SerialQueue;

class Installer : public QObject {
    Q_OBJECT
  public:
    // files: the guest tmp folder; list: the run's app list, which outlives
    // the installer. send gets each install line and status each message
    // (text, kind 2: a problem), both on the main thread.
    Installer(const GuestFiles *files, const AppList &list, std::function<void(const QString &)> send,
              std::function<void(const QString &, int)> status);
    ~Installer() override;

    // Copies the APK files and writes one install line for them all.
    void installFiles(const QStringList &paths);
    // Unpacks the bundle's APKs and writes one install line for them.
    void installBundle(const QString &path);
    // The guest agent answered an install: the result line. The files of
    // the install whose guest path it names go, whatever the order of the
    // answers.
    void answered(const QString &line);

  private:
    // One install line sent: its guest paths, and the names it holds in the
    // staging folder (files, or a bundle's folder).
    struct Staged {
        QStringList paths, names;
    };
    void stageFiles(const QStringList &paths);
    void stageBundle(const QString &path);
    void takeAnswer(const QStringList &paths);
    // On the queue: the staging folder, made again each time (the guest may
    // have removed it); what has lain there for more than a day goes.
    int stagingDir();
    // A name in the staging folder that no install of this run has used and
    // nothing there holds.
    QString freeName(int dir, const QString &name, const QStringList &also) const;
    void refuse(const QString &text);
    void post(std::function<void()> block);

    const GuestFiles *files_;
    const AppList &list_;
    std::function<void(const QString &)> send_;
    std::function<void(const QString &, int)> status_;
    std::unique_ptr<SerialQueue> queue_;
    // On the queue only.
    long bundles_ = 0;
    std::deque<Staged> staged_; // sent and not yet answered
    // Every staging name this run has used: an answer given twice never
    // takes a later install's files of the same name.
    QSet<QString> used_;
};

// The staging name of an APK file: its last path component with every
// UTF-16 unit other than an ASCII letter, digit, "-" or "." made "_".
QString staging_name(const QString &path);
// Whether a bundle's entry is installed: an APK file at the top or in
// "splits/".
bool bundle_entry_taken(const QString &name);
// The most entries a bundle may have, and the most its APKs may unpack to.
constexpr qint64 kBundleEntriesMax = 10000;
constexpr qint64 kBundleBytesMax = 8LL << 30;
// Why a bundle of entries whose APKs unpack to bytes is not unpacked on a
// disk with free bytes left (-1: unknown), as the user is told; null when
// it is. tmp: the guest tmp folder, whose disk the text names.
QString bundle_refusal(qint64 entries, qint64 bytes, qint64 free, const QString &tmp);
