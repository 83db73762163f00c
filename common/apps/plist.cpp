#include "common/apps/plist.h"

#include <QFile>
#include <QJsonArray>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>

namespace {

bool read_value(QXmlStreamReader &x, QJsonValue *out);

// The reader stands on the start of a <dict>.
bool read_dict(QXmlStreamReader &x, QJsonObject *out) {
    QString key;
    bool have_key = false;
    while (x.readNextStartElement()) {
        if (x.name() == QLatin1String("key")) {
            if (have_key) return false;
            key = x.readElementText();
            have_key = true;
            continue;
        }
        QJsonValue v;
        if (!have_key || !read_value(x, &v)) return false;
        out->insert(key, v);
        have_key = false;
    }
    return !have_key && !x.hasError();
}

bool read_value(QXmlStreamReader &x, QJsonValue *out) {
    const auto name = x.name();
    if (name == QLatin1String("dict")) {
        QJsonObject o;
        if (!read_dict(x, &o)) return false;
        *out = o;
    } else if (name == QLatin1String("array")) {
        QJsonArray a;
        while (x.readNextStartElement()) {
            QJsonValue v;
            if (!read_value(x, &v)) return false;
            a.append(v);
        }
        *out = a;
    } else if (name == QLatin1String("string") || name == QLatin1String("date") ||
               name == QLatin1String("data")) {
        *out = x.readElementText();
    } else if (name == QLatin1String("integer") || name == QLatin1String("real")) {
        bool ok = false;
        double d = x.readElementText().trimmed().toDouble(&ok);
        if (!ok) return false;
        *out = d;
    } else if (name == QLatin1String("true") || name == QLatin1String("false")) {
        *out = name == QLatin1String("true");
        x.skipCurrentElement();
    } else {
        return false;
    }
    return !x.hasError();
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
    default:
        w.writeTextElement("string", v.toString());
        break;
    }
}

} // namespace

QJsonObject plist_parse(const QByteArray &xml, bool *ok) {
    QXmlStreamReader x(xml);
    QJsonObject o;
    bool good = x.readNextStartElement() && x.name() == QLatin1String("plist") && x.readNextStartElement() &&
                x.name() == QLatin1String("dict") && read_dict(x, &o);
    if (ok) *ok = good;
    return good ? o : QJsonObject();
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
