// Native handles and their parcel form.
#include <aidlcommonsupport/NativeHandle.h>

#include <fcntl.h>

namespace android {

// Converts between C native_handle_t and the AIDL NativeHandle, which keeps descriptors and ints
// in two lists where the C form has one data array, descriptors first. The two dup functions leave
// the source's descriptors alone and hand out close-on-exec duplicates, while makeToAidl passes on
// the descriptors themselves and uses up its argument.
native_handle_t *dupFromAidl(const aidl::android::hardware::common::NativeHandle &a) {
    native_handle_t *h = native_handle_create((int)a.fds.size(), (int)a.ints.size());
    if (!h) return nullptr;
    for (size_t i = 0; i < a.fds.size(); i++) {
        h->data[i] = fcntl(a.fds[i].get(), F_DUPFD_CLOEXEC, 0);
        if (h->data[i] < 0) {
            // Narrows the count to the duplicates made so far, so the close below touches only
            // those: failing at i = 2 closes entries 0 and 1.
            h->numFds = (int)i;
            native_handle_close(h);
            native_handle_delete(h);
            return nullptr;
        }
    }
    for (size_t i = 0; i < a.ints.size(); i++) h->data[a.fds.size() + i] = a.ints[i];
    return h;
}

aidl::android::hardware::common::NativeHandle dupToAidl(const native_handle_t *h) {
    aidl::android::hardware::common::NativeHandle a;
    if (!h) return a;
    for (int i = 0; i < h->numFds; i++) a.fds.emplace_back(fcntl(h->data[i], F_DUPFD_CLOEXEC, 0));
    a.ints.assign(h->data + h->numFds, h->data + h->numFds + h->numInts);
    return a;
}

aidl::android::hardware::common::NativeHandle makeToAidl(native_handle_t *h) {
    aidl::android::hardware::common::NativeHandle a;
    if (!h) return a;
    for (int i = 0; i < h->numFds; i++) a.fds.emplace_back(h->data[i]);
    a.ints.assign(h->data + h->numFds, h->data + h->numFds + h->numInts);
    // Frees the struct without closing anything, because its descriptors now belong to the
    // returned handle.
    native_handle_delete(h);
    return a;
}

} // namespace android
