// android.hardware.health.IHealth (version 4): battery and charger state,
// and the callbacks told about it.
#pragma once
#include <android/binder_aidl.h>

#include <optional>
#include <string>
#include <vector>

namespace aidl::android::hardware::health {

// Numbering starts at 1, so a zeroed integer is not a valid status. HealthInfo therefore sets
// UNKNOWN explicitly instead of relying on zero initialisation.
enum class BatteryStatus : int32_t { UNKNOWN = 1, CHARGING = 2, DISCHARGING = 3, NOT_CHARGING = 4, FULL = 5 };
enum class BatteryHealth : int32_t {
    UNKNOWN = 1,
    GOOD = 2,
    OVERHEAT = 3,
    DEAD = 4,
    OVER_VOLTAGE = 5,
    UNSPECIFIED_FAILURE = 6,
    COLD = 7,
};
// Entries after UNKNOWN count up by themselves, from CRITICAL = 1 to FULL = 5. One inserted in the
// middle would shift the later numbers and change what the other process understands.
enum class BatteryCapacityLevel : int32_t {
    UNSUPPORTED = -1,
    UNKNOWN = 0,
    CRITICAL,
    LOW,
    NORMAL,
    HIGH,
    FULL
};
// Shares names with BatteryChargingPolicy but not numbers: LONG_LIFE is 4 and ADAPTIVE is 5 here,
// against 2 and 3 there. A state has to be translated by name, not cast, to become a policy.
enum class BatteryChargingState : int32_t { INVALID = 0, NORMAL = 1, TOO_COLD, TOO_HOT, LONG_LIFE, ADAPTIVE };
enum class BatteryChargingPolicy : int32_t { INVALID = 0, DEFAULT = 1, LONG_LIFE, ADAPTIVE };

// The fields follow the order of the Linux block device stat file. ioInFlight is the number of
// requests pending at that moment, while the others accumulate, so activity over a period is the
// difference between two samples.
struct DiskStats {
    int64_t reads = 0, readMerges = 0, readSectors = 0, readTicks = 0, writes = 0, writeMerges = 0,
            writeSectors = 0, writeTicks = 0, ioInFlight = 0, ioTicks = 0, ioInQueue = 0;
    TARVEL_PARCELABLE_FIELDS(reads, readMerges, readSectors, readTicks, writes, writeMerges, writeSectors,
                             writeTicks, ioInFlight, ioTicks, ioInQueue)
};

struct StorageInfo {
    int32_t eol = 0, lifetimeA = 0, lifetimeB = 0;
    std::string version;
    TARVEL_PARCELABLE_FIELDS(eol, lifetimeA, lifetimeB, version)
};

// Only the serial number can be absent. The numeric fields default to 0, so a reader cannot tell
// an unfilled date from one reported as zero.
struct BatteryHealthData {
    int64_t batteryManufacturingDateSeconds = 0, batteryFirstUsageSeconds = 0, batteryStateOfHealth = 0;
    std::optional<std::string> batterySerialNumber;
    int32_t batteryPartStatus = 0;
    TARVEL_PARCELABLE_FIELDS(batteryManufacturingDateSeconds, batteryFirstUsageSeconds, batteryStateOfHealth,
                             batterySerialNumber, batteryPartStatus)
};

struct HingeInfo {
    int32_t hingeAngle = 0, minHingeAngle = 0, maxHingeAngle = 0;
    TARVEL_PARCELABLE_FIELDS(hingeAngle, minHingeAngle, maxHingeAngle)
};

// One snapshot of charger, battery and storage state. The same type is the result of
// IHealth::getHealthInfo and the argument of IHealthInfoCallback::healthInfoChanged, so a field
// added here reaches both paths.
struct HealthInfo {
    // Separate flags, not one source, so several can be true at once, and all false means no
    // charger is reported online.
    bool chargerAcOnline = false, chargerUsbOnline = false, chargerWirelessOnline = false,
         chargerDockOnline = false;
    // Voltage is in microvolts here but in millivolts in batteryVoltageMillivolts: 5 V is
    // 5,000,000 in this field and 5,000 in that one. Values need scaling by 1,000 before they are
    // compared.
    int32_t maxChargingCurrentMicroamps = 0, maxChargingVoltageMicrovolts = 0;
    BatteryStatus batteryStatus = BatteryStatus::UNKNOWN;
    BatteryHealth batteryHealth = BatteryHealth::UNKNOWN;
    bool batteryPresent = false;
    // Temperature is in tenths of a degree, which keeps one decimal in an integer: 25.5 degrees
    // Celsius is 255.
    int32_t batteryLevel = 0, batteryVoltageMillivolts = 0, batteryTemperatureTenthsCelsius = 0,
            batteryCurrentMicroamps = 0, batteryCycleCount = 0, batteryFullChargeUah = 0,
            batteryChargeCounterUah = 0;
    std::string batteryTechnology;
    int32_t batteryCurrentAverageMicroamps = 0;
    std::vector<DiskStats> diskStats;
    std::vector<StorageInfo> storageInfos;
    BatteryCapacityLevel batteryCapacityLevel = BatteryCapacityLevel::UNKNOWN;
    int64_t batteryChargeTimeToFullNowSeconds = 0;
    int32_t batteryFullChargeDesignCapacityUah = 0;
    BatteryChargingState chargingState = BatteryChargingState::INVALID;
    BatteryChargingPolicy chargingPolicy = BatteryChargingPolicy::INVALID;
    // Optional as a whole, so a device without this data can leave it out instead of sending a
    // block of zeros.
    std::optional<BatteryHealthData> batteryHealthData;
    std::vector<HingeInfo> hingeInfos;
    // Lists the fields in declaration order. Parcelables carry no field names, so both processes
    // depend on the same order; swapping two int32 fields would still parse but exchange their
    // values.
    TARVEL_PARCELABLE_FIELDS(chargerAcOnline, chargerUsbOnline, chargerWirelessOnline, chargerDockOnline,
                             maxChargingCurrentMicroamps, maxChargingVoltageMicrovolts, batteryStatus,
                             batteryHealth, batteryPresent, batteryLevel, batteryVoltageMillivolts,
                             batteryTemperatureTenthsCelsius, batteryCurrentMicroamps, batteryCycleCount,
                             batteryFullChargeUah, batteryChargeCounterUah, batteryTechnology,
                             batteryCurrentAverageMicroamps, diskStats, storageInfos, batteryCapacityLevel,
                             batteryChargeTimeToFullNowSeconds, batteryFullChargeDesignCapacityUah,
                             chargingState, chargingPolicy, batteryHealthData, hingeInfos)
};

// Implemented by whoever wants battery updates and called by the health service, so the roles are
// the reverse of IHealth: the client holds the Bn object and the service calls through a Bp proxy.
class IHealthInfoCallback : public ::ndk::ICInterface {
  public:
    // Names the interface to binder and has to be the same in both processes, since a binder is
    // matched to its class by this string.
    static constexpr char descriptor[] = "android.hardware.health.IHealthInfoCallback";
    static constexpr int32_t version = 4;
    static constexpr char hash[] = "tarvel-health-4";
    // Method codes start at 1, which is binder's first code for user transactions.
    enum : transaction_code_t { HEALTH_INFO_CHANGED = 1 };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<IHealthInfoCallback> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus healthInfoChanged(const HealthInfo &info) = 0;
};

// The caller's side: turns the method into a transaction on the remote binder it was constructed
// with, so the implementation may run in another process. A failed transaction shows up in the
// returned status.
class BpHealthInfoCallback : public ::ndk::BpCInterface<IHealthInfoCallback> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus healthInfoChanged(const HealthInfo &info) override {
        return ::ndk::aidl::call(asBinder(), HEALTH_INFO_CHANGED, 0, info);
    }
};

// The implementer's side. It leaves healthInfoChanged abstract, so a subclass has to supply it;
// createBinder ties the object to clazz(), the same class that describes the interface.
class BnHealthInfoCallback : public ::ndk::BnCInterface<IHealthInfoCallback> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

class IHealth : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.health.IHealth";
    static constexpr int32_t version = 4;
    static constexpr char hash[] = "tarvel-health-4";
    // The codes count up from 1 to 16 in the order of the virtual methods below. A new method
    // belongs at the end, because one placed earlier would make callers built with the old numbers
    // reach the wrong method.
    enum : transaction_code_t {
        REGISTER_CALLBACK = 1,
        UNREGISTER_CALLBACK,
        UPDATE,
        GET_CHARGE_COUNTER_UAH,
        GET_CURRENT_NOW_MICROAMPS,
        GET_CURRENT_AVERAGE_MICROAMPS,
        GET_CAPACITY,
        GET_ENERGY_COUNTER_NWH,
        GET_CHARGE_STATUS,
        GET_STORAGE_INFO,
        GET_DISK_STATS,
        GET_HEALTH_INFO,
        SET_CHARGING_POLICY,
        GET_CHARGING_POLICY,
        GET_BATTERY_HEALTH_DATA,
        GET_HINGE_INFO,
    };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<IHealth> fromBinder(const ::ndk::SpAIBinder &binder);

    // The callback crosses as a binder object, not as data, which is what lets the service call
    // back into the client later.
    virtual ::ndk::ScopedAStatus registerCallback(const std::shared_ptr<IHealthInfoCallback> &callback) = 0;
    virtual ::ndk::ScopedAStatus unregisterCallback(const std::shared_ptr<IHealthInfoCallback> &callback) = 0;
    virtual ::ndk::ScopedAStatus update() = 0;
    // As in the other getters, the return value tells whether the call worked and the result
    // arrives through the pointer, so the status has to be checked before the result is read.
    virtual ::ndk::ScopedAStatus getChargeCounterUah(int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getCurrentNowMicroamps(int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getCurrentAverageMicroamps(int32_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getCapacity(int32_t *_aidl_return) = 0;
    // Needs 64 bits: 15 Wh is 15,000,000,000 nWh, well past the int32 limit of 2,147,483,647.
    virtual ::ndk::ScopedAStatus getEnergyCounterNwh(int64_t *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getChargeStatus(BatteryStatus *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getStorageInfo(std::vector<StorageInfo> *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getDiskStats(std::vector<DiskStats> *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getHealthInfo(HealthInfo *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus setChargingPolicy(BatteryChargingPolicy in_value) = 0;
    virtual ::ndk::ScopedAStatus getChargingPolicy(BatteryChargingPolicy *_aidl_return) = 0;
    // Fills a plain BatteryHealthData, whereas HealthInfo holds an optional one, so absence has to
    // be reported here through the status.
    virtual ::ndk::ScopedAStatus getBatteryHealthData(BatteryHealthData *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getHingeInfo(std::vector<HingeInfo> *_aidl_return) = 0;
};

// Each method pairs its transaction code with its arguments. Inputs are passed by value or
// reference and a result pointer comes last. The flags are 0, which makes the calls two-way: the
// calling thread waits for the reply, and results need that reply.
class BpHealth : public ::ndk::BpCInterface<IHealth> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus registerCallback(const std::shared_ptr<IHealthInfoCallback> &c) override {
        return ::ndk::aidl::call(asBinder(), REGISTER_CALLBACK, 0, c);
    }
    ::ndk::ScopedAStatus unregisterCallback(const std::shared_ptr<IHealthInfoCallback> &c) override {
        // The argument should be the object given to registerCallback, since across processes a
        // callback is recognised by its binder and not by its contents.
        return ::ndk::aidl::call(asBinder(), UNREGISTER_CALLBACK, 0, c);
    }
    ::ndk::ScopedAStatus update() override { return ::ndk::aidl::call(asBinder(), UPDATE, 0); }
    ::ndk::ScopedAStatus getChargeCounterUah(int32_t *r) override {
        return ::ndk::aidl::call(asBinder(), GET_CHARGE_COUNTER_UAH, 0, r);
    }
    ::ndk::ScopedAStatus getCurrentNowMicroamps(int32_t *r) override {
        return ::ndk::aidl::call(asBinder(), GET_CURRENT_NOW_MICROAMPS, 0, r);
    }
    ::ndk::ScopedAStatus getCurrentAverageMicroamps(int32_t *r) override {
        return ::ndk::aidl::call(asBinder(), GET_CURRENT_AVERAGE_MICROAMPS, 0, r);
    }
    ::ndk::ScopedAStatus getCapacity(int32_t *r) override {
        return ::ndk::aidl::call(asBinder(), GET_CAPACITY, 0, r);
    }
    ::ndk::ScopedAStatus getEnergyCounterNwh(int64_t *r) override {
        return ::ndk::aidl::call(asBinder(), GET_ENERGY_COUNTER_NWH, 0, r);
    }
    ::ndk::ScopedAStatus getChargeStatus(BatteryStatus *r) override {
        return ::ndk::aidl::call(asBinder(), GET_CHARGE_STATUS, 0, r);
    }
    ::ndk::ScopedAStatus getStorageInfo(std::vector<StorageInfo> *r) override {
        return ::ndk::aidl::call(asBinder(), GET_STORAGE_INFO, 0, r);
    }
    ::ndk::ScopedAStatus getDiskStats(std::vector<DiskStats> *r) override {
        return ::ndk::aidl::call(asBinder(), GET_DISK_STATS, 0, r);
    }
    ::ndk::ScopedAStatus getHealthInfo(HealthInfo *r) override {
        return ::ndk::aidl::call(asBinder(), GET_HEALTH_INFO, 0, r);
    }
    ::ndk::ScopedAStatus setChargingPolicy(BatteryChargingPolicy v) override {
        // The policy is an input and travels with the request; getChargingPolicy uses a pointer of
        // the same type for the opposite direction.
        return ::ndk::aidl::call(asBinder(), SET_CHARGING_POLICY, 0, v);
    }
    ::ndk::ScopedAStatus getChargingPolicy(BatteryChargingPolicy *r) override {
        return ::ndk::aidl::call(asBinder(), GET_CHARGING_POLICY, 0, r);
    }
    ::ndk::ScopedAStatus getBatteryHealthData(BatteryHealthData *r) override {
        return ::ndk::aidl::call(asBinder(), GET_BATTERY_HEALTH_DATA, 0, r);
    }
    ::ndk::ScopedAStatus getHingeInfo(std::vector<HingeInfo> *r) override {
        return ::ndk::aidl::call(asBinder(), GET_HINGE_INFO, 0, r);
    }
};

// Base for the service's implementation, which has to override the whole of IHealth before it can
// be instantiated.
class BnHealth : public ::ndk::BnCInterface<IHealth> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::health
