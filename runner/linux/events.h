// Event descriptors: eventfd, timerfd, epoll, poll and select. Reads, writes,
// flags and closing of eventfds and timerfds come through the descriptor
// table's calls (fdtable.h).
#pragma once

bool tarvel_eventfd_is(int fd);
// An eventfd's blocking mode (FIONBIO).
void tarvel_eventfd_set_blocking(int fd, bool blocking);
