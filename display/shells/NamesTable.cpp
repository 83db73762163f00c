/*
 * Holds one mutex for the whole of each call, so replace swaps the table between lookups and no
 * reader meets a half-filled one.
 */
#include "display/shells/NamesTable.h"

QString NamesTable::nameOf(const QString &pkg) const {
    std::lock_guard<std::mutex> g(mu_);
    return names_.value(pkg, pkg);
}

bool NamesTable::has(const QString &pkg) const {
    std::lock_guard<std::mutex> g(mu_);
    return names_.contains(pkg);
}

void NamesTable::addIfMissing(const QString &pkg, const QString &label) {
    std::lock_guard<std::mutex> g(mu_);
    // Test and insert share the lock, so the first label stays.
    if (!names_.contains(pkg)) names_.insert(pkg, label);
}

void NamesTable::replace(QHash<QString, QString> table) {
    std::lock_guard<std::mutex> g(mu_);
    names_ = std::move(table);
}
