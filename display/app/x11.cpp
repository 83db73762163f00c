/*
 * Looks up an atom by name, waiting for the server's reply on each call.
 */
#include "display/app/x11.h"

#include <cstdlib>
#include <cstring>

xcb_atom_t x11_atom(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
}
