// The notifications between the system's host programs on the session bus
// (the format is in common/notify.h), as this program observes them; they
// are posted through display/app/notes.h. Start-up makes the one observer
// of the run, once the application is there, and hands it to whoever
// follows a notification. Main thread only.
#pragma once
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class SessionNotes : public QObject {
    Q_OBJECT
  public:
    SessionNotes();
    // Calls fn(object) on the main thread for every notification named by
    // the prefix and this suffix.
    void observe(const char *suffix, std::function<void(const QString &object)> fn);

  private slots:
    void posted(const QString &name, const QString &object, const QVariantMap &info);

  private:
    struct Observer {
        QString name;
        std::function<void(const QString &)> fn;
    };
    QList<Observer> observers_;
};
