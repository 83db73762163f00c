// Content an Android app shares to the desktop: a text, a web link or a
// file of the guest, and how each is named and saved. A file item holds its
// file open from the moment it was checked, so what is saved later is the
// file that was checked, whatever the guest does with the path meanwhile.
#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class ShareFile {
  public:
    explicit ShareFile(int fd) : fd_(fd) {}
    ~ShareFile();
    ShareFile(const ShareFile &) = delete;
    ShareFile &operator=(const ShareFile &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct ShareItem {
    enum Kind { Text, Url, File } kind = Text;
    QString text;                    // Text
    QUrl url;                        // Url (with a scheme), File (the host file)
    std::shared_ptr<ShareFile> file; // File: the open regular file
};

// "分享的文字.txt" for a text, the host (or "链接") and ".webloc" for a web
// link, a file's own name.
QString share_item_name(const ShareItem &item);
// The folder joined with the name when nothing is there; else "stem n.ext"
// (or "name n" without an extension) for n = 2, 3 ... until one is free.
QString share_free_name(const QString &folder, const QString &name);
// Saves the items into the folder, under the name when one is given (what
// is there is replaced) or else under a free name of the item's own; the
// files written. A failure is logged and that item skipped.
QStringList share_save(const QList<ShareItem> &items, const QString &folder, const QString &name = QString());
// The XML property list of a web link file: one key "URL".
QByteArray share_webloc(const QUrl &url);
