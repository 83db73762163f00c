// The C++ side of binder NDK interfaces: objects shared the platform's way
// (SharedRefBase), and the bases of generated interfaces, their local stubs
// (Bn) and their proxies (Bp).
#pragma once
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <memory>
#include <mutex>
#include <utility>

namespace ndk {

class SharedRefBase {
  public:
    SharedRefBase() = default;
    SharedRefBase(const SharedRefBase &) = delete;
    virtual ~SharedRefBase() = default;

    std::shared_ptr<SharedRefBase> ref() { return mThis.lock(); }
    template <typename C> std::shared_ptr<C> ref() { return std::static_pointer_cast<C>(ref()); }

    template <class T, class... Args> static std::shared_ptr<T> make(Args &&...args) {
        std::shared_ptr<T> p(new T(std::forward<Args>(args)...));
        p->mThis = p;
        return p;
    }

  private:
    std::weak_ptr<SharedRefBase> mThis;
};

class ICInterface : public SharedRefBase {
  public:
    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;

    // A class whose local objects hold an ICInterfaceData and answer with
    // onTransact; made once per interface by its generated code.
    static AIBinder_Class *defineClass(const char *descriptor, AIBinder_Class_onTransact onTransact);
};

// What a local object of a generated class holds: its C++ object, alive as
// long as the object has strong references.
struct ICInterfaceData {
    std::shared_ptr<ICInterface> interface;
};

template <class I> class BnCInterface : public I {
  public:
    ~BnCInterface() override {
        if (mWeak) AIBinder_Weak_delete(mWeak);
    }
    SpAIBinder asBinder() override {
        std::lock_guard<std::mutex> l(mMutex);
        if (mWeak) {
            if (AIBinder *b = AIBinder_Weak_promote(mWeak)) return SpAIBinder(b);
            AIBinder_Weak_delete(mWeak);
            mWeak = nullptr;
        }
        SpAIBinder b = createBinder();
        mWeak = AIBinder_Weak_new(b.get());
        return b;
    }
    bool isRemote() override { return false; }

  protected:
    virtual SpAIBinder createBinder() = 0;
    SpAIBinder newBinder(const AIBinder_Class *clazz) {
        auto *data = new ICInterfaceData{this->template ref<ICInterface>()};
        return SpAIBinder(AIBinder_new(clazz, data));
    }

  private:
    std::mutex mMutex;
    AIBinder_Weak *mWeak = nullptr;
};

template <class I> class BpCInterface : public I {
  public:
    explicit BpCInterface(const SpAIBinder &b) : mBinder(b) {}
    SpAIBinder asBinder() override { return mBinder; }
    bool isRemote() override { return AIBinder_isRemote(mBinder.get()); }

  private:
    SpAIBinder mBinder;
};

// The interface object of a binder: the local C++ object itself, or a new
// proxy; null when the binder is null or of another class.
template <class I, class Bp>
std::shared_ptr<I> interfaceFromBinder(const SpAIBinder &b, const AIBinder_Class *clazz) {
    if (!b.get() || !AIBinder_associateClass(b.get(), clazz)) return nullptr;
    if (!AIBinder_isRemote(b.get())) {
        auto *d = static_cast<ICInterfaceData *>(AIBinder_getUserData(b.get()));
        if (d) return std::static_pointer_cast<I>(d->interface);
    }
    return SharedRefBase::make<Bp>(b);
}

} // namespace ndk
