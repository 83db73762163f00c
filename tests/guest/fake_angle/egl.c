/* A fake host GL for the runner's tests, the EGL half: the same names as the
   GLES half with other answers, and a gl name only this half has. */
const char *glGetString(unsigned name) {
    return name == 0x1f02 ? "fake egl" : 0;
}
long eglGetProcAddress(const char *name) {
    return name ? 2 : 0;
}
const char *glOnlyInEglTARVEL(void) {
    return "only in egl";
}
