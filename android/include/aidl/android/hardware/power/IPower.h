// android.hardware.power.IPower (version 6): power modes, boosts, hint
// sessions and what of them the device supports. Operations whose answers
// this system never gives take no arguments here.
#pragma once
#include <android/binder_aidl.h>

#include <vector>

namespace aidl::android::hardware::power {

// Numbers run from 0 to 9 in order, and each doubles as a bit position in SupportInfo::modes:
// LAUNCH is 5, so its bit is 1 << 5 = 32. Moving an entry changes both the call argument and the
// mask.
enum class Mode : int32_t {
    DOUBLE_TAP_TO_WAKE = 0,
    LOW_POWER,
    SUSTAINED_PERFORMANCE,
    FIXED_PERFORMANCE,
    VR,
    LAUNCH,
    EXPENSIVE_RENDERING,
    INTERACTIVE,
    DEVICE_IDLE,
    DISPLAY_INACTIVE
};
// Positions also index the bits of SupportInfo::boosts, where CAMERA_SHOT, number 5, is 32. Mode
// and Boost numbers overlap, so each mask must be tested with its own enum.
enum class Boost : int32_t {
    INTERACTION = 0,
    DISPLAY_UPDATE_IMMINENT,
    ML_ACC,
    AUDIO_LAUNCH,
    CAMERA_LAUNCH,
    CAMERA_SHOT
};

// The defaults describe a device without support: batches of one and no forced batching.
struct CompositionDataSupport {
    bool isSupported = false;
    bool disableGpuFences = false;
    int32_t maxBatchSize = 1;
    bool alwaysBatch = false;
    TARVEL_PARCELABLE_FIELDS(isSupported, disableGpuFences, maxBatchSize, alwaysBatch)
};

struct HeadroomSupportInfo {
    // These flags decide whether the rest counts. The window limits below have non-zero defaults
    // of 50 to 10000 ms even while both flags are false, so a filled limit is no sign of support.
    bool isCpuSupported = false, isGpuSupported = false;
    int32_t cpuMinIntervalMillis = 0, gpuMinIntervalMillis = 0;
    int32_t cpuMinCalculationWindowMillis = 50, cpuMaxCalculationWindowMillis = 10000;
    int32_t gpuMinCalculationWindowMillis = 50, gpuMaxCalculationWindowMillis = 10000;
    int32_t cpuMaxTidCount = 5;
    TARVEL_PARCELABLE_FIELDS(isCpuSupported, isGpuSupported, cpuMinIntervalMillis, gpuMinIntervalMillis,
                             cpuMinCalculationWindowMillis, cpuMaxCalculationWindowMillis,
                             gpuMinCalculationWindowMillis, gpuMaxCalculationWindowMillis, cpuMaxTidCount)
};

struct SupportInfo {
    bool usesSessions = false;
    // Bit masks of 64 positions, with 0 meaning that nothing is supported. A test should shift a
    // 64-bit one, since a plain int shift cannot reach the upper positions.
    int64_t boosts = 0, modes = 0, sessionHints = 0, sessionModes = 0, sessionTags = 0;
    CompositionDataSupport compositionData;
    HeadroomSupportInfo headroom;
    TARVEL_PARCELABLE_FIELDS(usesSessions, boosts, modes, sessionHints, sessionModes, sessionTags,
                             compositionData, headroom)
};

class IPower : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.power.IPower";
    static constexpr int32_t version = 6;
    static constexpr char hash[] = "tarvel-power-6";
    // Codes run from 1 to 14 in the order of the virtual methods, so a new operation goes last to
    // leave the existing codes as they are.
    enum : transaction_code_t {
        SET_MODE = 1,
        IS_MODE_SUPPORTED,
        SET_BOOST,
        IS_BOOST_SUPPORTED,
        CREATE_HINT_SESSION,
        GET_HINT_SESSION_PREFERRED_RATE,
        CREATE_HINT_SESSION_WITH_CONFIG,
        GET_SESSION_CHANNEL,
        CLOSE_SESSION_CHANNEL,
        GET_SUPPORT_INFO,
        GET_CPU_HEADROOM,
        GET_GPU_HEADROOM,
        SEND_COMPOSITION_DATA,
        SEND_COMPOSITION_UPDATE,
    };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<IPower> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus setMode(Mode type, bool enabled) = 0;
    virtual ::ndk::ScopedAStatus isModeSupported(Mode type, bool *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus setBoost(Boost type, int32_t durationMs) = 0;
    virtual ::ndk::ScopedAStatus isBoostSupported(Boost type, bool *_aidl_return) = 0;
    // Has no result parameter, so the status is the whole answer a caller gets; the same holds for
    // the other session and headroom requests without a pointer.
    virtual ::ndk::ScopedAStatus createHintSession() = 0;
    virtual ::ndk::ScopedAStatus getHintSessionPreferredRate(int64_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus createHintSessionWithConfig() = 0;
    virtual ::ndk::ScopedAStatus getSessionChannel() = 0;
    virtual ::ndk::ScopedAStatus closeSessionChannel(int32_t tgid, int32_t uid) = 0;
    virtual ::ndk::ScopedAStatus getSupportInfo(SupportInfo *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getCpuHeadroom() = 0;
    virtual ::ndk::ScopedAStatus getGpuHeadroom() = 0;
    virtual ::ndk::ScopedAStatus sendCompositionData() = 0;
    virtual ::ndk::ScopedAStatus sendCompositionUpdate() = 0;
};

class BpPower : public ::ndk::BpCInterface<IPower> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus setMode(Mode t, bool e) override {
        // One-way: the call returns once binder has accepted it, without waiting for the service.
        // An OK status therefore does not show that the mode was applied. Binder delivers one-way
        // calls to the same object in order, so enabling and then disabling a mode arrives in that
        // sequence.
        return ::ndk::aidl::call(asBinder(), SET_MODE, FLAG_ONEWAY, t, e);
    }
    ::ndk::ScopedAStatus isModeSupported(Mode t, bool *r) override {
        // Two-way, unlike setMode, because the bool has to come back in a reply.
        return ::ndk::aidl::call(asBinder(), IS_MODE_SUPPORTED, 0, t, r);
    }
    ::ndk::ScopedAStatus setBoost(Boost t, int32_t d) override {
        // Also one-way, so the caller is not held up while the boost is handled and learns nothing
        // of its outcome.
        return ::ndk::aidl::call(asBinder(), SET_BOOST, FLAG_ONEWAY, t, d);
    }
    ::ndk::ScopedAStatus isBoostSupported(Boost t, bool *r) override {
        return ::ndk::aidl::call(asBinder(), IS_BOOST_SUPPORTED, 0, t, r);
    }
    ::ndk::ScopedAStatus createHintSession() override {
        // Stays two-way although it returns no data, so that a refusal by the service can reach
        // the caller as a status.
        return ::ndk::aidl::call(asBinder(), CREATE_HINT_SESSION, 0);
    }
    ::ndk::ScopedAStatus getHintSessionPreferredRate(int64_t *r) override {
        return ::ndk::aidl::call(asBinder(), GET_HINT_SESSION_PREFERRED_RATE, 0, r);
    }
    ::ndk::ScopedAStatus createHintSessionWithConfig() override {
        return ::ndk::aidl::call(asBinder(), CREATE_HINT_SESSION_WITH_CONFIG, 0);
    }
    ::ndk::ScopedAStatus getSessionChannel() override {
        return ::ndk::aidl::call(asBinder(), GET_SESSION_CHANNEL, 0);
    }
    ::ndk::ScopedAStatus closeSessionChannel(int32_t tgid, int32_t uid) override {
        return ::ndk::aidl::call(asBinder(), CLOSE_SESSION_CHANNEL, 0, tgid, uid);
    }
    ::ndk::ScopedAStatus getSupportInfo(SupportInfo *r) override {
        // Brings the masks and limits over in one transaction, where isModeSupported and
        // isBoostSupported need one for each value asked about.
        return ::ndk::aidl::call(asBinder(), GET_SUPPORT_INFO, 0, r);
    }
    ::ndk::ScopedAStatus getCpuHeadroom() override {
        return ::ndk::aidl::call(asBinder(), GET_CPU_HEADROOM, 0);
    }
    ::ndk::ScopedAStatus getGpuHeadroom() override {
        return ::ndk::aidl::call(asBinder(), GET_GPU_HEADROOM, 0);
    }
    ::ndk::ScopedAStatus sendCompositionData() override {
        // One-way and without arguments, so an error status set by the service does not come back
        // to the caller.
        return ::ndk::aidl::call(asBinder(), SEND_COMPOSITION_DATA, FLAG_ONEWAY);
    }
    ::ndk::ScopedAStatus sendCompositionUpdate() override {
        return ::ndk::aidl::call(asBinder(), SEND_COMPOSITION_UPDATE, FLAG_ONEWAY);
    }
};

// Base for the service's implementation. Its createBinder attaches the class from clazz(), so
// incoming transactions are dispatched as IPower calls.
class BnPower : public ::ndk::BnCInterface<IPower> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::power
