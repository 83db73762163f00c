// Health answers as a mains-powered device with a full battery; power takes
// every hint and supports nothing.
#include "hal/hal.h"

#include <aidl/android/hardware/health/IHealth.h>
#include <aidl/android/hardware/power/IPower.h>

#include <mutex>
#include <vector>

using ndk::ScopedAStatus;
namespace health = aidl::android::hardware::health;
namespace power = aidl::android::hardware::power;

namespace {

// Nothing is measured: each call builds the same record. The single-value getters below repeat
// some of these numbers as literals (100, 4000000, FULL, DEFAULT), so a change here has to be made
// there too, or a client gets two different answers. Fields not set here keep the defaults of the
// generated type.
health::HealthInfo constant_info() {
    health::HealthInfo h;
    h.chargerAcOnline = true;
    h.maxChargingCurrentMicroamps = 500000;
    // The units are in the field names: 5000000 microvolts and 500000 microamps are 5 V at 0.5 A,
    // 4200 further down is 4.2 V, and 250 tenths is 25.0 degrees.
    h.maxChargingVoltageMicrovolts = 5000000;
    h.batteryStatus = health::BatteryStatus::FULL;
    h.batteryHealth = health::BatteryHealth::GOOD;
    h.batteryPresent = true;
    h.batteryLevel = 100;
    h.batteryVoltageMillivolts = 4200;
    h.batteryTemperatureTenthsCelsius = 250;
    // Full charge, charge counter and design capacity are one number, so a client that divides
    // counter by full charge arrives at the reported level of 100.
    h.batteryFullChargeUah = 4000000;
    h.batteryChargeCounterUah = 4000000;
    h.batteryTechnology = "Li-ion";
    h.batteryCapacityLevel = health::BatteryCapacityLevel::FULL;
    h.batteryChargeTimeToFullNowSeconds = 0;
    h.batteryFullChargeDesignCapacityUah = 4000000;
    h.chargingState = health::BatteryChargingState::NORMAL;
    h.chargingPolicy = health::BatteryChargingPolicy::DEFAULT;
    return h;
}

// For calls that have no answer to give: the caller gets an exception status and the output
// parameter stays unwritten.
ScopedAStatus unsupported() {
    return ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
}

class Health : public health::BnHealth {
  public:
    // Duplicates are not filtered: a callback registered twice is told twice by each update() and
    // takes two calls of unregisterCallback() to remove.
    ScopedAStatus registerCallback(const std::shared_ptr<health::IHealthInfoCallback> &cb) override {
        if (!cb) return ScopedAStatus::fromExceptionCode(EX_NULL_POINTER);
        {
            // The lock covers the list alone and is released before the callback runs. A client
            // may call back into this service from healthInfoChanged(), and std::mutex is not
            // recursive, so holding it there could deadlock.
            std::lock_guard<std::mutex> l(mMutex);
            mCallbacks.push_back(cb);
        }
        // A new client learns the state at once instead of waiting for the next update(). The
        // status of the call is ignored, so a client that fails here is still registered.
        cb->healthInfoChanged(constant_info());
        return ScopedAStatus::ok();
    }
    ScopedAStatus unregisterCallback(const std::shared_ptr<health::IHealthInfoCallback> &cb) override {
        std::lock_guard<std::mutex> l(mMutex);
        // A null cb ends the loop before its first step, and an unknown one matches nothing; both
        // still answer ok. Binders are compared, not the shared pointers, because the same remote
        // callback can arrive wrapped in a different proxy object.
        for (auto it = mCallbacks.begin(); cb && it != mCallbacks.end(); ++it)
            if ((*it)->asBinder() == cb->asBinder()) {
                // The erase makes the iterator invalid, so the loop has to stop here; one
                // registration is removed per call.
                mCallbacks.erase(it);
                break;
            }
        return ScopedAStatus::ok();
    }
    ScopedAStatus update() override {
        std::vector<std::shared_ptr<health::IHealthInfoCallback>> copy;
        {
            std::lock_guard<std::mutex> l(mMutex);
            // The copy holds its own references, so callbacks stay alive and the loop below stays
            // valid while another Binder thread registers or unregisters.
            copy = mCallbacks;
        }
        health::HealthInfo info = constant_info();
        for (auto &cb : copy) cb->healthInfoChanged(info);
        return ScopedAStatus::ok();
    }
    ScopedAStatus getChargeCounterUah(int32_t *r) override {
        *r = 4000000;
        return ScopedAStatus::ok();
    }
    // No current in either direction, which fits a battery that is already full.
    ScopedAStatus getCurrentNowMicroamps(int32_t *r) override {
        *r = 0;
        return ScopedAStatus::ok();
    }
    ScopedAStatus getCurrentAverageMicroamps(int32_t *r) override {
        *r = 0;
        return ScopedAStatus::ok();
    }
    ScopedAStatus getCapacity(int32_t *r) override {
        *r = 100;
        return ScopedAStatus::ok();
    }
    ScopedAStatus getEnergyCounterNwh(int64_t *) override { return unsupported(); }
    ScopedAStatus getChargeStatus(health::BatteryStatus *r) override {
        *r = health::BatteryStatus::FULL;
        return ScopedAStatus::ok();
    }
    ScopedAStatus getStorageInfo(std::vector<health::StorageInfo> *) override { return unsupported(); }
    ScopedAStatus getDiskStats(std::vector<health::DiskStats> *) override { return unsupported(); }
    ScopedAStatus getHealthInfo(health::HealthInfo *r) override {
        *r = constant_info();
        return ScopedAStatus::ok();
    }
    ScopedAStatus setChargingPolicy(health::BatteryChargingPolicy) override { return unsupported(); }
    ScopedAStatus getChargingPolicy(health::BatteryChargingPolicy *r) override {
        *r = health::BatteryChargingPolicy::DEFAULT;
        return ScopedAStatus::ok();
    }
    ScopedAStatus getBatteryHealthData(health::BatteryHealthData *) override { return unsupported(); }
    ScopedAStatus getHingeInfo(std::vector<health::HingeInfo> *) override { return unsupported(); }

  private:
    // Guards mCallbacks, since Binder calls arrive on several threads.
    std::mutex mMutex;
    // Strong references, in order of registration; an entry leaves only through
    // unregisterCallback().
    std::vector<std::shared_ptr<health::IHealthInfoCallback>> mCallbacks;
};

// It has no state, so it needs no lock. Hints are accepted and dropped, the support queries answer
// false or an empty record, and calls that would have to return a session, channel or headroom
// answer with an exception.
class Power : public power::BnPower {
  public:
    ScopedAStatus setMode(power::Mode, bool) override { return ScopedAStatus::ok(); }
    ScopedAStatus isModeSupported(power::Mode, bool *r) override {
        *r = false;
        return ScopedAStatus::ok();
    }
    ScopedAStatus setBoost(power::Boost, int32_t) override { return ScopedAStatus::ok(); }
    ScopedAStatus isBoostSupported(power::Boost, bool *r) override {
        *r = false;
        return ScopedAStatus::ok();
    }
    ScopedAStatus createHintSession() override { return unsupported(); }
    ScopedAStatus getHintSessionPreferredRate(int64_t *) override { return unsupported(); }
    ScopedAStatus createHintSessionWithConfig() override { return unsupported(); }
    ScopedAStatus getSessionChannel() override { return unsupported(); }
    ScopedAStatus closeSessionChannel(int32_t, int32_t) override { return ScopedAStatus::ok(); }
    ScopedAStatus getSupportInfo(power::SupportInfo *r) override {
        *r = power::SupportInfo{};
        return ScopedAStatus::ok();
    }
    ScopedAStatus getCpuHeadroom() override { return unsupported(); }
    ScopedAStatus getGpuHeadroom() override { return unsupported(); }
    ScopedAStatus sendCompositionData() override { return ScopedAStatus::ok(); }
    ScopedAStatus sendCompositionUpdate() override { return ScopedAStatus::ok(); }
};

} // namespace

// NDK Binder objects have to be created through SharedRefBase::make, which sets up the weak
// reference that asBinder() and ref() rely on.
std::shared_ptr<ndk::ICInterface> tarvel_make_health() {
    return ndk::SharedRefBase::make<Health>();
}
// The interface name, to which add_service() in main.cpp appends "/default".
const char *tarvel_health_descriptor() {
    return health::IHealth::descriptor;
}
std::shared_ptr<ndk::ICInterface> tarvel_make_power() {
    return ndk::SharedRefBase::make<Power>();
}
const char *tarvel_power_descriptor() {
    return power::IPower::descriptor;
}
