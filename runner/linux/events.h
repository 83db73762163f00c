// Event descriptors: eventfd, timerfd, epoll, poll and select. The hooks
// below are for the descriptor calls of the file area.
#pragma once
#include <cstdint>

// Whether fd is an eventfd or a timerfd, whose reads (and, for an eventfd,
// writes) are served here.
bool tarvel_event_fd(int fd);
bool tarvel_eventfd_is(int fd);
int64_t tarvel_event_read(int fd, uint64_t buf, uint64_t n);
int64_t tarvel_event_write(int fd, uint64_t buf, uint64_t n);
// An eventfd's blocking mode (F_GETFL, F_SETFL, FIONBIO).
bool tarvel_eventfd_blocking(int fd);
void tarvel_eventfd_set_blocking(int fd, bool blocking);
// Called before a guest descriptor is closed or replaced: its event state,
// hidden descriptors and event-queue registrations go.
void tarvel_event_forget(int fd);
