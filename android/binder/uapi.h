// The Linux Binder driver interface as this library uses it: ioctls, command
// and return codes, and the structures they carry (64-bit layout).
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarvel_binder {

// Packs a code as direction in bits 30-31, payload size in 16-29, type in 8-15 and number in 0-7.
// BINDER_WRITE_READ is 3, 48, 'b', 1, which gives 0xC0306201.
constexpr uint32_t ioc(uint32_t dir, uint32_t type, uint32_t nr, uint32_t size) {
    return dir << 30 | size << 16 | type << 8 | nr;
}
// Three letters above a fixed low byte: 's', 'b', '*' gives 0x73622A85.
constexpr uint32_t pack(char a, char b, char c) {
    return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | 0x85;
}

// One ioctl carries both directions: the driver first works through the write buffer, then fills
// the read buffer, and advances the consumed counts to show how far it got. The buffers are
// addresses held as 64-bit integers.
struct write_read {
    uint64_t write_size, write_consumed, write_buffer;
    uint64_t read_size, read_consumed, read_buffer;
};
// The size is part of the ioctl code, so a changed layout would also change the request number.
static_assert(sizeof(write_read) == 48);

struct txn_data {
    uint64_t target; // handle (low 32 bits) or local pointer
    uint64_t cookie;
    uint32_t code, flags;
    int32_t sender_pid;
    uint32_t sender_euid;
    // Both sizes are in bytes. offsets addresses an array of 64-bit positions of the flat objects
    // inside buffer, so one object makes offsets_size 8.
    uint64_t data_size, offsets_size;
    uint64_t buffer, offsets;
};
static_assert(sizeof(txn_data) == 64);

struct flat_object {
    uint32_t type, flags;
    uint64_t binder; // pointer, or the handle / descriptor in the low 32 bits
    uint64_t cookie;
};
static_assert(sizeof(flat_object) == 24);

constexpr uint32_t TYPE_BINDER = pack('s', 'b', '*');
constexpr uint32_t TYPE_WEAK_BINDER = pack('w', 'b', '*');
constexpr uint32_t TYPE_HANDLE = pack('s', 'h', '*');
constexpr uint32_t TYPE_WEAK_HANDLE = pack('w', 'h', '*');
constexpr uint32_t TYPE_FD = pack('f', 'd', '*');

// The priority bits and the descriptor permission of a published object.
constexpr uint32_t FLAT_FLAGS = 0x7f | 0x100;
// Set on a published object to ask for the caller's security context, which then arrives with
// BR_TRANSACTION_SEC_CTX.
constexpr uint32_t FLAG_TXN_SECURITY_CTX = 0x1000;

constexpr uint32_t TF_ONE_WAY = 0x01;
// The reply's data is a bare 32-bit status, not a parcel.
constexpr uint32_t TF_STATUS_CODE = 0x08;
constexpr uint32_t TF_ACCEPT_FDS = 0x10;

constexpr uint32_t BINDER_WRITE_READ = ioc(3, 'b', 1, sizeof(write_read));
constexpr uint32_t BINDER_SET_MAX_THREADS = ioc(1, 'b', 5, 4);
constexpr uint32_t BINDER_SET_CONTEXT_MGR = ioc(1, 'b', 7, 4);
constexpr uint32_t BINDER_THREAD_EXIT = ioc(1, 'b', 8, 4);
constexpr uint32_t BINDER_VERSION = ioc(3, 'b', 9, 4);
constexpr uint32_t BINDER_SET_CONTEXT_MGR_EXT = ioc(1, 'b', 13, sizeof(flat_object));
constexpr int32_t PROTOCOL_VERSION = 8;

constexpr uint32_t BC_TRANSACTION = ioc(1, 'c', 0, sizeof(txn_data));
constexpr uint32_t BC_REPLY = ioc(1, 'c', 1, sizeof(txn_data));
// The payload is the address of a received buffer. The driver keeps that buffer reserved until
// this command hands it back.
constexpr uint32_t BC_FREE_BUFFER = ioc(1, 'c', 3, 8);
constexpr uint32_t BC_INCREFS = ioc(1, 'c', 4, 4);
constexpr uint32_t BC_ACQUIRE = ioc(1, 'c', 5, 4);
constexpr uint32_t BC_RELEASE = ioc(1, 'c', 6, 4);
constexpr uint32_t BC_DECREFS = ioc(1, 'c', 7, 4);
// Answers BR_INCREFS, as the next one answers BR_ACQUIRE; the 16 bytes are the object's pointer
// and cookie.
constexpr uint32_t BC_INCREFS_DONE = ioc(1, 'c', 8, 16);
constexpr uint32_t BC_ACQUIRE_DONE = ioc(1, 'c', 9, 16);
// For a thread started because of BR_SPAWN_LOOPER; a thread that joins on its own sends
// BC_ENTER_LOOPER.
constexpr uint32_t BC_REGISTER_LOOPER = ioc(0, 'c', 11, 0);
constexpr uint32_t BC_ENTER_LOOPER = ioc(0, 'c', 12, 0);
constexpr uint32_t BC_EXIT_LOOPER = ioc(0, 'c', 13, 0);
// A 4-byte handle directly followed by an 8-byte cookie, 12 bytes without padding; a naturally
// aligned struct would take 16 and not match.
constexpr uint32_t BC_REQUEST_DEATH_NOTIFICATION = ioc(1, 'c', 14, 12);
constexpr uint32_t BC_CLEAR_DEATH_NOTIFICATION = ioc(1, 'c', 15, 12);
constexpr uint32_t BC_DEAD_BINDER_DONE = ioc(1, 'c', 16, 8);

constexpr uint32_t BR_ERROR = ioc(2, 'r', 0, 4);
constexpr uint32_t BR_OK = ioc(0, 'r', 1, 0);
// Shares number 2 with BR_TRANSACTION and differs in size alone, 72 against 64 bytes, so compare
// whole codes, not numbers.
constexpr uint32_t BR_TRANSACTION_SEC_CTX = ioc(2, 'r', 2, sizeof(txn_data) + 8);
constexpr uint32_t BR_TRANSACTION = ioc(2, 'r', 2, sizeof(txn_data));
constexpr uint32_t BR_REPLY = ioc(2, 'r', 3, sizeof(txn_data));
constexpr uint32_t BR_DEAD_REPLY = ioc(0, 'r', 5, 0);
constexpr uint32_t BR_TRANSACTION_COMPLETE = ioc(0, 'r', 6, 0);
constexpr uint32_t BR_INCREFS = ioc(2, 'r', 7, 16);
constexpr uint32_t BR_ACQUIRE = ioc(2, 'r', 8, 16);
constexpr uint32_t BR_RELEASE = ioc(2, 'r', 9, 16);
constexpr uint32_t BR_DECREFS = ioc(2, 'r', 10, 16);
constexpr uint32_t BR_NOOP = ioc(0, 'r', 12, 0);
constexpr uint32_t BR_SPAWN_LOOPER = ioc(0, 'r', 13, 0);
constexpr uint32_t BR_FINISHED = ioc(0, 'r', 14, 0);
constexpr uint32_t BR_DEAD_BINDER = ioc(2, 'r', 15, 8);
constexpr uint32_t BR_CLEAR_DEATH_NOTIFICATION_DONE = ioc(2, 'r', 16, 8);
constexpr uint32_t BR_FAILED_REPLY = ioc(0, 'r', 17, 0);
constexpr uint32_t BR_FROZEN_REPLY = ioc(0, 'r', 18, 0);
constexpr uint32_t BR_ONEWAY_SPAM_SUSPECT = ioc(0, 'r', 19, 0);

// Recovers the size that ioc stored, masking off the direction bits. BR_TRANSACTION gives 64 and
// BR_NOOP 0, which is how far the next command lies behind this one's code.
constexpr uint32_t cmd_payload(uint32_t cmd) {
    return (cmd >> 16) & 0x3fff;
}

// Transactions the library answers itself.
constexpr uint32_t PING_TRANSACTION = (uint32_t)'_' << 24 | 'P' << 16 | 'N' << 8 | 'G';
constexpr uint32_t INTERFACE_TRANSACTION = (uint32_t)'_' << 24 | 'N' << 16 | 'T' << 8 | 'F';

// The interface token's header word of system and vendor processes.
constexpr int32_t HEADER_SYSTEM = 'S' << 24 | 'Y' << 16 | 'S' << 8 | 'T';
constexpr int32_t HEADER_VENDOR = 'V' << 24 | 'N' << 16 | 'D' << 8 | 'R';
// Strict-mode policy with the "gather" bit that every caller sets.
constexpr int32_t STRICT_MODE_PENALTY_GATHER = INT32_MIN;
constexpr int32_t UNSET_WORK_SOURCE = -1;
// Stability of a published object, written after it.
constexpr int32_t STABILITY_SYSTEM = 0b001100;

} // namespace tarvel_binder
