// The health and power interfaces' classes and stubs.
#include <aidl/android/hardware/health/IHealth.h>
#include <aidl/android/hardware/power/IPower.h>

namespace aidl::android::hardware {

namespace {
using namespace ::ndk::aidl;
using health::IHealth;
using health::IHealthInfoCallback;
using power::IPower;

// Serves the health, health callback and power interfaces from one place: each transact function
// finds its local object, lets serve_meta answer version and hash queries, and maps the remaining
// codes to member functions. clazz() joins the function to a descriptor and fromBinder uses the
// resulting class to get a typed interface. The stubs sit in the namespace above health and power,
// which is why they name the Bn types with a prefix.
binder_status_t health_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    IHealth *self = self_of<health::BnHealth>(b);
    bool meta;
    binder_status_t s = serve_meta(code, IHealth::version, IHealth::hash, out, &meta);
    // After this line self is set and the code is not a version or hash query, so the cases can
    // call through self directly. A missing object gives STATUS_DEAD_OBJECT for any code.
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    switch (code) {
    // Registration, like the rest of this interface, uses serve, so the caller learns from the
    // reply whether it worked.
    case IHealth::REGISTER_CALLBACK:
        return serve(self, &IHealth::registerCallback, in, out);
    case IHealth::UNREGISTER_CALLBACK:
        return serve(self, &IHealth::unregisterCallback, in, out);
    case IHealth::UPDATE:
        return serve(self, &IHealth::update, in, out);
    case IHealth::GET_CHARGE_COUNTER_UAH:
        return serve(self, &IHealth::getChargeCounterUah, in, out);
    case IHealth::GET_CURRENT_NOW_MICROAMPS:
        return serve(self, &IHealth::getCurrentNowMicroamps, in, out);
    case IHealth::GET_CURRENT_AVERAGE_MICROAMPS:
        return serve(self, &IHealth::getCurrentAverageMicroamps, in, out);
    case IHealth::GET_CAPACITY:
        return serve(self, &IHealth::getCapacity, in, out);
    case IHealth::GET_ENERGY_COUNTER_NWH:
        return serve(self, &IHealth::getEnergyCounterNwh, in, out);
    case IHealth::GET_CHARGE_STATUS:
        return serve(self, &IHealth::getChargeStatus, in, out);
    case IHealth::GET_STORAGE_INFO:
        return serve(self, &IHealth::getStorageInfo, in, out);
    case IHealth::GET_DISK_STATS:
        return serve(self, &IHealth::getDiskStats, in, out);
    case IHealth::GET_HEALTH_INFO:
        return serve(self, &IHealth::getHealthInfo, in, out);
    case IHealth::SET_CHARGING_POLICY:
        return serve(self, &IHealth::setChargingPolicy, in, out);
    case IHealth::GET_CHARGING_POLICY:
        return serve(self, &IHealth::getChargingPolicy, in, out);
    case IHealth::GET_BATTERY_HEALTH_DATA:
        return serve(self, &IHealth::getBatteryHealthData, in, out);
    case IHealth::GET_HINGE_INFO:
        return serve(self, &IHealth::getHingeInfo, in, out);
    default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
}

// Serves the listener's side: it runs where the callback is implemented, not where the health
// service is.
binder_status_t callback_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    IHealthInfoCallback *self = self_of<health::BnHealthInfoCallback>(b);
    bool meta;
    binder_status_t s = serve_meta(code, IHealthInfoCallback::version, IHealthInfoCallback::hash, out, &meta);
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    // A single method needs no switch, but the order is the same as in the other stubs: the
    // version and hash queries have already been taken out above.
    if (code == IHealthInfoCallback::HEALTH_INFO_CHANGED)
        return serve(self, &IHealthInfoCallback::healthInfoChanged, in, out);
    return STATUS_UNKNOWN_TRANSACTION;
}

binder_status_t power_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    IPower *self = self_of<power::BnPower>(b);
    bool meta;
    binder_status_t s = serve_meta(code, IPower::version, IPower::hash, out, &meta);
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    switch (code) {
    case IPower::SET_MODE:
        // Setting a mode or boost is one-way, so the caller goes on at once and gets no result.
        // Support is asked for separately through isModeSupported and isBoostSupported, which use
        // serve because they have an answer to return.
        return serve_oneway(self, &IPower::setMode, in, out);
    case IPower::IS_MODE_SUPPORTED:
        return serve(self, &IPower::isModeSupported, in, out);
    case IPower::SET_BOOST:
        return serve_oneway(self, &IPower::setBoost, in, out);
    case IPower::IS_BOOST_SUPPORTED:
        return serve(self, &IPower::isBoostSupported, in, out);
    case IPower::CREATE_HINT_SESSION:
        return serve(self, &IPower::createHintSession, in, out);
    case IPower::GET_HINT_SESSION_PREFERRED_RATE:
        return serve(self, &IPower::getHintSessionPreferredRate, in, out);
    // Stands beside CREATE_HINT_SESSION under its own code, so callers of the older and the fuller
    // form both work.
    case IPower::CREATE_HINT_SESSION_WITH_CONFIG:
        return serve(self, &IPower::createHintSessionWithConfig, in, out);
    case IPower::GET_SESSION_CHANNEL:
        return serve(self, &IPower::getSessionChannel, in, out);
    case IPower::CLOSE_SESSION_CHANNEL:
        return serve(self, &IPower::closeSessionChannel, in, out);
    case IPower::GET_SUPPORT_INFO:
        return serve(self, &IPower::getSupportInfo, in, out);
    case IPower::GET_CPU_HEADROOM:
        return serve(self, &IPower::getCpuHeadroom, in, out);
    case IPower::GET_GPU_HEADROOM:
        return serve(self, &IPower::getGpuHeadroom, in, out);
    // Composition data and updates are one-way too, like setMode and setBoost; the headroom and
    // support queries before them return values and are not.
    case IPower::SEND_COMPOSITION_DATA:
        return serve_oneway(self, &IPower::sendCompositionData, in, out);
    case IPower::SEND_COMPOSITION_UPDATE:
        return serve_oneway(self, &IPower::sendCompositionUpdate, in, out);
    default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
}
} // namespace

const AIBinder_Class *health::IHealth::clazz() {
    // The descriptor is the member of IHealth, since the body is looked up in the class first. The
    // static gives all callers one class, which local objects are matched against by address.
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, health_transact);
    return c;
}
std::shared_ptr<health::IHealth> health::IHealth::fromBinder(const ::ndk::SpAIBinder &b) {
    // BpHealth needs no prefix here, unlike BnHealth in the stub: the body of a member function
    // also searches the namespace of its class.
    return ::ndk::interfaceFromBinder<IHealth, BpHealth>(b, clazz());
}
const AIBinder_Class *health::IHealthInfoCallback::clazz() {
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, callback_transact);
    return c;
}
// The return type stands before the qualified function name and so is not looked up inside health;
// it needs the full prefix.
std::shared_ptr<health::IHealthInfoCallback>
health::IHealthInfoCallback::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<IHealthInfoCallback, BpHealthInfoCallback>(b, clazz());
}
const AIBinder_Class *power::IPower::clazz() {
    // Unlike the health classes, this one leads to a stub with both serve and serve_oneway cases;
    // the class itself records no such difference.
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, power_transact);
    return c;
}
std::shared_ptr<power::IPower> power::IPower::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<IPower, BpPower>(b, clazz());
}

} // namespace aidl::android::hardware
