// Base64 texts from the guest, decoded the two ways the bridges need. Base64
// here is the standard alphabet with "=" filling and no line breaks; any
// other character makes the value bad.
#pragma once
#include <QByteArray>
#include <QString>

// A base64 text decoded and read as UTF-8; null when either step fails (an
// empty value is the empty text).
QString share_from64(const QByteArray &b64);
// The same, except that bad base64 gives the empty text (null only for bytes
// that are not UTF-8).
QString from64(const QByteArray &b64);
// The base64 of a text's UTF-8 bytes.
QByteArray to64(const QString &text);
