// One file-backed preferences domain, shared by every program that opens it
// by name: the display app, the app shells and the hardware service. Values
// are JSON (bool, number, string, array, object). Every read sees what another
// program wrote last; every write takes the domain's lock, reads the file
// afresh, changes it and puts the new file in place by a rename, so two
// writers never lose each other's values and a reader never sees half a file.
// A file that does not parse reads as the defaults and is renamed aside
// before the first write, never written over.
#pragma once
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

// The display app's domain: its bundle identifier.
inline constexpr const char *TARVEL_PREFS_DOMAIN = "org.tarvel.app";

class PrefsStore {
  public:
    // The domain's file is <config dir>/tarvel/<domain>.json, the config
    // dir being $XDG_CONFIG_HOME or ~/.config.
    explicit PrefsStore(const QString &domain);

    // The stored value, else the registered default, else undefined.
    QJsonValue value(const QString &key) const;
    // The stored value alone (undefined when absent).
    QJsonValue stored(const QString &key) const;
    bool contains(const QString &key) const { return !stored(key).isUndefined(); }

    // Stores a value (an undefined value removes the key). Returns false when
    // the file could not be written.
    bool set(const QString &key, const QJsonValue &v);
    bool remove(const QString &key) { return set(key, QJsonValue(QJsonValue::Undefined)); }
    // Read, change and store one key under the lock, so that a change to one
    // entry of a dictionary keeps another program's change to another entry.
    // The function gets the stored value (undefined when absent) and returns
    // the new one (undefined removes the key).
    bool update(const QString &key, const std::function<QJsonValue(const QJsonValue &)> &change);

    // Registered defaults live in this process only; registering again
    // merges, and a key registered twice takes the later value.
    void registerDefaults(const QJsonObject &defaults);

    // Every stored key and value, as the file holds them now.
    QJsonObject all() const;
    const QString &path() const { return path_; }

  private:
    QJsonObject load() const;
    bool write(const QJsonObject &o);
    // Renames the damaged file to "<file>.damaged-<seconds>" and says so;
    // false when it stays where it is.
    bool keepAside();

    QString path_;
    QJsonObject defaults_;
    // The parsed file and the identity it was read from, so that the 120 Hz
    // readers parse only when another program changed the file.
    mutable QJsonObject cache_;
    mutable quint64 cache_ino_ = 0, cache_size_ = 0;
    mutable qint64 cache_mtime_ns_ = -1;
    mutable bool cache_damaged_ = false; // the file is there but did not parse
};
