// The display app's command line: every option of window, frame buffer and
// preview modes, matched exactly and left to right.
#pragma once
#include <QString>
#include <QStringList>

struct DisplayOptions {
    QString scene; // the layer list; every plain word sets it, the last one wins
    QString fb;
    bool window = false;
    QString input, tasks, commands;
    QString title = "Tarvel";
    double zoom = 1.0;
    int tap_x = -1, tap_y = -1;
    QString snapshot;
    double tap_after = 3;
    double seconds = 0;
    bool verbose = false;
    bool keep_caption = false;
    QString apps, icons, launch, click_file, record, record_gate, headless, vsync;
    double record_fps = 10;
    double idle_pause = 0;
    QString install, uninstall;
    double install_after = 30;
    QString minimize_test;
    QString pause_root;

    // Nothing is shown on screen: snapshots go to the --headless folder.
    bool is_headless() const { return !headless.isEmpty(); }
    // Neither mode, no scene file, or a zoom not above 0.
    bool usage_error() const { return scene.isEmpty() || (fb.isEmpty() && !window) || !(zoom > 0); }
};

inline constexpr const char *TARVEL_DISPLAY_USAGE =
    "usage: tarvel_display <scene file> (--fb <screen.fb> | --window [--tasks f --commands fifo] [--input "
    "pipe]) ...\n";

// args excludes the program name.
DisplayOptions parse_options(const QStringList &args);

// The longest leading decimal number of s (sign, digits, a fraction), 0 when
// there is none.
double lenient_number(const QString &s);
int lenient_int(const QString &s);
