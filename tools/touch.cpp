// tarvel_touch: turns tap, swipe, text and key requests, given on its command
// line or as the display app's input lines on its standard input, into Linux
// input event records on the guest's touch screen and keyboard FIFOs.
#include "common/input_event.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_fd = -1;  // the touch screen's FIFO
int g_kfd = -1; // the keyboard's, -1 without one
int g_id = 1;   // tracking id of the next touch
bool g_down;

// The character each Linux key code 0 to 58 types on a US keyboard, without
// and with Shift (0: none).
const char g_plain[] = "\0\033"
                       "1234567890-="
                       "\b\t"
                       "qwertyuiop[]\n"
                       "\0"
                       "asdfghjkl;'`"
                       "\0"
                       "\\zxcvbnm,./"
                       "\0\0\0 \0";
const char g_shift[] = "\0\0"
                       "!@#$%^&*()_+"
                       "\0\0"
                       "QWERTYUIOP{}"
                       "\0\0"
                       "ASDFGHJKL:\"~"
                       "\0"
                       "|ZXCVBNM<>?"
                       "\0\0\0\0\0";
static_assert(sizeof g_plain == 60 && sizeof g_shift == 60);

struct key_pair {
    int android, linux_code;
};
const key_pair ANDROID_KEYS[] = {{3, 172}, {4, 158}, {19, 103}, {20, 108},  {21, 105},  {22, 106}, {61, 15},
                                 {66, 28}, {67, 14}, {111, 1},  {112, 111}, {122, 102}, {123, 107}};

int android_key(int code) {
    for (const key_pair &k : ANDROID_KEYS)
        if (k.android == code) return k.linux_code;
    return 0;
}

linux_input_event ev(uint16_t type, uint16_t code, int32_t value) {
    return {0, 0, type, code, value};
}

// One group of records in one write, so that the reader takes it whole. A
// full FIFO is waited on until it takes the group; a reader that has gone
// ends the tool.
void send(int fd, const linux_input_event *e, size_t n, const char *what) {
    const char *p = (const char *)e;
    size_t left = n * sizeof *e;
    while (left) {
        ssize_t w = write(fd, p, left);
        if (w > 0) {
            p += w;
            left -= (size_t)w;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, -1);
        } else if (w < 0 && errno != EINTR) {
            perror(what);
            exit(1);
        }
    }
}

void touch_down(int x, int y) {
    const linux_input_event e[] = {
        ev(LX_EV_ABS, LX_ABS_MT_SLOT, 0),       ev(LX_EV_ABS, LX_ABS_MT_TRACKING_ID, g_id),
        ev(LX_EV_ABS, LX_ABS_MT_POSITION_X, x), ev(LX_EV_ABS, LX_ABS_MT_POSITION_Y, y),
        ev(LX_EV_KEY, LX_BTN_TOUCH, 1),         ev(LX_EV_SYN, LX_SYN_REPORT, 0)};
    g_id++;
    send(g_fd, e, 6, "tarvel_touch: write");
    g_down = true;
}

void touch_move(int x, int y) {
    const linux_input_event e[] = {ev(LX_EV_ABS, LX_ABS_MT_POSITION_X, x),
                                   ev(LX_EV_ABS, LX_ABS_MT_POSITION_Y, y), ev(LX_EV_SYN, LX_SYN_REPORT, 0)};
    send(g_fd, e, 3, "tarvel_touch: write");
}

void touch_up() {
    const linux_input_event e[] = {ev(LX_EV_ABS, LX_ABS_MT_TRACKING_ID, -1), ev(LX_EV_KEY, LX_BTN_TOUCH, 0),
                                   ev(LX_EV_SYN, LX_SYN_REPORT, 0)};
    send(g_fd, e, 3, "tarvel_touch: write");
    g_down = false;
}

void key_edge(int code, int value) {
    if (g_kfd < 0) return;
    const linux_input_event e[] = {ev(LX_EV_KEY, (uint16_t)code, value), ev(LX_EV_SYN, LX_SYN_REPORT, 0)};
    send(g_kfd, e, 2, "tarvel_touch: keyboard write");
}

void key_press(int code, bool shift) {
    if (shift) key_edge(LX_KEY_LEFTSHIFT, 1);
    key_edge(code, 1);
    usleep(8000);
    key_edge(code, 0);
    if (shift) key_edge(LX_KEY_LEFTSHIFT, 0);
    usleep(8000);
}

// Presses the first key that types c, unshifted before shifted at each
// code; false when none does.
bool type_char(unsigned char c) {
    if (!c) return false;
    for (int code = 2; code <= 57; code++) {
        if ((unsigned char)g_plain[code] == c) {
            key_press(code, false);
            return true;
        }
        if ((unsigned char)g_shift[code] == c) {
            key_press(code, true);
            return true;
        }
    }
    return false;
}

// Types n bytes of text; the count of characters without a key, a character
// being one byte or one UTF-8 sequence.
int type_text(const char *s, size_t n) {
    int missing = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (!type_char(c) && (c & 0xc0) != 0x80) missing++;
    }
    return missing;
}

// One input line (without its newline; len bytes, NUL-terminated).
void handle_line(const char *line, size_t len) {
    if (len >= 2 && line[0] == 'T' && line[1] == ' ') {
        type_text(line + 2, len - 2);
        return;
    }
    if (len >= 2 && line[0] == 'K' && line[1] == ' ') {
        int k = android_key(atoi(line + 2));
        if (k) key_press(k, false);
        return;
    }
    char c;
    int x, y;
    int n = sscanf(line, "%c %d %d", &c, &x, &y);
    if (n == 3 && c == 'D')
        touch_down(x, y);
    else if (n == 3 && c == 'M' && g_down)
        touch_move(x, y);
    else if (n >= 1 && c == 'U' && g_down)
        touch_up();
}

// Lines of at most 1023 bytes, handled as they arrive. The rest of a longer
// line stays part of it: more text of a text line, else ignored, and never
// read as a command of its own.
int stdin_mode() {
    static char line[1024];
    size_t len = 0;
    bool in_tail = false, tail_is_text = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            bool end = buf[i] == '\n';
            if (!end) line[len++] = buf[i];
            if (!end && len < sizeof line - 1) continue;
            line[len] = 0;
            if (!in_tail)
                handle_line(line, len);
            else if (tail_is_text)
                type_text(line, len);
            if (!end && !in_tail) {
                in_tail = true;
                tail_is_text = line[0] == 'T' && line[1] == ' ';
            }
            if (end) in_tail = false;
            len = 0;
        }
    }
    if (len) {
        line[len] = 0;
        if (!in_tail)
            handle_line(line, len);
        else if (tail_is_text)
            type_text(line, len);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: %s <.../dev/input/event0> [tap x y | swipe x1 y1 x2 y2 [ms] | text <ascii> | key "
                "<android key "
                "code>]\n",
                argv[0]);
        return 2;
    }
    g_fd = open(argv[1], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (g_fd < 0) {
        fprintf(stderr, "tarvel_touch: %s: %s\n", argv[1],
                errno == ENXIO ? "nobody has the device open" : strerror(errno));
        return 1;
    }
    size_t plen = strlen(argv[1]);
    if (plen && argv[1][plen - 1] == '0') {
        char *kpath = strdup(argv[1]);
        if (kpath) {
            kpath[plen - 1] = '1';
            g_kfd = open(kpath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            free(kpath);
        }
    }
    // A reader that has gone shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);

    if (argc >= 4) {
        const char *what = argv[2];
        if (!strcmp(what, "text")) {
            int missing = type_text(argv[3], strlen(argv[3]));
            if (missing) fprintf(stderr, "tarvel_touch: %d character(s) have no key\n", missing);
            return 0;
        }
        if (!strcmp(what, "key")) {
            int k = android_key(atoi(argv[3]));
            if (k)
                key_press(k, false);
            else
                fprintf(stderr, "tarvel_touch: no key for that code\n");
            return 0;
        }
        if (!strcmp(what, "tap") && argc >= 5) {
            touch_down(atoi(argv[3]), atoi(argv[4]));
            usleep(60000);
            touch_up();
            return 0;
        }
        if (!strcmp(what, "swipe") && argc >= 7) {
            long long x1 = atoi(argv[3]), y1 = atoi(argv[4]), x2 = atoi(argv[5]), y2 = atoi(argv[6]);
            int steps = 18;
            if (argc >= 8) {
                int ms = atoi(argv[7]);
                steps = (ms > 16 ? ms : 16) / 16;
            }
            touch_down((int)x1, (int)y1);
            for (int i = 1; i <= steps; i++) {
                usleep(16000);
                touch_move((int)(x1 + (x2 - x1) * i / steps), (int)(y1 + (y2 - y1) * i / steps));
            }
            usleep(16000);
            touch_up();
            return 0;
        }
    }
    return stdin_mode();
}
