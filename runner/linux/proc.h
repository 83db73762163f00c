// The synthesized /proc: files made on the spot as scratch files holding
// their text, directories as scratch directories, the Linux stat of the
// paths and of the process's own descriptor links, and the pool of scratch
// files behind the synthesized files.
#pragma once
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>

// What the synthesized /proc answers for a path, one way for every entry
// point here: a guest descriptor or 0, minus a Linux errno, or
// TARVEL_PROC_PASS when the path is none of its own (it is then an ordinary
// guest path).
constexpr int TARVEL_PROC_PASS = INT_MIN;

// Opens a synthesized /proc path.
int tarvel_proc_open(const char *path, bool cloexec);
// -EACCES for an entry of another process of the guest that Linux shows
// only to a caller that may trace it (its memory, environment, descriptors,
// maps and links) when this one may not; else 0.
int tarvel_proc_guarded(const char *path);
// A transaction file (1 the SELinux context file, 2 the thread's fscreate
// file) holding text: a guest descriptor or minus a Linux errno.
int64_t tarvel_txn_open(int kind, const char *text, bool cloexec);

// Turns a path the guest gave relative to a /proc directory, or an absolute
// one with "." parts below /proc, into the absolute guest path it means.
// False when the path stays as it is.
bool tarvel_proc_prepare(int dirfd, const char *path, bool nofollow, char *out);
// Removes the scratch directories that stood for /proc directories of
// process pid (this process, at its end, or a child that was killed).
void tarvel_proc_scratch_remove(int pid);
// N of "/proc/self/fd/N" (or the own pid's) with nothing after it, else -1.
int tarvel_proc_fd_num(const char *path);
// Whether path is one the synthesized /proc answers.
bool tarvel_proc_is_synth(const char *path);
// The stat of a synthesized path: 0 with st filled.
int tarvel_proc_synth_stat(const char *path, struct statx *st);
// The stat of an own-descriptor path: 0 with st filled, or with *target the
// descriptor to stat when following.
int tarvel_proc_fd_stat(const char *path, bool nofollow, struct statx *st, int *target);

// The entry at a position of the /proc listing after the host's entries:
// false past the last.
bool tarvel_proc_dirent(int pos, char *name, size_t n, uint8_t *type, uint64_t *ino);

// The path of a mapped file at exactly [start, end), for the map_files links.
bool tarvel_proc_map_file(uint64_t start, uint64_t end, char *out, size_t n);

// The pool of synthesized files: a guest copy of a pooled file was made
// (the slot's file can no longer be emptied and reused), a pooled
// descriptor was closed.
void tarvel_synth_shared(int fd);
void tarvel_synth_release(int slot);
// Fork: the parent marks every pool file in use as shared before the fork;
// the child makes the pool its own (new lock, free pool files closed), so
// that parent and child never rewrite each other's files.
void tarvel_synth_fork_prepare();
void tarvel_synth_forked();
// "[tarvel] generated files: ..." for the exit statistics.
void tarvel_synth_stats();
