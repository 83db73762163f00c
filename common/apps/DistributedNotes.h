// The distributed notification center of the host programs with a UI (the
// display app and the app shells): notifications posted and observed as
// signals on the user's session bus, in common/notify.h's form. Without a
// session bus nothing is posted or heard, and the programs go on. A program
// makes one center, on its main thread, and hands it to what posts and
// observes.
#pragma once
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusMessage;

class DistributedNotes : public QObject {
    Q_OBJECT
  public:
    explicit DistributedNotes(QObject *parent = nullptr);
    bool connected() const { return connected_; }
    // Posts a notification at once; the info's values are strings, numbers,
    // booleans and lists of strings.
    void post(const QString &name, const QVariantMap &info, const QString &object = QString());

  signals:
    // Every notification of the system's form, this process's own included.
    void posted(const QString &name, const QString &object, const QVariantMap &info);

  private slots:
    void received(const QDBusMessage &m);

  private:
    bool connected_ = false;
};
