/* Two loads on one code page, both through the pointer it is given. */
long tv_low2(long p) {
    long a, b;
    __asm__ volatile("ldr %0, [%2]\n\tldr %1, [%2, #8]" : "=&r"(a), "=&r"(b) : "r"(p) : "memory");
    return a + b;
}
