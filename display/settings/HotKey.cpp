/*
 * Grabs one key combination on the X root window and emits pressed() when it arrives. apply looks
 * up the entry, translates its key and modifiers to X's and grabs it; nativeEventFilter then
 * compares incoming key presses with keycode_ and mods_. A keycode_ of 0 means that nothing is
 * grabbed, which both release and the filter test first.
 */
#include "display/settings/HotKey.h"

#include "common/prefs/prefs.h"
#include "display/app/log.h"

#include <QGuiApplication>
#include <QKeySequence>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// The Mac's modifier bits.
constexpr int kCmd = 256, kShift = 512, kOption = 2048, kControl = 4096;
// X's: Shift, Lock, Control, Mod1 (Alt), Mod2 (NumLock), Mod4 (Super).
constexpr unsigned kXShift = 1, kXLock = 2, kXControl = 4, kXMod1 = 8, kXNumLock = 16, kXMod4 = 64;

// Null when there is no application object or Qt does not run on X11; callers must check before
// using it.
xcb_connection_t *x_connection() {
    auto *x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x ? x->connection() : nullptr;
}

// The root of the first screen, or 0 when the server reports none.
xcb_window_t root_window(xcb_connection_t *c) {
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    return it.rem ? it.data->root : 0;
}

// The Mac mask 2304 is 2048 + 256, Option and Command, and gives 8 | 4 = 12. The mask 6144 gives
// 64 | 8 = 72.
unsigned x_modifiers(int mac) {
    unsigned m = 0;
    if (mac & kCmd) m |= kXControl;
    if (mac & kShift) m |= kXShift;
    if (mac & kOption) m |= kXMod1;
    if (mac & kControl) m |= kXMod4;
    return m;
}

// The key symbol of the Mac's key: A, or the space bar.
uint32_t keysym_of(int mac_key) {
    // Covers just the two keys in the table: any code other than 49 is taken as A, so a new key in
    // the table needs a case here and in hotkey_title.
    return mac_key == 49 ? 0x20 : 0x61;
}

// The first key code whose unshifted symbol is sym, 0 when none is.
int keycode_of(xcb_connection_t *c, uint32_t sym) {
    const xcb_setup_t *setup = xcb_get_setup(c);
    // X key codes lie between 8 and 255, so the count is at most 248 and fits the request's one
    // byte.
    int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, (xcb_keycode_t)first, (uint8_t)count), nullptr);
    if (!r) return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(r);
    int per = r->keysyms_per_keycode, found = 0;
    // The reply holds per symbols for each key code, the unshifted one first. With per 7 and first
    // 8, i = 30 reads syms[210] and stands for key code 38.
    for (int i = 0; i < count && !found; i++)
        if (per > 0 && syms[i * per] == sym) found = first + i;
    free(r);
    return found;
}

// X matches a grab's modifiers exactly, so without these variants the shortcut would stop working
// while CapsLock or NumLock is on.
const unsigned kVariants[] = {0, kXLock, kXNumLock, kXLock | kXNumLock};

} // namespace

const QList<HotKeyEntry> &hotkeys() {
    static const QList<HotKeyEntry> table = {
        {"optcmd-a", 0, 2304},       // A with Command and Option
        {"ctrlopt-space", 49, 6144}, // Space with Control and Option
        {"opt-space", 49, 2048},     // Space with Option
        {"cmdshift-space", 49, 768}, // Space with Command and Shift
        {"off", 0, 0},
    };
    return table;
}

QString hotkey_title(const HotKeyEntry &e) {
    // Zero modifiers mark the "off" entry; apply uses the same test.
    if (!e.mac_modifiers) return TL("None");
    Qt::Key key = e.mac_key == 49 ? Qt::Key_Space : Qt::Key_A;
    Qt::KeyboardModifiers m;
    if (e.mac_modifiers & kCmd) m |= Qt::ControlModifier;
    if (e.mac_modifiers & kShift) m |= Qt::ShiftModifier;
    if (e.mac_modifiers & kOption) m |= Qt::AltModifier;
    if (e.mac_modifiers & kControl) m |= Qt::MetaModifier;
    return QKeySequence(QKeyCombination(m, key)).toString(QKeySequence::NativeText);
}

HotKey::~HotKey() {
    release();
}

// Ungrabs with the stored key and modifiers, so it must run before apply overwrites them. A second
// call does nothing, because keycode_ is 0 by then.
void HotKey::release() {
    xcb_connection_t *c = x_connection();
    if (!c || !keycode_) return;
    xcb_window_t root = root_window(c);
    for (unsigned v : kVariants) xcb_ungrab_key(c, (xcb_keycode_t)keycode_, root, (uint16_t)(mods_ | v));
    xcb_flush(c);
    keycode_ = 0;
}

void HotKey::apply(const QString &id) {
    xcb_connection_t *c = x_connection();
    // The filter is installed once, at the first apply that has an X connection, and stays in
    // place across later changes.
    if (!installed_ && c) {
        qGuiApp->installNativeEventFilter(this);
        installed_ = true;
    }
    release();
    failed_ = false;
    const HotKeyEntry *e = nullptr;
    for (const HotKeyEntry &h : hotkeys())
        if (id == h.id) e = &h;
    if (!e || e->mac_modifiers == 0 || !c) return;
    int code = keycode_of(c, keysym_of(e->mac_key));
    unsigned mods = x_modifiers(e->mac_modifiers);
    xcb_window_t root = root_window(c);
    // A key missing from the keyboard mapping counts as a refusal, and no grab is tried.
    bool taken = code == 0;
    QList<unsigned> grabbed;
    for (unsigned v : kVariants) {
        if (taken) break;
        // The checked request lets xcb_request_check wait for the server's answer, so a refusal is
        // known before the next variant is tried.
        xcb_void_cookie_t k = xcb_grab_key_checked(c, 1, root, (uint16_t)(mods | v), (xcb_keycode_t)code,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // BadAccess: another client holds the grab.
        if (xcb_generic_error_t *err = xcb_request_check(c, k)) {
            taken = true;
            free(err);
        } else {
            grabbed << v;
        }
    }
    // The grab is all or nothing: if one variant is refused, those already made are undone, and
    // keycode_ stays 0 from release.
    if (taken) {
        for (unsigned v : grabbed) xcb_ungrab_key(c, (xcb_keycode_t)code, root, (uint16_t)(mods | v));
        xcb_flush(c);
    } else {
        keycode_ = code;
        mods_ = mods;
    }
    failed_ = taken;
    dlog("global shortcut %s: %s\n", e->id, taken ? "taken by another program" : "registered");
}

bool HotKey::nativeEventFilter(const QByteArray &type, void *message, qintptr *) {
    if (type != "xcb_generic_event_t" || !keycode_) return false;
    auto *ev = (xcb_generic_event_t *)message;
    // The top bit marks an event sent by another client; masking it off leaves the event type.
    if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto *k = (xcb_key_press_event_t *)ev;
    // Drops CapsLock, NumLock and the bits above the eight modifiers, such as mouse buttons.
    // Ctrl+Alt with NumLock is 4 + 8 + 16 = 28 and becomes 12, which equals mods_ for that
    // shortcut.
    unsigned mods = k->state & ~(kXLock | kXNumLock) & 0xff;
    if (k->detail != keycode_ || mods != mods_) return false;
    // Handled on the main queue, after the event.
    QMetaObject::invokeMethod(
        this, [this] { emit pressed(); }, Qt::QueuedConnection);
    return true;
}
