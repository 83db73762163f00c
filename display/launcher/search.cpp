#include "display/launcher/search.h"

#include <QRegularExpression>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <future>

namespace {

// The transform, made once on a thread of its own (its rules take a while
// to load); null when ICU has none.
std::shared_future<icu::Transliterator *> &transform() {
    static std::shared_future<icu::Transliterator *> made =
        std::async(std::launch::async, [] {
            UErrorCode err = U_ZERO_ERROR;
            icu::Transliterator *t =
                icu::Transliterator::createInstance("Han-Latin; Latin-ASCII", UTRANS_FORWARD, err);
            if (U_FAILURE(err)) {
                delete t;
                t = nullptr;
            }
            return t;
        }).share();
    return made;
}

// Latin letters for any script (Chinese by its pinyin), diacritics gone.
QString to_latin(const QString &name) {
    icu::Transliterator *latin = transform().get();
    if (!latin) return name;
    icu::UnicodeString u((const UChar *)name.utf16(), (int32_t)name.size());
    latin->transliterate(u);
    return QString((const QChar *)u.getBuffer(), u.length());
}

bool ascii(const QString &s) {
    for (QChar c : s)
        if (c.unicode() > 0x7f) return false;
    return true;
}

} // namespace

QString search_fold(const QString &text) {
    QString d = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(d.size());
    for (QChar c : d)
        if (c.category() != QChar::Mark_NonSpacing) out += c;
    return out.toCaseFolded();
}

void search_prepare() {
    transform();
}

SearchKeys search_keys(const QString &name) {
    // Names of plain ASCII are their own Latin form; only others need the
    // (slower) transliteration.
    QString latin = (ascii(name) ? name : to_latin(name)).toLower();
    SearchKeys k;
    static const QRegularExpression blanks("\\s+");
    for (const QString &word : latin.split(blanks, Qt::SkipEmptyParts)) {
        k.full += word;
        k.initials += word[0];
    }
    return k;
}
