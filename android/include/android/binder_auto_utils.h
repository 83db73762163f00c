// Owning wrappers of the binder NDK for C++: statuses, binders, parcels and
// file descriptors.
#pragma once
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace ndk {

// Gives C handles of the binder NDK, and plain file descriptors, a C++ owner whose destructor
// returns them: a strong reference is dropped, a status or parcel deleted, a descriptor closed.
// Move construction empties the source (null or -1), so one handle is not returned twice. Only the
// binder wrapper can be copied, by taking another strong reference; a descriptor is duplicated
// with an explicit dup(). get() lends the handle, while release() hands ownership to the caller.
class SpAIBinder {
  public:
    SpAIBinder() = default;
    // Adopts one strong reference.
    explicit SpAIBinder(AIBinder *b) : mBinder(b) {}
    SpAIBinder(const SpAIBinder &o) : mBinder(o.mBinder) {
        if (mBinder) AIBinder_incStrong(mBinder);
    }
    SpAIBinder(SpAIBinder &&o) noexcept : mBinder(std::exchange(o.mBinder, nullptr)) {}
    // Taking o by value serves copy and move alike: after the swap, o carries the old binder away
    // and drops its reference.
    SpAIBinder &operator=(SpAIBinder o) {
        std::swap(mBinder, o.mBinder);
        return *this;
    }
    ~SpAIBinder() {
        if (mBinder) AIBinder_decStrong(mBinder);
    }
    AIBinder *get() const { return mBinder; }
    AIBinder *release() { return std::exchange(mBinder, nullptr); }
    // Adopts the caller's reference to b without taking another, and drops the one held before.
    void set(AIBinder *b) { *this = SpAIBinder(b); }
    explicit operator bool() const { return mBinder != nullptr; }
    bool operator==(const SpAIBinder &o) const { return mBinder == o.mBinder; }

  private:
    AIBinder *mBinder = nullptr;
};

class ScopedAStatus {
  public:
    ScopedAStatus() = default;
    explicit ScopedAStatus(AStatus *s) : mStatus(s) {}
    ScopedAStatus(ScopedAStatus &&o) noexcept : mStatus(std::exchange(o.mStatus, nullptr)) {}
    // The old status moves into o and is deleted with o, not at this assignment.
    ScopedAStatus &operator=(ScopedAStatus &&o) noexcept {
        std::swap(mStatus, o.mStatus);
        return *this;
    }
    ScopedAStatus(const ScopedAStatus &) = delete;
    ~ScopedAStatus() {
        if (mStatus) AStatus_delete(mStatus);
    }
    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromExceptionCode(binder_exception_t e) {
        return ScopedAStatus(AStatus_fromExceptionCode(e));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t e, const char *m) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(e, m));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t e) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(e));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t e, const char *m) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(e, m));
    }
    static ScopedAStatus fromStatus(binder_status_t s) { return ScopedAStatus(AStatus_fromStatus(s)); }

    AStatus *get() const { return mStatus; }
    // A null status counts as success, and the getters below answer to match.
    bool isOk() const { return !mStatus || AStatus_isOk(mStatus); }
    binder_exception_t getExceptionCode() const {
        return mStatus ? AStatus_getExceptionCode(mStatus) : EX_NONE;
    }
    int32_t getServiceSpecificError() const { return mStatus ? AStatus_getServiceSpecificError(mStatus) : 0; }
    binder_status_t getStatus() const { return mStatus ? AStatus_getStatus(mStatus) : STATUS_OK; }
    const char *getMessage() const { return mStatus ? AStatus_getMessage(mStatus) : ""; }
    std::string getDescription() const;

  private:
    AStatus *mStatus = nullptr;
};

class ScopedAParcel {
  public:
    ScopedAParcel() = default;
    explicit ScopedAParcel(AParcel *p) : mParcel(p) {}
    ScopedAParcel(ScopedAParcel &&o) noexcept : mParcel(std::exchange(o.mParcel, nullptr)) {}
    ScopedAParcel(const ScopedAParcel &) = delete;
    ~ScopedAParcel() {
        if (mParcel) AParcel_delete(mParcel);
    }
    AParcel *get() const { return mParcel; }
    // The slot for C calls that fill in or consume a parcel. It frees nothing, so a parcel still
    // held would leak if a call overwrote the slot.
    AParcel **getR() { return &mParcel; }

  private:
    AParcel *mParcel = nullptr;
};

class ScopedFileDescriptor {
  public:
    ScopedFileDescriptor() = default;
    explicit ScopedFileDescriptor(int fd) : mFd(fd) {}
    ScopedFileDescriptor(ScopedFileDescriptor &&o) noexcept : mFd(std::exchange(o.mFd, -1)) {}
    ScopedFileDescriptor &operator=(ScopedFileDescriptor &&o) noexcept {
        // release() empties o before reset() runs, so a self-move finds -1, closes nothing and
        // puts the descriptor back.
        reset(o.release());
        return *this;
    }
    ScopedFileDescriptor(const ScopedFileDescriptor &) = delete;
    ~ScopedFileDescriptor() { reset(); }
    int get() const { return mFd; }
    int release() { return std::exchange(mFd, -1); }
    void reset(int fd = -1) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }
    ScopedFileDescriptor dup() const {
        // A failed duplication gives -1 too, so the result looks the same as that of an empty
        // wrapper.
        return ScopedFileDescriptor(mFd >= 0 ? ::fcntl(mFd, F_DUPFD_CLOEXEC, 0) : -1);
    }
    // Compares descriptor numbers: a duplicate of the same open file is unequal.
    bool operator==(const ScopedFileDescriptor &o) const { return mFd == o.mFd; }

  private:
    int mFd = -1;
};

} // namespace ndk
