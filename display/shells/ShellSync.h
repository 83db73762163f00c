// The shells' sync against the guest's app list, run on the shells queue:
// a fresh complete list refreshes every shell of the two folders and names
// the apps; a shell whose app a complete list lacks is removed at the first
// pass a minute or more after that was first seen, unless a list named the
// app again meanwhile (the agent writes a list only when the packages
// change, so one uninstall gives one list). The desktop entries of shells
// that are gone (deleted in the file manager) go too.
#pragma once
#include "display/shells/NamesTable.h"
#include "display/shells/ShellBundles.h"

#include <QHash>
#include <QSet>
#include <QString>

class ShellSync {
  public:
    static constexpr double kMissingSeconds = 60;

    ShellSync(const QString &apps_path, const ShellBundles &bundles, NamesTable &names);
    // One pass at the time now (media seconds).
    void pass(double now);

  private:
    // The app list file as last read: a list replaced whole within one tick
    // of the file system's clock keeps the time but not the inode.
    struct FileStamp {
        qint64 mtime = -1; // ns
        quint64 inode = 0;
        qint64 size = -1;
        bool operator==(const FileStamp &) const = default;
    };

    const QString apps_path_;
    const ShellBundles &bundles_;
    NamesTable &names_;
    FileStamp apps_stamp_;               // at the last complete read
    qint64 icons_mtime_ = -1;            // ns, at the last complete read
    qint64 folders_mtime_[2] = {-1, -1}; // ns, the two folders at the last look at the entries
    bool complete_ = false;
    QSet<QString> listed_;
    QHash<QString, double> missing_; // package -> when first noted

    // The two folders' shells against the list: refreshed on a fresh list,
    // noted or removed when their app is missing.
    void walk(double now, bool fresh);
    // Removes the desktop entries of shells that are no longer there, when
    // a folder changed since the last look.
    void dropLostEntries();
};
