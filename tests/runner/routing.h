// How the runner routes each Linux system-call number, written out once
// from the kernel interface the runner promises, for the tests on both
// architectures.
#pragma once
#include <set>

namespace routing {

// Answered -ENOSYS without a report.
inline const std::set<int> quiet = {282, 283, 293, 435};

// Answered 0 without looking at the arguments.
inline const std::set<int> accepted = {11, 12, 13, 28, 39, 97, 99, 120, 158, 159, 214, 228, 229, 268};

// Served by a handler.
inline const std::set<int> handled = {
    // memory
    215, 216, 222, 226, 227, 232, 233,
    // descriptors and paths
    23, 24, 25, 56, 57,
    // ownership, attributes, memfd
    5, 6, 7, 8, 9, 10, 14, 15, 16, 48, 52, 53, 54, 55, 279, 439,
    // file system calls
    32, 34, 35, 36, 38, 40, 43, 44, 45, 46, 47, 49, 50, 59, 61, 62, 63, 64, 65, 66, 67, 68, 71, 78, 79, 80, 82, 83, 88,
    276, 285, 291,
    // clocks, futex, sleeps, interval timers
    98, 101, 102, 103, 113, 114, 115, 169,
    // event descriptors
    19, 20, 21, 22, 72, 73, 85, 86, 87, 441,
    // threads and processes
    93, 94, 96, 143, 144, 145, 146, 147, 148, 149, 150, 172, 173, 174, 175, 176, 177, 178, 220, 270, 271,
    // vfork, execve, waiting
    95, 221, 260, 434,
    // signals
    129, 130, 131, 132, 133, 134, 135, 137, 138, 139, 240, 424,
    // priorities and scheduling of another process; tracing, comparing and
    // taking descriptors of one
    118, 119, 122, 140, 117, 272, 438,
    // sockets
    198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 242, 243, 269,
    // bpf
    280,
    // answered inline
    17, 26, 27, 29, 90, 91, 121, 123, 124, 125, 126, 141, 154, 155, 156, 160, 163, 165, 166, 167, 168, 179, 223,
    261, 278};

}  // namespace routing
