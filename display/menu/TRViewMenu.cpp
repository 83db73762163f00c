/*
 * Turns a menu item's name and tag into a stored choice for one Android app, and turns the stored
 * choice back into check marks, titles and enabled flags. Both directions ask the window manager
 * for the key guest window at the moment of the call, so the same items serve whichever app is in
 * front. Storing a choice does not touch the items; they show it at the next validate.
 */
#include "display/menu/TRViewMenu.h"

#include "common/prefs/prefs.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QAction>
#include <QGuiApplication>
#include <QWindow>

namespace {

// Used both for writing and for comparing, so the two cannot drift apart. Tag 0 gives a null
// string, which stands for following the default.
QString value_of(const QString &action, int tag) {
    if (action == "mouseMode:") return tag == 1 ? "mouse" : tag == 2 ? "touch" : QString();
    if (action == "scrollMode:") return tag == 1 ? "drag" : tag == 2 ? "wheel" : QString();
    if (action == "windowKind:") return tag == 1 ? "solo" : tag == 2 ? "multi" : QString();
    return QString();
}

} // namespace

TRViewMenu::TRViewMenu(WindowManager &windows, QObject *parent) : QObject(parent), windows_(windows) {
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { windows_.noteMainWindow(); });
}

// The names exclude one another, so at most one branch runs, and an unknown name does nothing.
void TRViewMenu::perform(QAction *item) {
    QString a = item->objectName();
    int tag = item->data().toInt();
    if (a == "desktop:") desktop();
    if (a == "phone:") phone();
    if (a == "resetSize:") resetSize();
    if (a == "clipRich:") clipRich(tag);
    if (a == "mouseMode:") mouseMode(tag);
    if (a == "scrollMode:") scrollMode(tag);
    if (a == "windowKind:") windowKind(tag);
    if (a == "mouseFlip:") mouseFlip();
}

void TRViewMenu::desktop() {
    mode("desktop");
}

void TRViewMenu::phone() {
    mode("phone");
}

void TRViewMenu::mode(const QString &m) {
    GuestWindow *w = windows_.keyGuestWindow();
    if (!w) return;
    // A window without a package still changes its mode; the choice is just not stored.
    if (!w->pkg().isEmpty()) tarvel_set_window_mode(w->pkg(), m);
    // The task's own wish for an orientation no longer turns the window.
    w->declineTurn();
    w->setMode(m);
}

void TRViewMenu::resetSize() {
    GuestWindow *w = windows_.keyGuestWindow();
    if (w && !w->pkg().isEmpty()) tarvel_reset_window_sizes(w->pkg());
}

void TRViewMenu::clipRich(int tag) {
    GuestWindow *w = windows_.keyGuestWindow();
    if (w && !w->pkg().isEmpty()) tarvel_set_clip_rich_app(w->pkg(), tag == 1);
}

void TRViewMenu::mouseMode(int tag) {
    GuestWindow *w = windows_.keyGuestWindow();
    // Tag 0 passes the null string on, and validate takes a null stored value as no choice of the
    // app's own.
    if (w && !w->pkg().isEmpty()) tarvel_set_mouse_mode_app(w->pkg(), value_of("mouseMode:", tag));
}

void TRViewMenu::scrollMode(int tag) {
    GuestWindow *w = windows_.keyGuestWindow();
    if (w && !w->pkg().isEmpty()) tarvel_set_scroll_mode_app(w->pkg(), value_of("scrollMode:", tag));
}

void TRViewMenu::windowKind(int tag) {
    GuestWindow *w = windows_.keyGuestWindow();
    if (w && !w->pkg().isEmpty()) tarvel_set_window_kind_app(w->pkg(), value_of("windowKind:", tag));
}

void TRViewMenu::mouseFlip() {
    GuestWindow *w = windows_.keyGuestWindow();
    if (!w || w->pkg().isEmpty()) return;
    // Any mode other than "touch" flips to "touch". The stored value is an explicit one, so the
    // flip does not lead back to following the default.
    tarvel_set_mouse_mode_app(w->pkg(), tarvel_mouse_mode(w->pkg()) == "touch" ? "mouse" : "touch");
}

void TRViewMenu::validate(QAction *item) const {
    GuestWindow *w = windows_.keyGuestWindow();
    // No key window and a window without a package are treated alike from here on: pkg stays null
    // and has_pkg false.
    QString pkg = w && !w->pkg().isEmpty() ? w->pkg() : QString();
    bool has_pkg = !pkg.isNull();
    QString a = item->objectName();
    int tag = item->data().toInt();
    if (a == "mouseMode:" || a == "scrollMode:" || a == "windowKind:") {
        QString stored;
        if (has_pkg)
            stored = a == "mouseMode:"    ? tarvel_mouse_mode_app(pkg)
                     : a == "scrollMode:" ? tarvel_scroll_mode_app(pkg)
                                          : tarvel_window_kind_app(pkg);
        // With "touch" stored, tag 0 is unchecked because the value is not null, tag 1 compares
        // with "mouse" and fails, and tag 2 is checked. Tag 0 asks isNull because in Qt an empty
        // string equals a null one.
        item->setChecked(tag == 0 ? stored.isNull() : stored == value_of(a, tag));
        // The default can change after the menu was built, so the title naming it is set anew each
        // time.
        if (tag == 0) {
            if (a == "mouseMode:")
                item->setText(tarvel_mouse_default_touch() ? TL("Default (Touch)") : TL("Default (Mouse)"));
            else if (a == "scrollMode:")
                item->setText(tarvel_scroll_default() == "wheel" ? TL("Default (Wheel)")
                                                                 : TL("Default (Drag)"));
            else
                item->setText(tarvel_window_kind_default() == "multi" ? TL("Default (Split Screen)")
                                                                      : TL("Default (Own Window)"));
        }
        item->setEnabled(has_pkg);
    } else if (a == "mouseFlip:" || a == "resetSize:") {
        item->setEnabled(has_pkg);
    } else if (a == "clipRich:") {
        // For an app with formatting on, this is true == true for tag 1 and true == false for tag
        // 0. Without a package the plain item is the checked one.
        item->setChecked((has_pkg && tarvel_clip_rich(pkg)) == (tag == 1));
        // Both items are also disabled while tarvel_clip_rich answers false for a null package,
        // whatever it says for the app.
        item->setEnabled(has_pkg && tarvel_clip_rich(QString()));
    } else if (a == "desktop:" || a == "phone:") {
        // Any mode other than "phone" counts as desktop, so exactly one of the two is checked
        // while there is a window. A package is not needed, just as in mode().
        item->setChecked(w && (tarvel_window_mode(w->pkg()) == "phone") == (a == "phone:"));
        item->setEnabled(w != nullptr);
    }
}
