// The share lines of the pointer socket, per connection: a begin line
// starts a list, text, url and file lines add items to it, and an end line
// hands the list on to be presented. A file is taken only when its guest
// path names a regular file inside the guest root, resolved as the guest
// resolves it (no link leads out of the root). No widgets.
#pragma once
#include "display/bridges/ShareItem.h"

#include <QHash>
#include <QObject>

class GuestFiles;

class ShareList : public QObject {
    Q_OBJECT
  public:
    // files: the guest's files (null when the guest root is unknown).
    explicit ShareList(const GuestFiles *files, QObject *parent = nullptr);

    void line(int fd, const QByteArray &line);
    // The connection went: its list is dropped.
    void closed(int fd);
    bool pending(int fd) const { return pending_.contains(fd); }

  signals:
    void present(const QList<ShareItem> &items);

  private:
    bool fileItem(const QByteArray &payload, ShareItem *item) const;

    const GuestFiles *files_;
    QHash<int, QList<ShareItem>> pending_;
};
