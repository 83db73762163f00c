// The two files the service shares with the display app, the layer list and
// the frame buffer file. Both lie in the guest's /data/local/tmp, where any
// process of the service's uid can cut them short; a mapping of a cut file
// faults on its next access, so the service never maps them: it writes with
// positioned writes (a cut file is made whole again) and reads with
// positioned reads (what is cut reads as zero). A file that exists is never
// shrunk: the display app has it mapped.
#pragma once
#include "common/screen_layers.h"

#include <cstddef>
#include <cstdint>

struct shared_file {
    int fd = -1;
    uint64_t size = 0;    // the length it is kept at
    const char *what = ""; // for the log
};

// Opens (or makes, mode 0644) the file at path and grows it to size; false
// (nothing opened) on failure.
bool shared_file_open(shared_file &f, const char *path, uint64_t size);
// Grows a file that was cut back to its size (logged the first times).
void shared_file_whole(shared_file &f);
void shared_file_write(const shared_file &f, uint64_t off, const void *p, size_t n);
// The bytes at off; what the file no longer holds reads as zero.
void shared_file_read(const shared_file &f, uint64_t off, void *p, size_t n);
// Moves a 32-bit word that readers load while it changes from a value with
// the busy bit set to one without it, so that a reader that meets the write
// part-way, old bytes beside new ones, still sees the busy bit until the last
// step, which changes the busy bit's byte alone.
void shared_file_settle(const shared_file &f, uint64_t off, uint32_t from, uint32_t to, uint32_t busy);

// The layer list: its file, and what this service last wrote into it (the
// records, count, scene counter and sequence word; the reader's words are
// read from the file when they are wanted).
struct layer_file {
    shared_file file;
    tarvel_layer_list mine;
};

// Opens or makes the layer list for a display of width x height. A list
// that was there (the display app may have it mapped, and may have taken
// scenes from it) is reset in place under its sequence word, which goes on
// from its value; a new one starts at 0.
bool layers_open(layer_file &l, const char *path, uint32_t width, uint32_t height);
// Opens a scene: the header and the odd sequence word go out; returns the word.
uint32_t layers_begin(layer_file &l);
// Closes the scene opened with odd word s: records 0..count-1 of mine, the
// count, the scene counter and the even word go out; returns it.
uint32_t layers_end(layer_file &l, uint32_t s, uint32_t count);
uint64_t layers_heartbeat(const layer_file &l);
void layers_reader_words(const layer_file &l, uint32_t *taken, uint32_t *done);
