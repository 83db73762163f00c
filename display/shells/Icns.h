// The shells' icon file "app.icns": "icns", a big-endian total length, then
// six entries (type, big-endian length, PNG) of the app's icon drawn on a
// transparent square with a soft shadow.
#pragma once
#include <QByteArray>
#include <QImage>

struct IcnsEntry {
    const char *type;
    int pixels;
};
inline constexpr IcnsEntry kIcnsEntries[6] = {{"ic10", 1024}, {"ic09", 512}, {"ic08", 256},
                                              {"ic07", 128},  {"ic13", 256}, {"ic14", 512}};

// The S by S RGBA picture of the icon: the source in the square at 100/1024
// of S with side 824/1024 of S, over a shadow of black at alpha 0.3 blurred
// by 18/1024 of S and 8/1024 of S lower.
QImage icns_picture(const QImage &source, int size);
// The whole file; empty when one of the pictures cannot be made.
QByteArray icns_file(const QImage &source);
// The PNG of the entry of this type in an icns file; empty when none.
QByteArray icns_png(const QByteArray &icns, const char *type);
