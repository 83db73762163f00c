/*
 * Polls one agent file from step() and turns its text into an ImeState. A file stamp spares the
 * reading while nothing moved, take() parses the lines into the state in place, and a copy made
 * beforehand decides which signals go out. changed() goes before fieldLeft(), so followers hold
 * the new state when the field is dropped.
 */
#include "display/tick/ImeWatch.h"

#include "display/app/log.h"
#include "display/guest/GuestFiles.h"

#include <cstdio>

ImeWatch::ImeWatch(const GuestFiles &agent, QObject *parent) : QObject(parent), agent_(agent) {}

void ImeWatch::step() {
    struct stat st;
    if (!agent_.stat("tarvel-ime.txt", &st)) {
        if (state_.present) {
            state_.present = false;
            emit changed(state_);
        }
        return;
    }
    if (FileStamp::of(st) == stamp_ && state_.present) return;
    stamp_ = FileStamp::of(st);
    // Copied before present is set, so a file that comes back counts as a change even with the
    // same contents.
    ImeState before = state_;
    state_.present = true;
    QByteArray raw;
    if (agent_.read("tarvel-ime.txt", &raw, 65536)) take(raw);
    if (!(state_ == before)) emit changed(state_);
    if (before.focus != 0 && state_.focus == 0) emit fieldLeft();
}

void ImeWatch::take(const QByteArray &raw) {
    ImeState &ime = state_;
    for (const QByteArray &full : raw.split('\n')) {
        QByteArray line = full.left(255);
        if (line.startsWith("focus")) {
            // Zeroed first: a focus line that does not parse then means no focus.
            ime.focus = ime.type = 0;
            char pkg[128] = "";
            // With the two numbers but no package, the earlier package stays.
            if (sscanf(line.constData(), "focus %d %d %127s", &ime.focus, &ime.type, pkg) >= 3) {
                ime.pkg = QString::fromUtf8(pkg);
                // It keys the app's settings: a package or nothing.
                if (!valid_package(ime.pkg)) {
                    dlog("ime: a bad package left out: %s\n", pkg);
                    ime.pkg.clear();
                }
            }
        } else if (line.startsWith("cursor")) {
            sscanf(line.constData(), "cursor %d %d %d", &ime.cursor[0], &ime.cursor[1], &ime.cursor[2]);
        }
    }
    if (log_verbose())
        dlog("ime: focus %d type %d cursor %d %d-%d\n", ime.focus, ime.type, ime.cursor[0], ime.cursor[1],
             ime.cursor[2]);
}
