// android.hardware.graphics.composer3.IComposer: the composer service, which
// makes one client per surface flinger.
#pragma once
#include <aidl/android/hardware/graphics/composer3/IComposerClient.h>

namespace aidl::android::hardware::graphics::composer3 {

// Serves as the entry point to the composer: a caller asks it for the service-wide capabilities
// and for an IComposerClient, and display work then goes through that client. Both calls are
// two-way, so the proxy returns only once the service has answered.
class IComposer : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.graphics.composer3.IComposer";
    static constexpr int32_t version = 4;
    static constexpr char hash[] = "tarvel-composer3-4";
    enum : transaction_code_t { CREATE_CLIENT = 1, GET_CAPABILITIES };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<IComposer> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus createClient(std::shared_ptr<IComposerClient> *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getCapabilities(std::vector<Capability> *_aidl_return) = 0;
};

class BpComposer : public ::ndk::BpCInterface<IComposer> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus createClient(std::shared_ptr<IComposerClient> *r) override {
        // The argument points to a shared_ptr because the client comes back as a binder object in
        // the reply. Read it only after checking that the status is ok.
        return ::ndk::aidl::call(asBinder(), CREATE_CLIENT, 0, r);
    }
    ::ndk::ScopedAStatus getCapabilities(std::vector<Capability> *r) override {
        return ::ndk::aidl::call(asBinder(), GET_CAPABILITIES, 0, r);
    }
};

class BnComposer : public ::ndk::BnCInterface<IComposer> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::graphics::composer3
