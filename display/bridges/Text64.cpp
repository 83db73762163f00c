/*
 * Converts between base64 and text in two strict steps, base64 first and then UTF-8, where a null
 * QString stands for failure and an empty one for empty text.
 */
#include "display/bridges/Text64.h"

#include <QStringDecoder>

#include <optional>

namespace {

std::optional<QByteArray> bytes_of(const QByteArray &b64) {
    auto r = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return std::nullopt;
    return *r;
}

QString utf8(const QByteArray &b) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(b);
    if (d.hasError()) return QString();
    // Empty input may decode to a null string, which callers would take for a failure, so it is
    // made empty but not null.
    return s.isNull() ? QString("") : s;
}

} // namespace

QString share_from64(const QByteArray &b64) {
    auto b = bytes_of(b64);
    return b ? utf8(*b) : QString();
}

QString from64(const QByteArray &b64) {
    auto b = bytes_of(b64);
    return b ? utf8(*b) : QString("");
}

QByteArray to64(const QString &text) {
    return text.toUtf8().toBase64();
}
