// Another program that holds a global shortcut: grabs Ctrl+Alt+A on the
// root window, says so, and keeps it until it is ended.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Finds the keycode in the server's own keyboard mapping, since keycodes differ between layouts,
// and reports the grab only after the server has accepted it; a failed step exits with 1.
int main() {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) return 1;
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, (xcb_keycode_t)first, (uint8_t)count), nullptr);
    if (!r) return 1;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(r);
    int code = 0;
    // Looks at each keycode's first, unshifted keysym: with first 8, a match at i = 30 gives code
    // 38.
    for (int i = 0; i < count && !code; i++)
        if (syms[i * r->keysyms_per_keycode] == 0x61) code = first + i;
    free(r);
    xcb_void_cookie_t k = xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                               (xcb_keycode_t)code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t *e = xcb_request_check(c, k)) {
        free(e);
        return 1;
    }
    printf("grabbed\n");
    // Into a pipe or file stdout is block-buffered, so a waiting reader would otherwise see
    // nothing.
    fflush(stdout);
    // The server drops the grab once this connection closes.
    for (;;) pause();
}
