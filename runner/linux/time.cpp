#include "runner/linux/time.h"

// No vDSO image yet: the guest's libc makes its clock calls as system calls.
uint64_t tarvel_vdso_map() { return 0; }
