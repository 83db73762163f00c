#include "platform/codesig.h"

#include "common/codesig.h"
#include "common/fnv1a.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Pages checked in one run: read in one call, hashed together.
constexpr uint64_t RUN = 16;

// Whether the pages of data (bytes long, from page first on) have the hashes
// the blob's table holds for them.
bool run_matches(const unsigned char *table, uint64_t first, const unsigned char *data, uint64_t bytes) {
    uint64_t got[RUN];
    tarvel_fnv1a64_pages(data, bytes, TARVEL_CODESIG_PAGE, got);
    return memcmp(table + 8 * first, got, 8 * tarvel_codesig_pages(bytes)) == 0;
}

// Bytes of the run of pages from page i of a file of size bytes.
uint64_t run_bytes(uint64_t i, uint64_t size) {
    uint64_t at = i * TARVEL_CODESIG_PAGE;
    return size - at < RUN * TARVEL_CODESIG_PAGE ? size - at : RUN * TARVEL_CODESIG_PAGE;
}

} // namespace

int tarvel_addsigs(int fd, const void *blob, size_t len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    uint64_t size = (uint64_t)st.st_size;
    if (!tarvel_codesig_blob_ok(blob, len, size)) return EINVAL;
    const auto *table = (const unsigned char *)blob + sizeof(tarvel_codesig_blob);
    auto *buf = (unsigned char *)malloc(RUN * TARVEL_CODESIG_PAGE);
    if (!buf) return ENOMEM;
    int err = 0;
    for (uint64_t i = 0; i < tarvel_codesig_pages(size) && !err; i += RUN) {
        uint64_t at = i * TARVEL_CODESIG_PAGE, want = run_bytes(i, size), got = 0;
        while (got < want) {
            ssize_t n = pread(fd, buf + got, want - got, (off_t)(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : EPERM;
                break;
            }
            got += (uint64_t)n;
        }
        if (!err && !run_matches(table, i, buf, want)) err = EPERM;
    }
    free(buf);
    return err;
}
