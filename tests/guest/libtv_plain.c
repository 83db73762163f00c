/* A library with nothing the rewriter replaces. */
int tv_value(void) { return 4321; }
