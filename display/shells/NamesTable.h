// Package -> label of the apps the shells know, from the last complete app
// list (and labels taken from shells and the launcher before it came). The
// shells queue and the main thread both use it, so every access locks.
#pragma once
#include <QHash>
#include <QString>

#include <mutex>

class NamesTable {
  public:
    // The package's label, else the package itself.
    QString nameOf(const QString &pkg) const;
    bool has(const QString &pkg) const;
    // Records a label unless the package has one already.
    void addIfMissing(const QString &pkg, const QString &label);
    void replace(QHash<QString, QString> table);

  private:
    mutable std::mutex mu_;
    QHash<QString, QString> names_;
};
