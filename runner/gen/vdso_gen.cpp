// Writes the guest's vDSO image as a C++ source: a 2,048-byte AArch64 ELF
// shared object "linux-vdso.so.1" whose three clock entry points each load an
// address from a slot word and branch to it. The slots hold placeholders that
// the runner replaces with its own functions when it maps the image.
//
// Usage: vdso_gen <output.cpp>
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t SIZE = 2048;
constexpr uint32_t LOAD_END = 0x328;  // the code and the slots end here
constexpr uint32_t CODE = 0x2e0;      // three functions, 16 bytes apart
constexpr uint32_t SLOTS = 0x310;
constexpr uint64_t PLACEHOLDER = 0x54415256454c0001ull;

constexpr uint32_t HASH = 0xb0, DYNSYM = 0xd0, DYNSTR = 0x148, VERSYM = 0x1c0, VERDEF = 0x1d0, DYNAMIC = 0x208;
constexpr uint32_t SHSTRTAB = 0x328, SHDRS = 0x380;
constexpr int NSYMS = 5;  // null, the local slot symbol, three functions

const char *const k_funcs[3] = {"__kernel_clock_gettime", "__kernel_gettimeofday", "__kernel_clock_getres"};

uint8_t img[SIZE];

template <typename T> void put(uint32_t off, const T &v) { memcpy(img + off, &v, sizeof v); }

struct strtab {
    uint32_t base, len = 1;  // offset 0 is the empty name
    uint32_t add(const char *s) {
        uint32_t at = len;
        memcpy(img + base + at, s, strlen(s) + 1);
        len += (uint32_t)strlen(s) + 1;
        return at;
    }
};

uint32_t elf_hash(const char *s) {
    uint32_t h = 0;
    for (; *s; s++) {
        h = (h << 4) + (uint8_t)*s;
        uint32_t g = h & 0xf0000000;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// adr xd, pc + off; ldr xt, [xn, #off]; br xn; nop.
uint32_t adr(int rd, int32_t off) { return 0x10000000u | (uint32_t)(off & 3) << 29 | (uint32_t)((off >> 2) & 0x7ffff) << 5 | rd; }
uint32_t ldr(int rt, int rn, uint32_t off) { return 0xf9400000u | (off / 8) << 10 | rn << 5 | rt; }
uint32_t br(int rn) { return 0xd61f0000u | rn << 5; }
constexpr uint32_t NOP = 0xd503201f;

// Builds the image; false when the names outgrow their room.
bool build() {
    strtab dyn{DYNSTR};
    uint32_t soname = dyn.add("linux-vdso.so.1"), version = dyn.add("LINUX_2.6.39");
    uint32_t slots_name = dyn.add("tarvel_vdso_slots");
    uint32_t func_name[3];
    for (int i = 0; i < 3; i++) func_name[i] = dyn.add(k_funcs[i]);

    // Code: each function reaches the slot table by adr and loads its slot.
    for (int i = 0; i < 3; i++) {
        uint32_t at = CODE + 16 * i;
        put(at, adr(16, (int32_t)(SLOTS - at)));
        put(at + 4, ldr(16, 16, 8 * i));
        put(at + 8, br(16));
        put(at + 12, NOP);
        put(SLOTS + 8 * i, PLACEHOLDER + i);
    }

    // Symbols: the slot table is local (first), the functions global, each in
    // version LINUX_2.6.39.
    constexpr uint16_t TEXT_SECTION = 7;
    Elf64_Sym syms[NSYMS] = {};
    syms[1] = {slots_name, ELF64_ST_INFO(STB_LOCAL, STT_OBJECT), STV_DEFAULT, TEXT_SECTION, SLOTS, 24};
    for (int i = 0; i < 3; i++)
        syms[2 + i] = {func_name[i], ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), STV_DEFAULT, TEXT_SECTION, CODE + 16u * i, 12};
    memcpy(img + DYNSYM, syms, sizeof syms);

    // A one-bucket hash table chaining every symbol.
    uint32_t hash[2 + 1 + NSYMS] = {1, NSYMS, NSYMS - 1};
    for (int i = 1; i < NSYMS; i++) hash[3 + i] = i - 1;
    memcpy(img + HASH, hash, sizeof hash);

    uint16_t versym[NSYMS] = {0, 0, 2, 2, 2};
    memcpy(img + VERSYM, versym, sizeof versym);
    Elf64_Verdef base = {VER_DEF_CURRENT, VER_FLG_BASE, 1, 1, elf_hash("linux-vdso.so.1"), sizeof(Elf64_Verdef),
                         sizeof(Elf64_Verdef) + sizeof(Elf64_Verdaux)};
    Elf64_Verdef linux_ = {VER_DEF_CURRENT, 0, 2, 1, elf_hash("LINUX_2.6.39"), sizeof(Elf64_Verdef), 0};
    uint32_t second = VERDEF + base.vd_next;
    put(VERDEF, base);
    put(VERDEF + base.vd_aux, Elf64_Verdaux{soname, 0});
    put(second, linux_);
    put(second + linux_.vd_aux, Elf64_Verdaux{version, 0});

    const Elf64_Dyn dynamic[] = {
        {DT_SONAME, {soname}}, {DT_HASH, {HASH}},     {DT_SYMTAB, {DYNSYM}},     {DT_STRTAB, {DYNSTR}},
        {DT_STRSZ, {dyn.len}}, {DT_SYMENT, {sizeof(Elf64_Sym)}}, {DT_VERSYM, {VERSYM}}, {DT_VERDEF, {VERDEF}},
        {DT_VERDEFNUM, {2}},   {DT_FLAGS, {DF_BIND_NOW}}, {DT_NULL, {0}},
    };
    memcpy(img + DYNAMIC, dynamic, sizeof dynamic);
    uint32_t dynamic_end = DYNAMIC + sizeof dynamic;

    // Section headers, so that the usual tools can read the image.
    strtab sh{SHSTRTAB};
    struct {
        const char *name;
        uint32_t type, flags, off, size, link, info, align, entsize;
    } secs[] = {
        {".hash", SHT_HASH, SHF_ALLOC, HASH, sizeof hash, 2, 0, 8, 4},
        {".dynsym", SHT_DYNSYM, SHF_ALLOC, DYNSYM, sizeof syms, 3, 2, 8, sizeof(Elf64_Sym)},
        {".dynstr", SHT_STRTAB, SHF_ALLOC, DYNSTR, dyn.len, 0, 0, 1, 0},
        {".gnu.version", SHT_GNU_versym, SHF_ALLOC, VERSYM, sizeof versym, 2, 0, 2, 2},
        {".gnu.version_d", SHT_GNU_verdef, SHF_ALLOC, VERDEF, 2 * (sizeof(Elf64_Verdef) + sizeof(Elf64_Verdaux)), 3,
         2, 8, 0},
        {".dynamic", SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, DYNAMIC, dynamic_end - DYNAMIC, 3, 0, 8, sizeof(Elf64_Dyn)},
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, CODE, LOAD_END - CODE, 0, 0, 16, 0},
        {".shstrtab", SHT_STRTAB, 0, SHSTRTAB, 0, 0, 0, 1, 0},
    };
    constexpr int NSECS = sizeof secs / sizeof secs[0] + 1;
    for (int i = 0; i < NSECS - 1; i++) {
        Elf64_Shdr s = {sh.add(secs[i].name), secs[i].type, secs[i].flags, secs[i].flags & SHF_ALLOC ? secs[i].off : 0,
                        secs[i].off, secs[i].size, secs[i].link, secs[i].info, secs[i].align, secs[i].entsize};
        if (i == NSECS - 2) s.sh_size = sh.len;
        put(SHDRS + sizeof(Elf64_Shdr) * (i + 1), s);
    }

    Elf64_Ehdr eh = {};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_AARCH64;
    eh.e_version = EV_CURRENT;
    eh.e_entry = CODE;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_shoff = SHDRS;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 2;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = NSECS;
    eh.e_shstrndx = NSECS - 1;
    put(0, eh);
    put(sizeof eh, Elf64_Phdr{PT_LOAD, PF_R | PF_X, 0, 0, 0, LOAD_END, LOAD_END, 0x4000});
    put(sizeof eh + sizeof(Elf64_Phdr),
        Elf64_Phdr{PT_DYNAMIC, PF_R, DYNAMIC, DYNAMIC, DYNAMIC, dynamic_end - DYNAMIC, dynamic_end - DYNAMIC, 8});
    return DYNSTR + dyn.len <= VERSYM && SHSTRTAB + sh.len <= SHDRS;
}

// Each area ends before the next begins; a change that breaks the layout
// fails the build instead of making a broken image.
bool layout_ok() {
    const uint32_t ends[][2] = {{sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr), HASH},
                                {HASH + 4 * (3 + NSYMS), DYNSYM},
                                {DYNSYM + NSYMS * sizeof(Elf64_Sym), DYNSTR},
                                {SHDRS + 9 * sizeof(Elf64_Shdr), SIZE}};
    for (auto &e : ends)
        if (e[0] > e[1]) return false;
    return VERSYM + 2 * NSYMS <= VERDEF && VERDEF + 2 * (sizeof(Elf64_Verdef) + sizeof(Elf64_Verdaux)) <= DYNAMIC &&
           DYNAMIC + 11 * sizeof(Elf64_Dyn) <= CODE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
        return 2;
    }
    if (!layout_ok() || !build()) {
        fprintf(stderr, "vdso_gen: the image's areas overlap\n");
        return 1;
    }
    FILE *f = fopen(argv[1], "w");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    fprintf(f, "// Generated by vdso_gen: the guest's vDSO image.\n#include <cstddef>\n#include <cstdint>\n\n");
    fprintf(f, "extern const uint8_t tarvel_vdso_image[] = {");
    for (uint32_t i = 0; i < SIZE; i++) fprintf(f, "%s0x%02x,", i % 16 ? " " : "\n    ", img[i]);
    fprintf(f, "\n};\nextern const size_t tarvel_vdso_image_size = %u;\n", SIZE);
    return fclose(f) == 0 ? 0 : 1;
}
