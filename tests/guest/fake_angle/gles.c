/* A fake host GL for the runner's tests, the GLES half: answers that show
   which library a name was found in, and recording functions for four of the
   runner's adapters, each printing the arguments it received. With
   FAKE_ANGLE_SLOW set, loading it takes half a second, and glGetString
   tells whether its loading was finished. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int loaded;

__attribute__((constructor)) static void slow(void) {
    if (getenv("FAKE_ANGLE_SLOW")) usleep(500000);
    loaded = 1;
}

const char *glGetString(unsigned name) {
    return !loaded ? "half loaded" : name == 0x1f02 ? "fake gles" : 0;
}
long eglGetProcAddress(const char *name) {
    return name ? 1 : 0;
}

void glBlitFramebuffer(int a, int b, int c, int d, int e, int f, int g, int h, unsigned mask,
                       unsigned filter) {
    dprintf(1, "glBlitFramebuffer %d %d %d %d %d %d %d %d %#x %#x\n", a, b, c, d, e, f, g, h, mask, filter);
}

void glCopyImageSubData(unsigned src, unsigned st, int sl, int sx, int sy, int sz, unsigned dst, unsigned dt,
                        int dl, int dx, int dy, int dz, int w, int h, int depth) {
    dprintf(1, "glCopyImageSubData %u %#x %d %d %d %d %u %#x %d %d %d %d %d %d %d\n", src, st, sl, sx, sy, sz,
            dst, dt, dl, dx, dy, dz, w, h, depth);
}

void glTexStorageMem3DMultisampleEXT(unsigned target, int samples, unsigned format, int w, int h, int d,
                                     unsigned char fixed, unsigned memory, uint64_t offset) {
    dprintf(1, "glTexStorageMem3DMultisampleEXT %#x %d %#x %d %d %d %u %u %#llx\n", target, samples, format,
            w, h, d, fixed, memory, (unsigned long long)offset);
}

void glTexSubImage3D(unsigned target, int level, int x, int y, int z, int w, int h, int d, unsigned format,
                     unsigned type, const void *pixels) {
    dprintf(1, "glTexSubImage3D %#x %d %d %d %d %d %d %d %#x %#x %p\n", target, level, x, y, z, w, h, d,
            format, type, pixels);
}
