// No surfaces yet: creation is refused and no descriptor names a surface.
#include "runner/iosurf/iosurf.h"

int64_t tarvel_iosurface_create(void *) { return -38; }
uint64_t tarvel_iosurface_ref(int) { return 0; }
uint64_t tarvel_iosurface_id(int) { return 0; }
void tarvel_iosurface_unref(uint64_t) {}
