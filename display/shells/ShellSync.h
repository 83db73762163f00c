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

    const QString apps_path_;
    const ShellBundles &bundles_;
    NamesTable &names_;
    qint64 apps_mtime_ = -1, icons_mtime_ = -1; // ns, at the last complete read
    bool complete_ = false;
    QSet<QString> listed_;
    QHash<QString, Missing> missing_;
};
