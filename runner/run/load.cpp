// The ELF loader: copies a position-independent aarch64 image into one
// anonymous host mapping. It relocates nothing; that is the dynamic linker's
// work, and an executable without one must be static-pie.
#include "runner/run/run.h"

#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/linux/code.h"
#include "runner/linux/space.h"
#include "runner/rewrite/rewrite.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

tarvel_image g_exe{0, 0, 0, 0, 0, 0, "", "executable"};
tarvel_image g_interp{0, 0, 0, 0, 0, 0, "", "interpreter"};

// The most address space the loader places for one image, and the stub
// space in front of it.
constexpr uint64_t IMAGE_SPAN = 1ull << 32, STUB_FRONT = 4ull << 20;

static int seg_prot(uint32_t flags) {
    return (flags & PF_R ? PROT_READ : 0) | (flags & PF_W ? PROT_WRITE : 0) | (flags & PF_X ? PROT_EXEC : 0);
}

void load(int fd, const char *path, tarvel_image *img) {
    struct stat st;
    if (fstat(fd, &st) != 0) die("cannot open", path);
    size_t size = (size_t)st.st_size;
    auto *file = (unsigned char *)malloc(size ? size : 1);
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, file + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got < size) die("short read", path);

    auto *eh = (const Elf64_Ehdr *)file;
    if (size < sizeof(Elf64_Ehdr) || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_machine != EM_AARCH64)
        die("not an aarch64 ELF64", path);
    if (eh->e_type != ET_DYN) die("not position independent", path);
    if (eh->e_phentsize != sizeof(Elf64_Phdr) || eh->e_phoff > size ||
        (size - eh->e_phoff) / sizeof(Elf64_Phdr) < eh->e_phnum)
        die("program headers are not inside any loaded segment", path);
    auto *ph = (const Elf64_Phdr *)(file + eh->e_phoff);

    // The segments' span is the one reservation the image gets: header values
    // that wrap around or ask for more than the loader places are refused
    // before anything is reserved.
    uint64_t low = UINT64_MAX, high = 0;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        uint64_t v = ph[i].p_vaddr, m = ph[i].p_memsz;
        if (m > IMAGE_SPAN || v > UINT64_MAX - IMAGE_SPAN) die("segments span more than 4 GiB", path);
        if (tarvel_page_down(v) < low) low = tarvel_page_down(v);
        if (tarvel_page_up(v + m) > high) high = tarvel_page_up(v + m);
    }
    if (high <= low) die("program headers are not inside any loaded segment", path);
    if (high - low > IMAGE_SPAN) die("segments span more than 4 GiB", path);
    // The image gets stub space in front of it, as executable mappings of
    // files do, so that the rewriter finds its first arena in reach at once.
    auto *front = (unsigned char *)tarvel_vm_map_aligned(STUB_FRONT + (high - low), 4 * TARVEL_PAGE, PROT_NONE);
    unsigned char *map = front ? front + STUB_FRONT : nullptr;
    if (!map || mprotect(map, high - low, PROT_READ | PROT_WRITE) != 0) {
        errno = ENOMEM;
        die("mmap", strerror(errno));
    }
    tarvel_spare_add((uint64_t)(uintptr_t)front, STUB_FRONT);
    int64_t bias = (int64_t)((uint64_t)(uintptr_t)map - low);

    img->interp[0] = 0;
    img->phdr = 0;
    for (int i = 0; i < eh->e_phnum; i++) {
        const Elf64_Phdr &p = ph[i];
        if (p.p_type == PT_PHDR) {
            img->phdr = p.p_vaddr + (uint64_t)bias;
        } else if (p.p_type == PT_INTERP) {
            if (p.p_offset < size) {
                size_t n = strnlen((const char *)file + p.p_offset, size - p.p_offset);
                if (n > sizeof img->interp - 1) n = sizeof img->interp - 1;
                memcpy(img->interp, file + p.p_offset, n);
                img->interp[n] = 0;
            }
        } else if (p.p_type == PT_LOAD) {
            if (p.p_filesz > p.p_memsz || p.p_offset > size || size - p.p_offset < p.p_filesz)
                die("short read", path);
            memcpy((char *)(uintptr_t)(p.p_vaddr + (uint64_t)bias), file + p.p_offset, p.p_filesz);
        }
    }
    if (!img->phdr) {
        for (int i = 0; i < eh->e_phnum; i++) {
            const Elf64_Phdr &p = ph[i];
            if (p.p_type == PT_LOAD && eh->e_phoff >= p.p_offset && eh->e_phoff < p.p_offset + p.p_filesz) {
                img->phdr = p.p_vaddr + (uint64_t)bias + (eh->e_phoff - p.p_offset);
                break;
            }
        }
        if (!img->phdr) die("program headers are not inside any loaded segment", path);
    }

    // Every executable segment is rewritten before any page is protected:
    // segments with equal flags may share a page. Only its executable
    // sections are: constants beside the code keep their values.
    const Elf64_Phdr *prev = nullptr;
    for (int i = 0; i < eh->e_phnum; i++) {
        const Elf64_Phdr &p = ph[i];
        if (p.p_type != PT_LOAD) continue;
        uint64_t first = tarvel_page_down(p.p_vaddr);
        if (prev && first < tarvel_page_up(prev->p_vaddr + prev->p_memsz) && p.p_flags != prev->p_flags)
            die("segments with different permissions share a 16K page (4K-aligned ELF)", path);
        if ((p.p_flags & PF_X) && (p.p_flags & PF_W)) die("writable executable segment", path);
        if (p.p_flags & PF_X) rewrite_image_code(file, size, p.p_offset, p.p_vaddr + (uint64_t)bias, p.p_filesz);
        prev = &p;
    }
    for (int i = 0; i < eh->e_phnum; i++) {
        const Elf64_Phdr &p = ph[i];
        if (p.p_type != PT_LOAD) continue;
        uint64_t first = tarvel_page_down(p.p_vaddr), end = tarvel_page_up(p.p_vaddr + p.p_memsz);
        if (mprotect((void *)(uintptr_t)(first + (uint64_t)bias), end - first, seg_prot(p.p_flags)) != 0)
            die("mprotect segment", strerror(errno));
        if (p.p_flags & PF_X) {
            tarvel_icache_invalidate(first + (uint64_t)bias, end - first);
            tarvel_exec_note(first + (uint64_t)bias, end + (uint64_t)bias);
        }
    }

    img->bias = bias;
    img->map_start = (uint64_t)(uintptr_t)map;
    img->map_end = img->map_start + (high - low);
    img->entry = eh->e_entry + (uint64_t)bias;
    img->phnum = eh->e_phnum;
    free(file);
}

void tarvel_describe_code(uint64_t addr, char *out, size_t n) {
    if (tarvel_module_describe(addr, out, n)) return;
    for (const tarvel_image *img : {&g_exe, &g_interp}) {
        if (img->map_start && addr >= img->map_start && addr < img->map_end) {
            snprintf(out, n, "%s+%#llx", img->label, (unsigned long long)(addr - (uint64_t)img->bias));
            return;
        }
    }
    snprintf(out, n, "%#llx", (unsigned long long)addr);
}
