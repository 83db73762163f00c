// The Mac pasteboard as the clipboard sync sees it: a change count that moves
// whenever another program puts something on it, a plain text and an HTML.
#pragma once
#include <QString>

class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    virtual long changeCount() = 0;
    virtual QString text() = 0;
    virtual QString html() = 0;
    // Replaces the contents (the count moves, as after any change).
    virtual void put(const QString &text, const QString &html) = 0;

    // The general pasteboard, or with TARVEL_CLIPBOARD_TEST naming one, a
    // private pasteboard in a file that tests can write from outside.
    static Pasteboard *make();
};
