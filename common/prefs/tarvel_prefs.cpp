// Reads and changes a preferences domain from the command line, for the
// side that sets values no program of the system writes (DataDir,
// TarvelDeviceRunning, TarvelCustomSizes) and for tests.
#include "common/prefs/PrefsStore.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <cstring>

// Runs one command against one preferences domain and exits. main settles the domain, opens the
// store, then matches the command word together with its argument count, so a known command with
// the wrong count ends in the usage text too. Values typed for write become JSON where they parse,
// and read prints them through show. The exit status is 0 on success, 1 for an absent key or a
// failed change and 2 for misuse.
static int usage() {
    fprintf(stderr, "usage: tarvel_prefs [--domain name] (read [key] | write key value | append key string | "
                    "delete key | path)\n"
                    "  a value that reads as JSON is stored as such, anything else as a string;\n"
                    "  write key -string value always stores a string;\n"
                    "  append moves the string to the end of the key's array (a string there is one)\n");
    return 2;
}

static QByteArray show(const QJsonValue &v) {
    // Strings print bare, without JSON quotes, so the string 5 and the number 5 look the same in
    // the output.
    if (v.isString()) return v.toString().toUtf8();
    if (v.isArray()) return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    if (v.isObject()) return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    // A scalar: let the document writer spell it.
    QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    // Strips the brackets of the one-element array: true becomes [true], 6 bytes, and the middle 4
    // are kept.
    return a.mid(1, a.size() - 2);
}

int main(int argc, char **argv) {
    QString domain = TARVEL_PREFS_DOMAIN;
    int i = 1;
    // The option counts only as the first argument; without a name after it, it is taken as a
    // command and ends in usage.
    if (i + 1 < argc && !strcmp(argv[i], "--domain")) {
        domain = QString::fromUtf8(argv[i + 1]);
        i += 2;
    }
    if (i >= argc) return usage();
    PrefsStore store(domain);
    const char *cmd = argv[i++];
    int left = argc - i;
    if (!strcmp(cmd, "path") && left == 0) {
        printf("%s\n", store.path().toUtf8().constData());
        return 0;
    }
    if (!strcmp(cmd, "read") && left <= 1) {
        QJsonValue v = left ? store.stored(QString::fromUtf8(argv[i])) : QJsonValue(store.all());
        if (v.isUndefined()) {
            fprintf(stderr, "tarvel_prefs: %s: no such key\n", argv[i]);
            return 1;
        }
        printf("%s\n", show(v).constData());
        return 0;
    }
    if (!strcmp(cmd, "append") && left == 2) {
        QString value = QString::fromUtf8(argv[i + 1]);
        bool ok = store.update(QString::fromUtf8(argv[i]), [&](const QJsonValue &old) {
            QJsonArray list;
            if (old.isArray()) {
                // Dropping equal entries first keeps the value in the list once: appending a to
                // ["a","b"] gives ["b","a"].
                for (const QJsonValue &e : old.toArray())
                    if (e.toString() != value) list.append(e);
            } else if (old.isString() && !old.toString().isEmpty() && old.toString() != value) {
                list.append(old);
            }
            list.append(value);
            return QJsonValue(list);
        });
        if (!ok) fprintf(stderr, "tarvel_prefs: %s not written\n", store.path().toUtf8().constData());
        return ok ? 0 : 1;
    }
    if (!strcmp(cmd, "delete") && left == 1) return store.remove(QString::fromUtf8(argv[i])) ? 0 : 1;
    // The -string form keeps text such as true or 12 from being stored as a boolean or number.
    if (!strcmp(cmd, "write") && (left == 2 || (left == 3 && !strcmp(argv[i + 1], "-string")))) {
        QString key = QString::fromUtf8(argv[i]);
        QJsonValue v;
        if (left == 3) {
            v = QString::fromUtf8(argv[i + 2]);
        } else {
            // Parse as the single element of an array, so scalars parse too.
            QJsonDocument d = QJsonDocument::fromJson(QByteArray("[") + argv[i + 1] + "]");
            bool one = d.isArray() && d.array().size() == 1;
            // The size check catches text that parses only because of the added brackets: 1,2
            // yields two elements and an empty argument none, so both are stored as strings.
            v = one ? d.array().at(0) : QJsonValue(QString::fromUtf8(argv[i + 1]));
        }
        if (!store.set(key, v)) {
            fprintf(stderr, "tarvel_prefs: %s not written\n", store.path().toUtf8().constData());
            return 1;
        }
        return 0;
    }
    return usage();
}
