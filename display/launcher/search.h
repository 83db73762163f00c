// The launcher's search keys: an app's name in Latin letters (Chinese
// names by their pinyin, without tones), whole and as initials, and the
// folded form in which names, packages and queries are compared (case,
// diacritics and character width ignored).
#pragma once
#include <QString>

struct SearchKeys {
    QString full;     // the Latin name, lower case, without blanks: "ditu", "googlemaps"
    QString initials; // the first letter of each of its words: "dt", "gm"
};

SearchKeys search_keys(const QString &name);
// Starts loading the transform that search_keys needs for names that are
// not plain ASCII, so that the first such name does not wait long for it.
void search_prepare();
// The text with case, diacritics and width folded away, for "contains" tests.
QString search_fold(const QString &text);
