/*
 * Carries property lists between their XML text and Qt's JSON types. Reading builds a PlistValue
 * tree with plist_parse_text, which json_of turns into JSON recursively; writing goes straight
 * from JSON to a QXmlStreamWriter, with write_dict and write_value calling each other for nested
 * values. The round trip is not exact: entry order is lost, and a real such as 2.0 comes back as
 * an integer.
 */
#include "common/apps/plist_json.h"

#include "common/apps/plist.h"

#include <QFile>
#include <QJsonArray>
#include <QXmlStreamWriter>

#include <cmath>

namespace {

QJsonValue json_of(const PlistValue &v) {
    switch (v.type) {
    case PlistValue::Number:
        return v.number;
    case PlistValue::Bool:
        return v.truth;
    case PlistValue::Array: {
        QJsonArray a;
        for (const PlistValue &e : v.items) a.append(json_of(e));
        return a;
    }
    case PlistValue::Dict: {
        QJsonObject o;
        // QJsonObject sorts its keys, so the file's order ends here; of a repeated key the last
        // value stays, since insert replaces.
        for (const auto &e : v.entries) o.insert(QString::fromStdString(e.first), json_of(e.second));
        return o;
    }
    default:
        return QString::fromStdString(v.text);
    }
}

void write_value(QXmlStreamWriter &w, const QJsonValue &v);

void write_dict(QXmlStreamWriter &w, const QJsonObject &o) {
    w.writeStartElement("dict");
    for (auto it = o.begin(); it != o.end(); ++it) {
        w.writeTextElement("key", it.key());
        write_value(w, it.value());
    }
    w.writeEndElement();
}

void write_value(QXmlStreamWriter &w, const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::Bool:
        w.writeEmptyElement(v.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double: {
        double d = v.toDouble();
        // Below 9e15, which is under 2^53, a whole double is exact and fits qint64: 4.0 is written
        // as integer 4, 0.5 as a real. Seventeen digits let a real read back as the same double.
        if (d == std::floor(d) && std::fabs(d) < 9e15)
            w.writeTextElement("integer", QString::number((qint64)d));
        else
            w.writeTextElement("real", QString::number(d, 'g', 17));
        break;
    }
    case QJsonValue::Array:
        w.writeStartElement("array");
        for (const QJsonValue &e : v.toArray()) write_value(w, e);
        w.writeEndElement();
        break;
    case QJsonValue::Object:
        write_dict(w, v.toObject());
        break;
    // Null lands here too and gives an empty string, so each key is still followed by a value.
    default:
        w.writeTextElement("string", v.toString());
        break;
    }
}

} // namespace

QJsonObject plist_parse(const QByteArray &xml, bool *ok) {
    PlistValue d;
    bool good = plist_parse_text(xml.toStdString(), &d);
    if (ok) *ok = good;
    return good ? json_of(d).toObject() : QJsonObject();
}

QJsonObject plist_read(const QString &path, bool *ok) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (ok) *ok = false;
        return QJsonObject();
    }
    return plist_parse(f.readAll(), ok);
}

QByteArray plist_xml(const QJsonObject &dict) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(1);
    w.writeStartDocument();
    w.writeDTD("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
    w.writeStartElement("plist");
    w.writeAttribute("version", "1.0");
    write_dict(w, dict);
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}
