// Files the user picked on the desktop, handed to the guest: each hand-over
// gets a folder of its own under the guest's "/data/local/tmp/tarvel-pick"
// ("keep" for documents, "tmp" for the rest, whose folders older than a day
// go at the next hand-over). Every folder is made and entered without
// following a link, so a guest that puts links there cannot have the user's
// own folders changed or swept. Plain file work, safe off the main thread.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

class GuestFiles;

// The name a picked file gets in the guest: "/" and line feeds become "_",
// and a name that is empty or begins with "." gets a "_" in front.
QString pick_copy_name(const QString &file_name);
// Copies the files (host paths) into a new folder name of the pick folder
// and answers the lines for the guest: "pick file <base64 of the guest
// path>" per copy, then "pick done"; or "pick cancel" alone when nothing
// could be copied (the folder is then removed).
QByteArray pick_give(const GuestFiles &files, const QStringList &paths, bool keep, const QString &name);
