// Info.plist dictionaries as JSON objects, for the Qt programs: read through
// the one plist reader (plist.h), written as XML.
#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The top dictionary of a plist text; ok is false (and the result empty)
// when the text is not a plist whose top element is a dictionary.
QJsonObject plist_parse(const QByteArray &xml, bool *ok = nullptr);
// The top dictionary of a plist file; empty when it cannot be read.
QJsonObject plist_read(const QString &path, bool *ok = nullptr);
// The XML text of a dictionary (keys in their sorted order).
QByteArray plist_xml(const QJsonObject &dict);
