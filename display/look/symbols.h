// The symbols of the display app's own windows and menus: a small set of
// pictures of our own, one SVG each, keyed by the symbol names the app uses
// ("gearshape", "xmark.circle.fill", ...). Each is drawn in black on a 24 by
// 24 grid; parts drawn in white are holes. They are tinted when drawn.
#pragma once
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

// Stroke weights, as a font's: thinner or bolder lines of the same picture.
enum class SymbolWeight { Light, Regular, Medium, Semibold, Bold };

bool symbol_known(const QString &name);
QStringList symbol_names();
// The symbol as a square of points (pixels at a ratio of 1) in one colour,
// drawn for the device pixel ratio dpr; a null pixmap for an unknown name.
// Drawn pictures are kept, so asking again is cheap.
QPixmap symbol_pixmap(const QString &name, double points, const QColor &color,
                      SymbolWeight weight = SymbolWeight::Regular, double dpr = 1);
// The same as an icon for menus and buttons, with a dimmed picture for the
// disabled state; a null icon for an unknown name.
QIcon symbol_icon(const QString &name, double points, const QColor &color,
                  SymbolWeight weight = SymbolWeight::Regular);
