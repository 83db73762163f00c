// The share lines of the pointer socket, per connection: a begin line
// starts a list, text, url and file lines add items to it, and an end line
// hands the list on to be presented. A file is taken only when its guest
// path names a regular file inside the guest root, resolved as the guest
// resolves it (no link leads out of the root). What all the lists waiting
// for their end lines hold together is bounded (items, each file held open,
// and the bytes of texts and links), so that a guest cannot make the display
// app run out of descriptors or memory with lists it never ends. No widgets.
#pragma once
#include "display/bridges/ShareItem.h"

#include <QHash>
#include <QObject>

class GuestFiles;

class ShareList : public QObject {
    Q_OBJECT
  public:
    // At most this many items, and this many bytes of texts and links, wait
    // in all the lists together; more are left out (logged).
    static constexpr int kMaxItems = 512;
    static constexpr qsizetype kMaxBytes = 64 * 1024 * 1024;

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
    // Whether one more item of bytes fits; logs once per list when not.
    bool fits(int fd, qsizetype bytes);

    const GuestFiles *files_;
    QHash<int, QList<ShareItem>> pending_;
    QHash<int, bool> told_; // the list was told it is full
};
