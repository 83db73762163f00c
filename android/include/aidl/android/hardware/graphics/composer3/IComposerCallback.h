// android.hardware.graphics.composer3.IComposerCallback: the one-way calls
// with which the composer tells the surface flinger about its display.
#pragma once
#include <aidl/android/hardware/graphics/composer3/Types.h>
#include <android/binder_aidl.h>

namespace aidl::android::hardware::graphics::composer3 {

// Carries display events from the composer to the object that was given to
// IComposerClient::registerCallback. The composer holds the proxy side and the surface flinger
// implements the Bn side. Every proxy method sends with FLAG_ONEWAY, so the composer does not wait
// for the handler and learns nothing of its result. The display id comes first in each call, so
// one callback object can tell displays apart.
class IComposerCallback : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.graphics.composer3.IComposerCallback";
    static constexpr int32_t version = 4;
    static constexpr char hash[] = "tarvel-composer3-4";
    enum : transaction_code_t {
        ON_HOTPLUG = 1,
        ON_REFRESH,
        ON_SEAMLESS_POSSIBLE,
        ON_VSYNC,
        ON_VSYNC_PERIOD_TIMING_CHANGED,
        ON_VSYNC_IDLE,
    };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<IComposerCallback> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus onHotplug(int64_t display, bool connected) = 0;
    virtual ::ndk::ScopedAStatus onRefresh(int64_t display) = 0;
    virtual ::ndk::ScopedAStatus onSeamlessPossible(int64_t display) = 0;
    // The period is in nanoseconds and fits 32 bits: 60 Hz is about 16,666,667, while the type
    // reaches roughly 2.1 seconds. The timestamp needs the wider type.
    virtual ::ndk::ScopedAStatus onVsync(int64_t display, int64_t timestamp, int32_t vsyncPeriodNanos) = 0;
    // Delivers the same timeline type that setActiveConfigWithConstraints returns, so a receiver
    // can handle both in one place.
    virtual ::ndk::ScopedAStatus onVsyncPeriodTimingChanged(int64_t display,
                                                            const VsyncPeriodChangeTimeline &timeline) = 0;
    virtual ::ndk::ScopedAStatus onVsyncIdle(int64_t display) = 0;
};

class BpComposerCallback : public ::ndk::BpCInterface<IComposerCallback> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus onHotplug(int64_t d, bool c) override {
        // With FLAG_ONEWAY an ok status means only that the transaction was sent, not that the
        // handler ran or succeeded. Binder delivers one-way calls on the same object in sending
        // order, so a connect followed by a disconnect is not turned round.
        return ::ndk::aidl::call(asBinder(), ON_HOTPLUG, FLAG_ONEWAY, d, c);
    }
    ::ndk::ScopedAStatus onRefresh(int64_t d) override {
        return ::ndk::aidl::call(asBinder(), ON_REFRESH, FLAG_ONEWAY, d);
    }
    ::ndk::ScopedAStatus onSeamlessPossible(int64_t d) override {
        return ::ndk::aidl::call(asBinder(), ON_SEAMLESS_POSSIBLE, FLAG_ONEWAY, d);
    }
    ::ndk::ScopedAStatus onVsync(int64_t d, int64_t t, int32_t p) override {
        return ::ndk::aidl::call(asBinder(), ON_VSYNC, FLAG_ONEWAY, d, t, p);
    }
    ::ndk::ScopedAStatus onVsyncPeriodTimingChanged(int64_t d, const VsyncPeriodChangeTimeline &t) override {
        return ::ndk::aidl::call(asBinder(), ON_VSYNC_PERIOD_TIMING_CHANGED, FLAG_ONEWAY, d, t);
    }
    ::ndk::ScopedAStatus onVsyncIdle(int64_t d) override {
        return ::ndk::aidl::call(asBinder(), ON_VSYNC_IDLE, FLAG_ONEWAY, d);
    }
};

class BnComposerCallback : public ::ndk::BnCInterface<IComposerCallback> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::graphics::composer3
