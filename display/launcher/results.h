// The texts of the guest agent's result lines: every install, uninstall,
// clear-cache and clear-data request ends in one line of the install result
// file ("<operation> <package> ...: <outcome>"), shown to the user as a short
// text in the user's language.
#pragma once
#include <QString>

// The status text of a result line; app names are the labels of the app
// list on show.
QString friendly_result(const QString &line);
// The status text of a failed install's outcome, by Android's failure code.
QString install_failure(const QString &outcome);
// A byte count as file sizes are written: decimal units, "2 KB", "1.5 MB",
// "1.23 GB".
QString byte_count_text(qint64 bytes);
