// Address waits shared between processes: a word in a file mapped shared by
// several processes can be waited on in one and woken from another.
#pragma once

// Wakes every waiter, in any process, on the 4-byte word at addr, which lies
// in a shared file mapping.
void tarvel_addr_wake_all_shared(const void *addr);
