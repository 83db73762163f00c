// Persistent properties: the file "data/property/persistent_properties" of the
// guest root in the guest's protocol buffer form, loaded at start and written
// anew (under a temporary name, synced, then renamed) for every change before
// the change is answered: an answered set survives a crash, and one the disk
// cannot take is answered as failed.
#include "initd/initd.h"

#include "common/prop_area.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {
constexpr int PERSIST_MAX = 512;
constexpr size_t PERSIST_NAME_MAX = 127;
constexpr off_t PERSIST_FILE_MAX = 16777215;
const char PERSIST_DIR[] = "data/property";
const char PERSIST_FILE[] = "persistent_properties";

struct persist_entry {
    char name[PERSIST_NAME_MAX + 1];
    char value[TARVEL_PROP_VALUE_MAX];
};
persist_entry g_persist[PERSIST_MAX];
int g_npersist;
char g_persist_path[4200];

struct reader {
    const uint8_t *p, *end;
    bool varint(uint64_t *v) {
        *v = 0;
        for (int i = 0; i < 9 && p < end; i++) {
            uint8_t b = *p++;
            *v |= (uint64_t)(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    // Reads one field's key and, for wire type 2, its bytes; skips the others.
    bool field(uint32_t *num, const uint8_t **bytes, uint64_t *len) {
        uint64_t key, v;
        if (!varint(&key)) return false;
        *num = (uint32_t)(key >> 3);
        *bytes = nullptr;
        switch (key & 7) {
        case 0:
            return varint(&v);
        case 1:
            return skip(8);
        case 5:
            return skip(4);
        case 2:
            if (!varint(len) || *len > (uint64_t)(end - p)) return false;
            *bytes = p;
            p += *len;
            return true;
        default:
            return false;
        }
    }
    bool skip(size_t n) {
        if ((size_t)(end - p) < n) return false;
        p += n;
        return true;
    }
};

// Copies a string field into out when it fits (with its NUL), else leaves it empty.
void take(const uint8_t *b, uint64_t len, char *out, size_t cap) {
    out[0] = 0;
    if (len >= cap) return;
    memcpy(out, b, len);
    out[len] = 0;
}

int find_entry(const char *name) {
    for (int i = 0; i < g_npersist; i++)
        if (strcmp(g_persist[i].name, name) == 0) return i;
    return -1;
}

// Sets name=value in the table, as a new entry when it has none.
void enter(const char *name, const char *value) {
    int i = find_entry(name);
    if (i < 0) {
        i = g_npersist++;
        snprintf(g_persist[i].name, sizeof g_persist[i].name, "%s", name);
    }
    snprintf(g_persist[i].value, sizeof g_persist[i].value, "%s", value);
}

void put_varint(std::string &s, uint64_t v) {
    while (v >= 0x80) {
        s += (char)(v | 0x80);
        v >>= 7;
    }
    s += (char)v;
}

void put_record(std::string &out, const char *name, const char *value) {
    std::string rec;
    size_t nl = strlen(name), vl = strlen(value);
    rec += '\x0a';
    put_varint(rec, nl);
    rec.append(name, nl);
    rec += '\x12';
    put_varint(rec, vl);
    rec.append(value, vl);
    out += '\x0a';
    put_varint(out, rec.size());
    out += rec;
}

// Writes the file anew from the table with name=value in it (in the place
// of its entry, else last): under a temporary name, synced, renamed over
// the file, and the rename synced. False with errno when any step failed;
// the old file is then left as it was.
bool rewrite_with(const char *name, const char *value) {
    std::string out;
    bool placed = false;
    for (int i = 0; i < g_npersist; i++) {
        bool here = strcmp(g_persist[i].name, name) == 0;
        put_record(out, g_persist[i].name, here ? value : g_persist[i].value);
        placed |= here;
    }
    if (!placed) put_record(out, name, value);
    int dir = root_dir(PERSIST_DIR, 0700);
    char tmp[300];
    int fd = dir >= 0 ? root_create_temp(dir, PERSIST_FILE, ".tmp", 0600, tmp, sizeof tmp) : -1;
    bool ok = fd >= 0 && write(fd, out.data(), out.size()) == (ssize_t)out.size() && fsync(fd) == 0;
    int e = ok ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && ok) ok = false, e = errno;
    if (ok && renameat(dir, tmp, dir, PERSIST_FILE) != 0) ok = false, e = errno;
    if (ok && fsync(dir) != 0) ok = false, e = errno;
    if (!ok && fd >= 0) unlinkat(dir, tmp, 0);
    if (dir >= 0) close(dir);
    // A short write on a full disk leaves errno untouched.
    errno = e ? e : ENOSPC;
    return ok;
}
} // namespace

void persist_load() {
    snprintf(g_persist_path, sizeof g_persist_path, "%s/%s/%s", g_root, PERSIST_DIR, PERSIST_FILE);
    int fd = root_file(PERSIST_DIR, PERSIST_FILE, O_RDONLY);
    struct stat st;
    int count = 0;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= 1 && st.st_size <= PERSIST_FILE_MAX) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[st.st_size]);
        if (pread(fd, buf.get(), st.st_size, 0) == st.st_size) {
            reader top{buf.get(), buf.get() + st.st_size};
            uint32_t num;
            const uint8_t *b;
            uint64_t len;
            while (top.p < top.end && top.field(&num, &b, &len)) {
                if (num != 1 || !b) continue;
                reader rec{b, b + len};
                char name[PERSIST_NAME_MAX + 1] = "", value[TARVEL_PROP_VALUE_MAX] = "";
                bool whole = true;
                while (rec.p < rec.end && (whole = rec.field(&num, &b, &len))) {
                    if (b && num == 1) take(b, len, name, sizeof name);
                    if (b && num == 2) take(b, len, value, sizeof value);
                }
                if (!whole) break;
                if (strncmp(name, "persist.", 8) != 0 || g_npersist == PERSIST_MAX) continue;
                if (prop_store(name, value, false) == PROP_OK) {
                    enter(name, value);
                    count++;
                }
            }
        }
    }
    if (fd >= 0) close(fd);
    prop_store("ro.persistent_properties.ready", "true", true);
    say("persistent properties: %d from %s\n", count, g_persist_path);
}

uint32_t persist_store(const char *name, const char *value) {
    if (strlen(name) > PERSIST_NAME_MAX) return PROP_OK;
    int i = find_entry(name);
    if (i >= 0 && strcmp(g_persist[i].value, value) == 0) return PROP_OK;
    if (i < 0 && g_npersist == PERSIST_MAX) {
        say("too many persistent properties: %s not kept\n", name);
        return PROP_OK;
    }
    if (!rewrite_with(name, value)) {
        say("persistent properties: %s\n", strerror(errno));
        return PROP_ERR_SET_FAILED;
    }
    enter(name, value);
    return PROP_OK;
}
