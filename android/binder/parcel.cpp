// Parcels: values, strings, objects and status headers, each read checked
// against the data that is there.
#include "android/binder/internal.h"

#include <android/binder_parcel_utils.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace tarvel_binder;

namespace {

// Rounds up to whole words: 5 gives 8, while 8 and 0 stay as they are.
constexpr size_t pad4(size_t n) {
    return (n + 3) & ~size_t(3);
}

// Room for n more bytes at the position, or an error. The buffer grows by
// doubling: a parcel is written a word at a time.
binder_status_t room(AParcel *p, size_t n) {
    // A received parcel lies in the driver's read-only mapping and cannot be written.
    if (p->in) return STATUS_INVALID_OPERATION;
    if (p->pos + n > INT32_MAX) return STATUS_NO_MEMORY;
    // buf.size() is the room and p->size the data: three 4-byte writes to an empty parcel make
    // room for 4, 8 and then 16 bytes.
    if (p->buf.size() < p->pos + n) p->buf.resize(std::max(p->pos + n, 2 * p->buf.size()));
    return STATUS_OK;
}

// The padding is zeroed so that old bytes of the buffer do not reach the receiver. After a move
// back, a write overwrites in place, and size grows only if the position passes it.
binder_status_t put(AParcel *p, const void *v, size_t n) {
    size_t padded = pad4(n);
    if (binder_status_t s = room(p, padded)) return s;
    memcpy(p->buf.data() + p->pos, v, n);
    memset(p->buf.data() + p->pos + n, 0, padded - n);
    p->pos += padded;
    p->size = std::max(p->size, p->pos);
    return STATUS_OK;
}

binder_status_t get(const AParcel *p, void *v, size_t n) {
    size_t padded = pad4(n);
    // pos is compared first because the subtraction is unsigned, and read_string16 can leave pos 2
    // bytes past size when a string's padding is absent. On failure the position and *v stay as
    // they were.
    if (p->pos > p->size || p->size - p->pos < padded) return STATUS_NOT_ENOUGH_DATA;
    memcpy(v, p->data() + p->pos, n);
    p->pos += padded;
    return STATUS_OK;
}

// A value of a whole number of words, stored in place.
template <class T> binder_status_t put_value(AParcel *p, T v) {
    static_assert(sizeof v % 4 == 0);
    if (binder_status_t s = room(p, sizeof v)) return s;
    memcpy(p->buf.data() + p->pos, &v, sizeof v);
    p->pos += sizeof v;
    p->size = std::max(p->size, p->pos);
    return STATUS_OK;
}
template <class T> binder_status_t get_value(const AParcel *p, T *v) {
    return get(p, v, sizeof *v);
}

// Whether an object lies at off: it must be listed, as the driver lists
// the objects it translated; anything else is plain data.
bool listed(const AParcel *p, uint64_t off) {
    // Both searches need ascending offsets; put_object keeps our own list sorted.
    if (p->in) return std::binary_search(p->in_objects, p->in_objects + p->in_count, off);
    return std::binary_search(p->objects.begin(), p->objects.end(), off);
}

// The offset is taken before put moves the position. It is inserted in sorted place rather than
// appended, as the object may be written after a move back.
binder_status_t put_object(AParcel *p, const flat_object &o, bool list) {
    uint64_t off = p->pos;
    binder_status_t s = put(p, &o, sizeof o);
    if (s != STATUS_OK || !list) return s;
    p->objects.insert(std::upper_bound(p->objects.begin(), p->objects.end(), off), off);
    return STATUS_OK;
}

// An unlisted number that merely looks like a handle is refused, and the position goes back so
// that the bytes can be read as something else.
binder_status_t get_object(const AParcel *p, flat_object *o) {
    uint64_t off = p->pos;
    binder_status_t s = get(p, o, sizeof *o);
    if (s != STATUS_OK) return s;
    if (listed(p, off)) return STATUS_OK;
    // A null binder is written without being listed.
    if (o->type == TYPE_BINDER && o->binder == 0 && o->cookie == 0) return STATUS_OK;
    p->pos = off;
    return STATUS_BAD_TYPE;
}

} // namespace

namespace tarvel_binder {

// The lead byte gives the length and the top bits, and each further byte adds 6 bits: e2 82 ac
// gives 0x2, 0x82 and then 0x20ac. A byte that cannot lead a sequence becomes U+FFFD by itself.
std::u16string to_utf16(const char *s, size_t n) {
    std::u16string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80)
            cp = c, len = 1;
        else if ((c & 0xe0) == 0xc0)
            cp = c & 0x1f, len = 2;
        else if ((c & 0xf0) == 0xe0)
            cp = c & 0x0f, len = 3;
        else if ((c & 0xf8) == 0xf0)
            cp = c & 0x07, len = 4;
        else
            cp = 0xfffd, len = 1;
        if (i + len > n) len = n - i, cp = 0xfffd;
        for (size_t k = 1; k < len; k++) cp = cp << 6 | ((uint8_t)s[i + k] & 0x3f);
        i += len;
        // Beyond 16 bits a surrogate pair is needed: 0x1f600 less 0x10000 is 0xf600, whose upper
        // bits 0x3d give d83d and whose lower ten, 0x200, give de00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += (char16_t)(0xd800 | cp >> 10);
            out += (char16_t)(0xdc00 | (cp & 0x3ff));
        } else {
            out += (char16_t)cp;
        }
    }
    return out;
}

std::string to_utf8(const char16_t *s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = s[i];
        // Joins a surrogate pair and skips its second half with ++i: d83d de00 gives 0x10000 +
        // 0xf600 = 0x1f600. A half without its partner is kept and encoded in three bytes below.
        if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000)
            cp = 0x10000 + ((cp - 0xd800) << 10 | (s[++i] - 0xdc00));
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xc0 | cp >> 6);
            out += (char)(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += (char)(0xe0 | cp >> 12);
            out += (char)(0x80 | (cp >> 6 & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        } else {
            out += (char)(0xf0 | cp >> 18);
            out += (char)(0x80 | (cp >> 12 & 0x3f));
            out += (char)(0x80 | (cp >> 6 & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

// The length counts 16-bit units without the terminator, which is written all the same: two units
// take 4 bytes for the length and 6 padded to 8 for the text.
binder_status_t write_string16(AParcel *p, const std::u16string &s) {
    binder_status_t st = put_value<int32_t>(p, (int32_t)s.size());
    if (st != STATUS_OK) return st;
    return put(p, s.c_str(), (s.size() + 1) * 2);
}

// A length of -1 is a null string: *null is set, *s stays as it was and the result is STATUS_OK.
binder_status_t read_string16(const AParcel *p, std::u16string *s, bool *null) {
    int32_t len;
    binder_status_t st = get_value(p, &len);
    if (st != STATUS_OK) return st;
    *null = len == -1;
    if (len == -1) return STATUS_OK;
    // Counts in units, one more for the terminator; dividing the bytes left instead of doubling
    // len keeps the test from overflowing.
    if (len < 0 || (size_t)len + 1 > (p->size - p->pos) / 2) return STATUS_BAD_VALUE;
    const char16_t *c = (const char16_t *)(p->data() + p->pos);
    std::u16string v(c, (size_t)len);
    char16_t end;
    memcpy(&end, p->data() + p->pos + 2 * (size_t)len, 2);
    if (end != 0) return STATUS_BAD_VALUE;
    p->pos += pad4(((size_t)len + 1) * 2);
    *s = std::move(v);
    return STATUS_OK;
}

// The order is the one check_token reads back, and it must come before the arguments of a call.
binder_status_t write_token(AParcel *p, const std::string &descriptor) {
    put_value<int32_t>(p, STRICT_MODE_PENALTY_GATHER);
    put_value<int32_t>(p, UNSET_WORK_SOURCE);
    put_value<int32_t>(p, HEADER_SYSTEM);
    return write_string16(p, to_utf16(descriptor.data(), descriptor.size()));
}

// On STATUS_OK the position is at the first argument. The first two words are read only to get
// past them, and each failure, even a parcel that is too short, gives STATUS_BAD_TYPE.
binder_status_t check_token(const AParcel *p, const std::string &descriptor) {
    int32_t strict, work, header;
    if (get_value(p, &strict) || get_value(p, &work) || get_value(p, &header)) return STATUS_BAD_TYPE;
    if (header != HEADER_SYSTEM && header != HEADER_VENDOR) return STATUS_BAD_TYPE;
    std::u16string d;
    bool null;
    if (read_string16(p, &d, &null) != STATUS_OK || null) return STATUS_BAD_TYPE;
    return d == to_utf16(descriptor.data(), descriptor.size()) ? STATUS_OK : STATUS_BAD_TYPE;
}

// Wraps the driver's buffer without copying it. AParcel_delete gives it back through free_buffer,
// so pointers into the data end with the parcel.
AParcel *parcel_received(const txn_data &tr) {
    AParcel *p = new AParcel;
    p->in = (const uint8_t *)(uintptr_t)tr.buffer;
    p->size = tr.data_size;
    p->in_objects = (const uint64_t *)(uintptr_t)tr.offsets;
    p->in_count = tr.offsets_size / 8;
    p->free_buffer = tr.buffer;
    // in must not be null, as it marks the parcel as received; free_buffer stays 0, so nothing is
    // given back later.
    if (!p->in) p->size = 0, p->in = (const uint8_t *)"";
    // The descriptors that came with it are the parcel's; readers take copies.
    for (size_t i = 0; i < p->in_count; i++) {
        uint64_t off = p->in_objects[i];
        // off is compared with size first so that the subtraction cannot wrap; an offset without
        // room for a whole object is passed over.
        if (off > p->size || p->size - off < sizeof(flat_object)) continue;
        flat_object o;
        memcpy(&o, p->in + off, sizeof o);
        if (o.type == TYPE_FD && (int32_t)o.binder >= 0) p->fds.push_back((int)(int32_t)o.binder);
    }
    return p;
}

void parcel_rewind_for_reading(AParcel *p) {
    p->pos = 0;
}

} // namespace tarvel_binder

int32_t ndk::internal::available(const AParcel *p) {
    return p->pos >= p->size ? 0 : (int32_t)std::min<size_t>(p->size - p->pos, INT32_MAX);
}

// *out is written only for a string that is there, not for null or after a failure.
binder_status_t ndk::internal::readString(const AParcel *p, std::string *out, bool *null) {
    std::u16string s;
    binder_status_t st = read_string16(p, &s, null);
    if (st == STATUS_OK && !*null) *out = to_utf8(s.data(), s.size());
    return st;
}

extern "C" {

AParcel *AParcel_create(void) {
    return new AParcel;
}

// Accepts null, so callers need not test for a reply that did not come. What the read functions
// handed out stays valid, since those are separate references and copies of descriptors.
void AParcel_delete(AParcel *p) {
    if (!p) return;
    for (int fd : p->fds) close(fd);
    for (AIBinder *b : p->held) dec_strong(b);
    if (p->target) dec_strong(p->target);
    if (p->free_buffer) {
        queue_cmd(BC_FREE_BUFFER, &p->free_buffer, 8);
        flush_cmds();
    }
    delete p;
}

int32_t AParcel_getDataPosition(const AParcel *p) {
    return (int32_t)p->pos;
}
// The end itself is allowed: a read there finds no data, and a write appends.
binder_status_t AParcel_setDataPosition(const AParcel *p, int32_t pos) {
    if (pos < 0 || (size_t)pos > p->size) return STATUS_BAD_VALUE;
    p->pos = (size_t)pos;
    return STATUS_OK;
}
int32_t AParcel_getDataSize(const AParcel *p) {
    return (int32_t)p->size;
}

binder_status_t AParcel_appendFrom(const AParcel *from, AParcel *to, int32_t start, int32_t size) {
    // The sum is made in size_t, where two non-negative int32_t values cannot overflow.
    if (start < 0 || size < 0 || (size_t)start + (size_t)size > from->size || to->in) return STATUS_BAD_VALUE;
    size_t base = to->pos;
    binder_status_t s = put(to, from->data() + start, (size_t)size);
    if (s != STATUS_OK) return s;
    // The objects that lie wholly inside go with their bytes: descriptors
    // as copies of the parcel's own, binders with a reference.
    const uint64_t *objs = from->in ? from->in_objects : from->objects.data();
    size_t n = from->in ? from->in_count : from->objects.size();
    for (size_t i = 0; i < n; i++) {
        uint64_t off = objs[i];
        // An object cut by either edge of the range stays plain bytes and is not listed.
        if (off < (uint64_t)start || off + sizeof(flat_object) > (uint64_t)start + (uint64_t)size) continue;
        // The offset moves with the bytes: with base 100 and start 8, an object at 20 lands at
        // 112.
        uint64_t at = base + off - (uint64_t)start;
        flat_object o;
        memcpy(&o, to->buf.data() + at, sizeof o);
        if (o.type == TYPE_FD) {
            int copy = fcntl((int)(int32_t)o.binder, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return -errno;
            // The new parcel closes this copy; its number replaces the source's in the copied
            // bytes, while from keeps its own.
            to->fds.push_back(copy);
            o.binder = (uint32_t)copy;
            memcpy(to->buf.data() + at, &o, sizeof o);
        } else if (o.type == TYPE_BINDER || o.type == TYPE_HANDLE) {
            AIBinder *b = o.type == TYPE_HANDLE ? proxy_for((uint32_t)o.binder) : local_for(o.cookie);
            // The reference that proxy_for or local_for took is kept until the parcel is deleted.
            if (b) to->held.push_back(b);
        }
        to->objects.insert(std::upper_bound(to->objects.begin(), to->objects.end(), at), at);
    }
    return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel *p, int32_t v) {
    return put_value(p, v);
}
binder_status_t AParcel_writeUint32(AParcel *p, uint32_t v) {
    return put_value(p, v);
}
binder_status_t AParcel_writeInt64(AParcel *p, int64_t v) {
    return put_value(p, v);
}
binder_status_t AParcel_writeUint64(AParcel *p, uint64_t v) {
    return put_value(p, v);
}
binder_status_t AParcel_writeFloat(AParcel *p, float v) {
    return put_value(p, v);
}
binder_status_t AParcel_writeDouble(AParcel *p, double v) {
    return put_value(p, v);
}
binder_status_t AParcel_writeBool(AParcel *p, bool v) {
    return put_value<int32_t>(p, v ? 1 : 0);
}
binder_status_t AParcel_writeChar(AParcel *p, char16_t v) {
    return put_value<int32_t>(p, v);
}
binder_status_t AParcel_writeByte(AParcel *p, int8_t v) {
    // Sign-extended to a word: -1 is written as 0xffffffff, and AParcel_readByte cuts it back to 8
    // bits.
    return put_value<int32_t>(p, v);
}

binder_status_t AParcel_writeString(AParcel *p, const char *s, int32_t n) {
    // Null is the length -1 alone, without text or terminator. n counts bytes of UTF-8, not
    // characters.
    if (!s || n < 0) return put_value<int32_t>(p, -1);
    return write_string16(p, to_utf16(s, (size_t)n));
}

binder_status_t AParcel_writeByteArray(AParcel *p, const int8_t *b, int32_t n) {
    if (!b && n > 0) return STATUS_UNEXPECTED_NULL;
    binder_status_t s = put_value<int32_t>(p, n);
    // With n at 0 or below, as for a null array passed with -1, the length word is all that is
    // written.
    if (s != STATUS_OK || n <= 0) return s;
    return put(p, b, (size_t)n);
}

// A proxy travels as its handle, a local object as its address, and null as an object of zeros
// that is not listed.
binder_status_t AParcel_writeStrongBinder(AParcel *p, AIBinder *b) {
    flat_object o{TYPE_BINDER, 0, 0, 0};
    if (b && b->remote) {
        o = {TYPE_HANDLE, FLAT_FLAGS, b->handle, 0};
    } else if (b) {
        // Published before the parcel can be sent, so that the driver's requests for references
        // find the object.
        publish_local(b);
        o = {TYPE_BINDER, FLAT_FLAGS, (uint64_t)(uintptr_t)b, (uint64_t)(uintptr_t)b};
    }
    binder_status_t s = put_object(p, o, b != nullptr);
    if (s != STATUS_OK) return s;
    if (b) {
        // Keeps the object alive until the parcel is deleted, even if the caller drops its own
        // reference before sending.
        inc_strong(b);
        p->held.push_back(b);
    }
    // Written after a null binder too, as AParcel_readStrongBinder expects the word there as well.
    return put_value<int32_t>(p, STABILITY_SYSTEM);
}

binder_status_t AParcel_writeParcelFileDescriptor(AParcel *p, int fd) {
    // -1 means no descriptor and is written as a single 0; other negative numbers are refused.
    if (fd < 0) return fd == -1 ? put_value<int32_t>(p, 0) : STATUS_BAD_VALUE;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -errno;
    // Given to the parcel before anything is written, so it is closed even if a write fails. The
    // caller keeps fd.
    p->fds.push_back(copy);
    put_value<int32_t>(p, 1); // present
    put_value<int32_t>(p, 0); // no communication channel
    return put_object(p, {TYPE_FD, 0, (uint64_t)(uint32_t)copy, 1}, true);
}

binder_status_t AParcel_readInt32(const AParcel *p, int32_t *v) {
    return get_value(p, v);
}
binder_status_t AParcel_readUint32(const AParcel *p, uint32_t *v) {
    return get_value(p, v);
}
binder_status_t AParcel_readInt64(const AParcel *p, int64_t *v) {
    return get_value(p, v);
}
binder_status_t AParcel_readUint64(const AParcel *p, uint64_t *v) {
    return get_value(p, v);
}
binder_status_t AParcel_readFloat(const AParcel *p, float *v) {
    return get_value(p, v);
}
binder_status_t AParcel_readDouble(const AParcel *p, double *v) {
    return get_value(p, v);
}
binder_status_t AParcel_readBool(const AParcel *p, bool *v) {
    // Starts at 0 so that *v becomes false when the read fails.
    int32_t x = 0;
    binder_status_t s = get_value(p, &x);
    *v = x != 0;
    return s;
}
binder_status_t AParcel_readChar(const AParcel *p, char16_t *v) {
    int32_t x = 0;
    binder_status_t s = get_value(p, &x);
    *v = (char16_t)x;
    return s;
}
binder_status_t AParcel_readByte(const AParcel *p, int8_t *v) {
    int32_t x = 0;
    binder_status_t s = get_value(p, &x);
    *v = (int8_t)x;
    return s;
}

// A reference in *b belongs to the caller. STATUS_OK with null means a null binder or a local
// object that is already gone.
binder_status_t AParcel_readStrongBinder(const AParcel *p, AIBinder **b) {
    *b = nullptr;
    flat_object o;
    binder_status_t s = get_object(p, &o);
    if (s != STATUS_OK) return s;
    int32_t stability;
    if ((s = get_value(p, &stability)) != STATUS_OK) return s;
    if (o.type == TYPE_HANDLE) {
        *b = proxy_for((uint32_t)o.binder);
    } else if (o.type == TYPE_BINDER) {
        // The driver turns a handle to one of our own objects back into its address, so the caller
        // gets the object itself and not a proxy.
        if (o.binder) *b = local_for(o.cookie);
    } else {
        return STATUS_BAD_TYPE;
    }
    return STATUS_OK;
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel *p, int *fd) {
    *fd = -1;
    int32_t present, comm;
    binder_status_t s = get_value(p, &present);
    // An absent descriptor gives STATUS_OK with *fd at -1.
    if (s != STATUS_OK || !present) return s;
    if ((s = get_value(p, &comm)) != STATUS_OK) return s;
    flat_object o;
    if ((s = get_object(p, &o)) != STATUS_OK) return s;
    if (o.type != TYPE_FD) return STATUS_BAD_TYPE;
    if (comm) {
        flat_object c;
        // The channel is not used, but its object must be read so that the position ends behind
        // it.
        if ((s = get_object(p, &c)) != STATUS_OK) return s;
    }
    *fd = fcntl((int)(int32_t)o.binder, F_DUPFD_CLOEXEC, 0);
    // The copy is the caller's to close; the parcel still closes its own.
    return *fd < 0 ? -errno : STATUS_OK;
}

binder_status_t AParcel_writeStatusHeader(AParcel *p, const AStatus *st) {
    // A failed transaction is not written as a header but returned as a status. STATUS_OK is
    // replaced, or the failure would pass for success.
    if (st->exception == EX_TRANSACTION_FAILED)
        return st->status != STATUS_OK ? st->status : STATUS_UNKNOWN_ERROR;
    binder_status_t s = put_value<int32_t>(p, st->exception);
    if (s != STATUS_OK || st->exception == EX_NONE) return s;
    if ((s = AParcel_writeString(p, st->message.data(), (int32_t)st->message.size())) != STATUS_OK) return s;
    if ((s = put_value<int32_t>(p, 0)) != STATUS_OK) return s; // no remote stack trace
    if (st->exception == EX_SERVICE_SPECIFIC) return put_value<int32_t>(p, st->service_specific);
    if (st->exception == EX_PARCELABLE) return put_value<int32_t>(p, 0);
    return STATUS_OK;
}

// *out is set only together with STATUS_OK, and the caller must delete it.
binder_status_t AParcel_readStatusHeader(const AParcel *p, AStatus **out) {
    *out = nullptr;
    int32_t ex;
    binder_status_t s = get_value(p, &ex);
    if (s != STATUS_OK) return s;
    if (ex == EX_HAS_REPLY_HEADER) {
        size_t start = p->pos;
        int32_t header;
        if ((s = get_value(p, &header)) != STATUS_OK) return s;
        // The length includes its own 4-byte word and counts from start: with start at 4 and a
        // length of 12, reading goes on at 16.
        if (header < 4 || (size_t)header > p->size - start) return STATUS_BAD_VALUE;
        p->pos = start + (size_t)header;
        *out = AStatus_newOk();
        return STATUS_OK;
    }
    if (ex == EX_NONE) {
        *out = AStatus_newOk();
        return STATUS_OK;
    }
    // AParcel_writeStatusHeader does not write this exception, so finding it here counts as bad
    // data.
    if (ex == EX_TRANSACTION_FAILED) return STATUS_BAD_VALUE;
    std::string message;
    bool null = false;
    int32_t trace, code = 0;
    if ((s = ndk::internal::readString(p, &message, &null)) != STATUS_OK) return s;
    if ((s = get_value(p, &trace)) != STATUS_OK) return s;
    // Checked before the skip, so that the position stays within the data; the trace itself is not
    // read.
    if (trace < 0 || (size_t)trace > p->size - p->pos) return STATUS_BAD_VALUE;
    p->pos += (size_t)trace;
    // Only this exception is followed by a code; for others service_specific stays 0.
    if (ex == EX_SERVICE_SPECIFIC && (s = get_value(p, &code)) != STATUS_OK) return s;
    AStatus *st = new AStatus;
    st->exception = ex;
    st->service_specific = code;
    st->message = message;
    *out = st;
    return STATUS_OK;
}

} // extern "C"
