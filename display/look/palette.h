// The look of the display app's own windows: light or dark (our own
// setting: nothing in the platform tells us), the system colours of both,
// fonts sized in points, and whether the user asked for less motion. Every
// view takes its colours from here, so that a change of appearance reaches
// all of them through one signal.
#pragma once
#include <QColor>
#include <QFont>
#include <QObject>

enum class SysColor {
    Label,
    SecondaryLabel,
    TertiaryLabel,
    Separator,
    Accent,
    Green,
    Orange,
    Blue,
    Indigo,
    Teal,
    Gray,
    WindowBackground,
};

// The colour in the given appearance.
QColor sys_color(SysColor c, bool dark);
// The colour in the current appearance.
QColor sys_color(SysColor c);

// The current appearance. Until set, it follows the platform's palette (a
// dark window colour means dark).
bool look_dark();
// Sets it; observers hear of a change through LookEvents.
void look_set_dark(bool dark);

// Animations of the app's own windows last 0 s when the user asked for
// reduced motion: TARVEL_REDUCE_MOTION set to anything but "0" or empty, or
// the setter.
bool look_reduce_motion();
void look_set_reduce_motion(bool on);
// A duration in milliseconds under the reduced-motion rule.
int look_ms(double seconds);

// The system font at a size in points (pixels here) and a weight.
QFont look_font(double points, QFont::Weight weight = QFont::Normal);

class LookEvents : public QObject {
    Q_OBJECT
  public:
    // The one of the process: it tells of the appearance that look_set_dark()
    // sets for the whole process, which every paint reads through
    // sys_color(), as it follows the application's palette until set.
    static LookEvents *instance();

  signals:
    void appearanceChanged(bool dark);
};
