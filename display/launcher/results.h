// The texts of the guest agent's result lines: every install, uninstall,
// clear-cache and clear-data request ends in one line of the install result
// file ("<operation> <package> ...: <outcome>"), shown to the user as a short
// text in the user's language.
#pragma once
#include <QString>

class AppList;

// The status text of a result line; app names are the labels of the app
// list on show.
QString friendly_result(const QString &line, const AppList &list);
// The status text of a failed install's outcome, by Android's failure code;
// tmp: the guest tmp folder, whose disk a lack of space names.
QString install_failure(const QString &outcome, const QString &tmp);
// A byte count as file sizes are written: decimal units, "2 KB", "1.5 MB",
// "1.23 GB".
QString byte_count_text(qint64 bytes);
// The free space of the disk that holds the guest tmp folder, as a byte
// count; null without one or when it cannot be asked.
QString data_free_space(const QString &tmp);
// The same in bytes, -1 when unknown.
qint64 data_free_bytes(const QString &tmp);
// "Not enough space: ..." with the free space when known.
QString no_space_text(const QString &tmp);
