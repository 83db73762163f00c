// Adding Mac folders to the list shared with Android. A folder is refused
// when sharing it would hand Android's apps the whole disk, the system's
// own data (the data folder, the guest root, anything inside them or above
// them, after resolving links), or a path that would break the mounts text
// the guest is started with (a line break in it); at most 8 are shared.
#pragma once
#include <QString>
#include <QStringList>

struct SharedFolderAdd {
    QStringList list; // the new list
    QString message;  // the last refusal, empty when none
};

// list: the current list; chosen: the folders picked, in order; data_dir:
// the DataDir setting (may be empty); guest_root: may be empty.
SharedFolderAdd shared_folders_add(const QStringList &list, const QStringList &chosen,
                                   const QString &data_dir, const QString &guest_root);
// A path with the home folder written as "~".
QString tilde_path(const QString &path);
