// Parcels as Android writes them, byte for byte, and reads that check what
// they are given; calls through a proxy and a stub in one process.
#include <aidl/android/hardware/graphics/allocator/IAllocator.h>
#include <aidl/android/hardware/graphics/composer3/Types.h>
#include <android/binder_parcel_utils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

using namespace aidl::android::hardware::graphics;
using ndk::ScopedAStatus;

namespace {

// Gives a parcel's data as hex in memory order. It reads word by word from the start, which works
// because parcel data is padded to four bytes, and puts the position back so that the caller's
// reading is not disturbed.
std::string hex(const AParcel *p) {
    int32_t pos = AParcel_getDataPosition(p), n = AParcel_getDataSize(p);
    std::string s;
    AParcel_setDataPosition(p, 0);
    for (int32_t i = 0; i < n; i += 4) {
        int32_t w;
        AParcel_readInt32(p, &w);
        char b[9];
        // The lowest byte is printed first, as it lies in the parcel: -2 is 0xfffffffe and comes
        // out as "feffffff". Each call writes two digits and a terminator that the next call
        // overwrites.
        for (int k = 0; k < 4; k++) snprintf(b + 2 * k, 3, "%02x", (uint8_t)(w >> (8 * k)));
        s += b;
    }
    AParcel_setDataPosition(p, pos);
    return s;
}

template <class T> std::string written(const T &v) {
    ndk::ScopedAParcel p(AParcel_create());
    EXPECT_EQ(ndk::AParcel_writeData(p.get(), v), STATUS_OK);
    return hex(p.get());
}

// Writes a value, rewinds and reads it into a fresh object. The position must end at the data's
// size: a reader that leaves bytes behind would put whatever follows in a real parcel out of step.
template <class T> T read_back(const T &v) {
    ndk::ScopedAParcel p(AParcel_create());
    EXPECT_EQ(ndk::AParcel_writeData(p.get(), v), STATUS_OK);
    AParcel_setDataPosition(p.get(), 0);
    T out{};
    EXPECT_EQ(ndk::AParcel_readData(p.get(), &out), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
    return out;
}

// clang-format off
TEST(Parcel, WireFormat) {
    EXPECT_EQ(written(int32_t(-2)), "feffffff");
    EXPECT_EQ(written(int64_t(0x1122334455667788)), "8877665544332211");
    EXPECT_EQ(written(true), "01000000");
    EXPECT_EQ(written(int8_t(-1)), "ffffffff") << "a byte takes a word";
    // Strings travel as UTF-16: a count of units without the terminator, the units, a zero unit,
    // then padding to a word. Here two units and the zero make 6 bytes, padded to 8. A null string
    // is the count -1.
    EXPECT_EQ(written(std::string("h\xc3\xa9")), "02000000" "6800e900" "00000000");
    EXPECT_EQ(written(std::string("\xf0\x9f\x98\x80")), "02000000" "3dd800de" "00000000") << "a surrogate pair";
    EXPECT_EQ(written(std::optional<std::string>()), "ffffffff");
    // Bytes in a vector are packed, unlike the single byte above: 5 bytes take 8 with the padding.
    EXPECT_EQ(written(std::vector<uint8_t>{1, 2, 3, 4, 5}), "05000000" "01020304" "05000000");
    EXPECT_EQ(written(std::vector<int32_t>{7, 8}), "02000000" "07000000" "08000000");
    EXPECT_EQ(written(std::optional<std::vector<int32_t>>()), "ffffffff");
    // The size 0x14 is 20: its own word and four fields of 4 bytes. The marker before it is not
    // counted.
    EXPECT_EQ(written(common::Rect{1, 2, 3, 4}), "01000000" "14000000" "01000000" "02000000" "03000000" "04000000")
        << "a parcelable: its non-null marker, its size, its fields";
    EXPECT_EQ(written(std::optional<common::Rect>()), "00000000");
    composer3::CommandResultPayload r{composer3::PresentOrValidate{5, composer3::PresentOrValidate::Result::PRESENTED}};
    // The first 05000000 is the union's tag. The member is itself a parcelable with its own marker
    // and the size 0x10: 4 for the size word, 8 for the 64-bit 5 and 4 for the result.
    EXPECT_EQ(written(r), "01000000" "05000000" "01000000" "10000000" "0500000000000000" "01000000")
        << "a union: marker, tag, member";
    ndk::ScopedAParcel s(AParcel_create());
    ScopedAStatus st = ScopedAStatus::fromServiceSpecificErrorWithMessage(3, "no");
    ASSERT_EQ(AParcel_writeStatusHeader(s.get(), st.get()), STATUS_OK);
    // The exception code -8 for a service-specific error, the message "no" as a string, an empty
    // stack trace, and last the service's own code 3.
    EXPECT_EQ(hex(s.get()), "f8ffffff" "02000000" "6e006f00" "00000000" "00000000" "03000000");
}

// clang-format on

TEST(Parcel, ValuesReadBack) {
    common::ExtendableType e{"name", 42};
    EXPECT_EQ(read_back(e).name, "name");
    EXPECT_EQ(read_back(e).value, 42);
    composer3::LayerCommand l;
    l.layer = 9;
    l.displayFrame = common::Rect{1, 2, 3, 4};
    // One blob present and one null, so that both kinds of element pass through the same vector.
    l.perFrameMetadataBlob = std::vector<std::optional<composer3::PerFrameMetadataBlob>>{
        composer3::PerFrameMetadataBlob{(composer3::PerFrameMetadataKey)0x54415256, {1, 2, 3}}, std::nullopt};
    l.bufferSlotsToClear = std::vector<int32_t>{4};
    composer3::LayerCommand back = read_back(l);
    EXPECT_EQ(back.layer, 9);
    ASSERT_TRUE(back.displayFrame.has_value());
    EXPECT_EQ(back.displayFrame->bottom, 4);
    EXPECT_FALSE(back.buffer.has_value());
    ASSERT_TRUE(back.perFrameMetadataBlob && back.perFrameMetadataBlob->size() == 2);
    EXPECT_EQ((*back.perFrameMetadataBlob)[0]->blob, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE((*back.perFrameMetadataBlob)[1].has_value());
    EXPECT_EQ(*back.bufferSlotsToClear, (std::vector<int32_t>{4}));
    // The five bytes become three UTF-16 units, a surrogate pair and the x, and must come back as
    // the same UTF-8.
    EXPECT_EQ(read_back(std::string("\xf0\x9f\x98\x80x")), "\xf0\x9f\x98\x80x");
}

// A descriptor goes into a parcel as a copy the parcel owns; a reader gets
// a copy of its own.
TEST(Parcel, DescriptorsAreCopied) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ndk::ScopedAParcel p(AParcel_create());
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), fd), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), -1), STATUS_OK);
    // Closed before the parcel is read, so the descriptor read below can come from nothing but the
    // parcel's copy.
    close(fd);
    std::string h = hex(p.get());
    // 24 digits are the first three words.
    EXPECT_EQ(h.substr(0, 24), "01000000"
                               "00000000"
                               "852a6466")
        << "present, no channel, a descriptor object";
    EXPECT_EQ(h.substr(h.size() - 8), "00000000") << "the null one";
    AParcel_setDataPosition(p.get(), 0);
    // -2 is neither a descriptor nor the -1 that stands for null, so a reader that sets nothing is
    // noticed.
    int got = -2, null = -2;
    ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &got), STATUS_OK);
    ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &null), STATUS_OK);
    EXPECT_GE(got, 0);
    EXPECT_EQ(null, -1);
    EXPECT_EQ(fcntl(got, F_GETFD), FD_CLOEXEC);
    // The reader owns what it was given and must close it; the parcel sees to its own copy.
    close(got);
}

// What a reader is given is checked: nothing is read past the data,
// nothing is allocated for counts the data cannot hold, and no object is
// taken from plain data.
TEST(Parcel, ReadsAreChecked) {
    // Builds a parcel from raw words and rewinds it, so that a test can hand a reader data no
    // proper writer would produce. The returned wrapper owns the parcel.
    auto parcel = [](std::initializer_list<int32_t> words) {
        AParcel *p = AParcel_create();
        for (int32_t w : words) AParcel_writeInt32(p, w);
        AParcel_setDataPosition(p, 0);
        return ndk::ScopedAParcel(p);
    };
    struct {
        const char *what;
        std::initializer_list<int32_t> words;
        binder_status_t want;
    } vectors[] = {{"a count beyond the data", {1000000, 1, 2}, STATUS_BAD_VALUE},
                   {"a negative count", {-5}, STATUS_BAD_VALUE},
                   {"null where none may be", {-1}, STATUS_UNEXPECTED_NULL},
                   {"nothing at all", {}, STATUS_NOT_ENOUGH_DATA}};
    for (auto &c : vectors) {
        auto p = parcel(c.words);
        std::vector<int32_t> v;
        EXPECT_EQ(ndk::AParcel_readData(p.get(), &v), c.want) << c.what;
    }
    {
        // The count 2 is believable, the first element takes the words 1 and 0, and the second
        // finds one word where it needs two.
        auto p = parcel({2, 1, 0, 2});
        std::vector<int64_t> v;
        EXPECT_EQ(ndk::AParcel_readData(p.get(), &v), STATUS_NOT_ENOUGH_DATA) << "cut short";
    }
    // Parcelables: a size beyond the data, a size below its own word.
    for (auto words : {std::initializer_list<int32_t>{1, 400, 1, 2}, {1, 3, 1, 2, 3, 4}}) {
        // The first word marks the value as present, the second is its size. 400 runs past the
        // end; 3 is less than the 4 bytes the size word itself takes.
        auto p = parcel(words);
        common::Rect r;
        EXPECT_EQ(ndk::AParcel_readData(p.get(), &r), STATUS_BAD_VALUE);
    }
    // A writer with fewer fields: the rest keep their defaults; one with
    // more: the reader skips what it does not know.
    {
        // The size 12 covers its own word and the fields 5 and 6, so 99 lies outside the
        // parcelable. Reading must stop there: right keeps its 9, and the next plain read gets 99.
        auto p = parcel({1, 12, 5, 6, 99});
        common::Rect r{9, 9, 9, 9};
        ASSERT_EQ(ndk::AParcel_readData(p.get(), &r), STATUS_OK);
        EXPECT_EQ(r.left, 5);
        EXPECT_EQ(r.top, 6);
        EXPECT_EQ(r.right, 9);
        int32_t next;
        AParcel_readInt32(p.get(), &next);
        EXPECT_EQ(next, 99);
    }
    {
        auto p = parcel({1, 12, 5, 6, 99});
        common::Point pt;
        ASSERT_EQ(ndk::AParcel_readData(p.get(), &pt), STATUS_OK);
        EXPECT_EQ(pt.y, 6);
    }
    // A binder or descriptor object written as plain words is not one.
    const int32_t binder_type = (int32_t)0x73622a85, fd_type = 0x66642a85;
    for (int32_t type : {binder_type, fd_type}) {
        auto p = parcel({1, 0, type, 0, 3, 0, 0, 0, 0});
        // The type word is the third, at byte 8, where a binder is read. The descriptor read goes
        // back to 0, since it expects the present and channel words before its object.
        AParcel_setDataPosition(p.get(), 8);
        AIBinder *b = nullptr;
        int fd = -1;
        binder_status_t s = type == binder_type ? AParcel_readStrongBinder(p.get(), &b)
                                                : (AParcel_setDataPosition(p.get(), 0),
                                                   AParcel_readParcelFileDescriptor(p.get(), &fd));
        // The words look like an object, but the parcel has no record of an object written there.
        // Accepting them would let plain data pose as a binder or a descriptor.
        EXPECT_EQ(s, STATUS_BAD_TYPE) << std::hex << type;
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(fd, -1);
    }
    // A status header whose stack trace runs past the data.
    auto p = parcel({-3, 0, 0, 1000});
    // Exception code -3, an empty message with its terminator word, then a stack trace size of
    // 1000 with nothing behind it.
    AStatus *st = nullptr;
    EXPECT_EQ(AParcel_readStatusHeader(p.get(), &st), STATUS_BAD_VALUE);
}

// A proxy and a stub over a local object: every argument through a parcel.
class Fake : public allocator::BnAllocator {
  public:
    // The stride is made from both arguments, so a single number shows whether they arrived: three
    // bytes and the count 4 give 3 * 100 + 4 = 304.
    ScopedAStatus allocate(const std::vector<uint8_t> &d, int32_t count,
                           allocator::AllocationResult *r) override {
        r->stride = (int32_t)d.size() * 100 + count;
        return ScopedAStatus::ok();
    }
    // Sends the width back as the error code, which shows the struct's way in and the status's way
    // out in one call.
    ScopedAStatus allocate2(const allocator::BufferDescriptorInfo &info, int32_t,
                            allocator::AllocationResult *) override {
        return ScopedAStatus::fromServiceSpecificError(info.width);
    }
    ScopedAStatus isSupported(const allocator::BufferDescriptorInfo &info, bool *r) override {
        *r = info.name[0] == 'x' && info.usage == common::BufferUsage::CAMERA_OUTPUT;
        return ScopedAStatus::ok();
    }
    // Sets a result and still fails, so that the caller can check that the result does not reach
    // it.
    ScopedAStatus getIMapperLibrarySuffix(std::string *r) override {
        *r = "fake";
        return ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "not now");
    }
};

TEST(Interfaces, ProxyAndStubInOneProcess) {
    auto fake = ndk::SharedRefBase::make<Fake>();
    ndk::SpAIBinder b = fake->asBinder();
    // A binder from the same process gives back the object itself, and a call through it would
    // skip the parcels.
    EXPECT_EQ(allocator::IAllocator::fromBinder(b).get(), fake.get()) << "a local object is itself";
    EXPECT_EQ(fake->asBinder(), b) << "one binder while it lives";
    // Made by hand for that reason: through this proxy the arguments and results are written to
    // parcels and read by the stub.
    auto proxy = ndk::SharedRefBase::make<allocator::BpAllocator>(b);
    allocator::AllocationResult r;
    EXPECT_TRUE(proxy->allocate({1, 2, 3}, 4, &r).isOk());
    EXPECT_EQ(r.stride, 304);
    allocator::BufferDescriptorInfo info;
    info.width = 17;
    ScopedAStatus s = proxy->allocate2(info, 1, &r);
    EXPECT_EQ(s.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(s.getServiceSpecificError(), 17);
    info.name[0] = 'x';
    info.usage = common::BufferUsage::CAMERA_OUTPUT;
    // Starts as false, so the true expected below must come out of the reply. It needs both the
    // name's first character and the usage to have arrived.
    bool ok = false;
    EXPECT_TRUE(proxy->isSupported(info, &ok).isOk());
    EXPECT_TRUE(ok);
    std::string suffix;
    s = proxy->getIMapperLibrarySuffix(&suffix);
    EXPECT_EQ(s.getExceptionCode(), EX_ILLEGAL_STATE);
    EXPECT_STREQ(s.getMessage(), "not now");
    EXPECT_EQ(suffix, "") << "no results after an exception";
    int32_t version = 0;
    // Asks the binder directly. Fake defines no method for this, so the answer comes from the stub
    // it is built on.
    EXPECT_TRUE(ndk::aidl::call(b, ndk::aidl::GET_INTERFACE_VERSION, 0, &version).isOk());
    EXPECT_EQ(version, 2);
}

} // namespace
