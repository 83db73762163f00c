/*
 * Doubles each ampersand, so that "R&D" comes out as "R&&D".
 */
#include "display/look/MenuText.h"

QString menu_title(const QString &name) {
    QString t = name;
    return t.replace(QLatin1Char('&'), QLatin1String("&&"));
}
