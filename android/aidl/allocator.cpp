// The allocator interface's class and stub.
#include <aidl/android/hardware/graphics/allocator/IAllocator.h>

namespace aidl::android::hardware::graphics::allocator {

namespace {
// Routes an incoming allocator call to the local implementation: the code picks a member function,
// and serve runs it on self with the two parcels. clazz() puts this function into the binder
// class, and the dispatch in binder.cpp calls it once the interface token has passed. fromBinder
// uses the same class to turn a binder into an IAllocator.
binder_status_t on_transact(AIBinder *b, transaction_code_t code, const AParcel *in, AParcel *out) {
    using namespace ::ndk::aidl;
    IAllocator *self = self_of<BnAllocator>(b);
    bool meta;
    binder_status_t s = serve_meta(code, IAllocator::version, IAllocator::hash, out, &meta);
    // A null self wins over meta: even a version or hash query then gets STATUS_DEAD_OBJECT, and
    // no method runs without an implementation.
    if (meta || !self) return self ? s : STATUS_DEAD_OBJECT;
    switch (code) {
    case IAllocator::ALLOCATE:
        return serve(self, &IAllocator::allocate, in, out);
    case IAllocator::ALLOCATE2:
        return serve(self, &IAllocator::allocate2, in, out);
    case IAllocator::IS_SUPPORTED:
        return serve(self, &IAllocator::isSupported, in, out);
    case IAllocator::GET_IMAPPER_LIBRARY_SUFFIX:
        return serve(self, &IAllocator::getIMapperLibrarySuffix, in, out);
    default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
}
} // namespace

const AIBinder_Class *IAllocator::clazz() {
    static AIBinder_Class *c = ICInterface::defineClass(descriptor, on_transact);
    return c;
}

std::shared_ptr<IAllocator> IAllocator::fromBinder(const ::ndk::SpAIBinder &b) {
    return ::ndk::interfaceFromBinder<IAllocator, BpAllocator>(b, clazz());
}

} // namespace aidl::android::hardware::graphics::allocator
