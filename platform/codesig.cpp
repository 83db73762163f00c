#include "platform/codesig.h"

#include "common/codesig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int tarvel_addsigs(int fd, const void *blob, size_t len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (!tarvel_codesig_blob_ok(blob, len, (uint64_t)st.st_size)) return EINVAL;
    const auto *table = (const unsigned char *)blob + sizeof(tarvel_codesig_blob);
    auto *page = (unsigned char *)malloc(TARVEL_CODESIG_PAGE);
    if (!page) return ENOMEM;
    int err = 0;
    uint64_t size = (uint64_t)st.st_size;
    for (uint64_t i = 0; i < tarvel_codesig_pages(size) && !err; i++) {
        uint64_t at = i * TARVEL_CODESIG_PAGE,
                 want = size - at < TARVEL_CODESIG_PAGE ? size - at : TARVEL_CODESIG_PAGE;
        uint64_t got = 0;
        while (got < want) {
            ssize_t n = pread(fd, page + got, want - got, (off_t)(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : EPERM;
                break;
            }
            got += (uint64_t)n;
        }
        uint64_t stored;
        memcpy(&stored, table + 8 * i, 8);
        if (!err && tarvel_codesig_page_hash(page, want) != stored) err = EPERM;
    }
    free(page);
    return err;
}
