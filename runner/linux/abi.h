// Linux structures as the aarch64 guest sees them, written out here rather
// than taken from the build host's headers, with their sizes and offsets.
#pragma once
#include <cstddef>
#include <cstdint>

struct linux_utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
static_assert(sizeof(linux_utsname) == 390);

struct linux_sysinfo {
    int64_t uptime;
    uint64_t loads[3];
    uint64_t totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    uint16_t procs;
    uint16_t pad;
    uint64_t totalhigh, freehigh;
    uint32_t mem_unit;
    char reserved[4];
};
static_assert(sizeof(linux_sysinfo) == 112);
static_assert(offsetof(linux_sysinfo, procs) == 80);
static_assert(offsetof(linux_sysinfo, totalhigh) == 88);
static_assert(offsetof(linux_sysinfo, mem_unit) == 104);

struct linux_rlimit {
    uint64_t cur, max;
};
static_assert(sizeof(linux_rlimit) == 16);

struct linux_cap_header {
    uint32_t version;
    int32_t pid;
};
struct linux_cap_data {
    uint32_t effective, permitted, inheritable;
};
static_assert(sizeof(linux_cap_data) == 12);

struct linux_timespec {
    int64_t sec, nsec;
};
static_assert(sizeof(linux_timespec) == 16);

struct linux_timeval {
    int64_t sec, usec;
};
static_assert(sizeof(linux_timeval) == 16);

struct linux_itimerspec {
    linux_timespec interval, value;
};
static_assert(sizeof(linux_itimerspec) == 32);
static_assert(offsetof(linux_itimerspec, value) == 16);

struct linux_itimerval {
    linux_timeval interval, value;
};
static_assert(sizeof(linux_itimerval) == 32);
static_assert(offsetof(linux_itimerval, value) == 16);

struct linux_epoll_event {
    uint32_t events;
    uint32_t pad;
    uint64_t data;
};
static_assert(sizeof(linux_epoll_event) == 16);
static_assert(offsetof(linux_epoll_event, data) == 8);

struct linux_pollfd {
    int32_t fd;
    int16_t events, revents;
};
static_assert(sizeof(linux_pollfd) == 8);
static_assert(offsetof(linux_pollfd, revents) == 6);

struct linux_stat {
    uint64_t dev, ino;
    uint32_t mode, nlink, uid, gid;
    uint64_t rdev, pad1;
    int64_t size;
    int32_t blksize, pad2;
    int64_t blocks;
    int64_t atime_sec, atime_nsec, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    uint32_t unused[2];
};
static_assert(sizeof(linux_stat) == 128);
static_assert(offsetof(linux_stat, size) == 48);
static_assert(offsetof(linux_stat, blocks) == 64);
static_assert(offsetof(linux_stat, mtime_sec) == 88);
