// Guest sockets and the socket directory.
#pragma once

// The socket directory of this process's guest root, computed and made on
// first use (the id file is written then); null when it cannot be had.
const char *tarvel_sock_dir();

// Records guest_path as the name of a listening socket made for the guest.
void tarvel_sock_named(int fd, const char *guest_path);

// Whether pid is a live runner process of this guest (it has an id file).
bool tarvel_is_guest_pid(int pid);
