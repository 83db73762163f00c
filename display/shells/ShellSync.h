// The shells' sync against the guest's app list, run on the shells queue:
// a fresh complete list refreshes every shell of the two folders and names
// the apps; a shell whose app the list lacks is removed once the app has
// been missing from several complete lists and for a minute, so that a list
// that is complete but briefly short (a package scan, a data reset) loses no
// shell.
#pragma once
#include "display/shells/NamesTable.h"
#include "display/shells/ShellBundles.h"

#include <QHash>
#include <QSet>
#include <QString>

class ShellSync {
  public:
    static constexpr double kMissingSeconds = 60;
    static constexpr int kMissingLists = 3;

    ShellSync(const QString &apps_path, const ShellBundles &bundles, NamesTable &names);
    // One pass at the time now (media seconds).
    void pass(double now);

  private:
    struct Missing {
        double since; // when first noted
        int lists;    // complete lists read without it, that one included
    };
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
    FileStamp apps_stamp_;    // at the last complete read
    qint64 icons_mtime_ = -1; // ns, at the last complete read
    bool complete_ = false;
    QSet<QString> listed_;
    QHash<QString, Missing> missing_;
};
