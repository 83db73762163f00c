// Guest sockets and the socket directory.
#pragma once

// The socket directory of this process's guest root, computed and made on
// first use (the id file is written then); null when it cannot be had.
const char *tarvel_sock_dir();

// Records guest_path as the name of a listening socket made for the guest.
void tarvel_sock_named(int fd, const char *guest_path);

// Whether pid is a live runner process of this guest (it has an id file).
bool tarvel_is_guest_pid(int pid);

// In a fork child: the directory is computed again, which writes the
// child's id file.
void tarvel_sock_forked();
// In the parent right after a fork: the child's id file, with this
// process's ids, so that the child can be signalled at once.
void tarvel_sock_child_forked(int pid);
// The guest changed its uid or gid: the id file is written again.
void tarvel_sock_ids_changed();
// Posts a Linux signal to another runner process through its signal post
// file and wakes it with SIGUSR1; -1 when the file cannot be made.
int tarvel_post_signal_to(int pid, int sig);
// Reads and removes this process's signal post file: the signal, or 0.
int tarvel_take_posted_signal();
