// Parts of the code area seen from inside: the decoder of stores into a
// page's own code, the signature cache, and per-thread shadow stacks.
#include "common/codesig.h"
#include "platform/page.h"
#include "platform/slots.h"
#include "platform/vm.h"
#include "runner/linux/code.h"
#include "runner/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Expected addresses follow from x1 = 0x1000, x3 = 4 and sp = 0x8000. The register offset gives
// 0x1000 + (4 << 2) = 0x1010. The pre-indexed stp stores at 0x0ff0 and leaves that in x1, while
// the post-indexed strb stores at 0x1000 and leaves 0x1001.
TEST(StoreDecode, TheFormsOfAStore) {
    uint64_t x[31] = {};
    x[1] = 0x1000, x[2] = 0x77, x[3] = 4;
    uint64_t sp = 0x8000;
    __uint128_t v[32] = {};
    v[0] = ((__uint128_t)0x0102030405060708ull << 64) | 0x1112131415161718ull;
    const struct {
        const char *what;
        uint32_t insn;
        uint64_t addr;
        size_t size;
        bool writeback;
        uint64_t new_base;
    } cases[] = {
        {"str x2, [x1, #16]", 0xf9000822, 0x1010, 8, false, 0},
        {"stp x2, x3, [x1, #-16]!", 0xa9bf0c22, 0x0ff0, 16, true, 0x0ff0},
        {"strb w2, [x1], #1", 0x38001422, 0x1000, 1, true, 0x1001},
        {"str q0, [x1, #32]", 0x3d800820, 0x1020, 16, false, 0},
        {"str w2, [x1, x3, lsl #2]", 0xb8237822, 0x1010, 4, false, 0},
        {"stur x2, [x1, #-8]", 0xf81f8022, 0x0ff8, 8, false, 0},
        {"stp x2, x3, [sp, #16]", 0xa9010fe2, 0x8010, 16, false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        tarvel_store s;
        ASSERT_TRUE(tarvel_store_decode(c.insn, x, sp, v, &s));
        EXPECT_EQ(s.addr, c.addr);
        EXPECT_EQ(s.size, c.size);
        EXPECT_EQ(s.writeback, c.writeback);
        // Without writeback the table's new_base is only a filler, so it is not compared.
        if (c.writeback) {
            EXPECT_EQ(s.new_base, c.new_base);
        }
    }
    tarvel_store s;
    ASSERT_TRUE(tarvel_store_decode(0xa9bf0c22, x, sp, v, &s));
    // The pair's first register lies at the lower address, so x2 comes before x3.
    uint64_t pair[2];
    memcpy(pair, s.bytes, 16);
    EXPECT_EQ(pair[0], 0x77u);
    EXPECT_EQ(pair[1], 4u);
    ASSERT_TRUE(tarvel_store_decode(0x3d800820, x, sp, v, &s));
    EXPECT_EQ(memcmp(s.bytes, &v[0], 16), 0);
    // Register 31 as the data register reads as zero. s still holds q0's bytes, the first of them
    // 0x18, so the zero has to come from this decode.
    ASSERT_TRUE(tarvel_store_decode(0xf900003f, x, sp, v, &s)); // str xzr, [x1]
    EXPECT_EQ(s.bytes[0], 0);
    EXPECT_FALSE(tarvel_store_decode(0xf9400020, x, sp, v, &s));       // ldr x0, [x1]
    // The same word decoded above; only the null vector array turns it down.
    EXPECT_FALSE(tarvel_store_decode(0x3d800820, x, sp, nullptr, &s)); // no vector registers at hand
}

// A file signed as it is now.
std::string signed_file(const char *name) {
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name;
    std::vector<char> data(40000, 'c');
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    // The time is read after the write, which moves it, because the signature is made over it.
    // Setting the attribute afterwards changes the inode's ctime but not its mtime, so the
    // signature still matches.
    struct stat st;
    fstat(fd, &st);
    std::vector<unsigned char> attr(tarvel_codesig_attr_size(data.size()));
    tarvel_codesig_make(data.data(), data.size(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, attr.data());
    EXPECT_EQ(fsetxattr(fd, "user.tarvel.codesig", attr.data(), attr.size(), 0), 0);
    close(fd);
    return path;
}

TEST(CodeSig, TheCacheKnowsAFileChangedInPlace) {
    std::string path = signed_file("tarvel-codesig-unit");
    int fd = open(path.c_str(), O_RDWR);
    EXPECT_EQ(code_sig_attach(fd), 1);
    EXPECT_EQ(code_sig_attach(fd), 1);
    // Written in place: the same device and inode, a new modification time.
    timespec later[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(futimens(fd, later), 0);
    // Neither the bytes nor the attribute changed, so the result drops from 1 to 0 on the
    // modification time alone.
    EXPECT_EQ(code_sig_attach(fd), 0);
    close(fd);
    unlink(path.c_str());
}

TEST(ShadowStack, GivenBackWhenTheThreadEnds) {
    uint64_t base = 0;
    std::thread([&] {
        tarvel_thread_setup();
        // Read on the new thread, after its setup, since the slots belong to the thread. The join
        // makes base readable outside.
        base = tarvel_slots[TARVEL_SLOT_SCS] - TARVEL_PAGE;
        tarvel_region r;
        EXPECT_TRUE(tarvel_vm_region_at(base + TARVEL_PAGE, &r) && r.start <= base + TARVEL_PAGE);
        tarvel_thread_release();
    }).join();
    tarvel_region r;
    // Passes if the lookup finds nothing or only a region starting at base + 0x48000 or higher.
    EXPECT_FALSE(tarvel_vm_region_at(base, &r) && r.start < base + 0x48000) << std::hex << r.start;
}

} // namespace
