// Small answers of the X server that several folders ask for, on a
// connection the caller holds (Qt's, or one of its own).
#pragma once
#include <xcb/xcb.h>

// The atom of the name, interned if it is new; XCB_NONE when the server
// does not answer.
xcb_atom_t x11_atom(xcb_connection_t *c, const char *name);
