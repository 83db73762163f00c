// guest_hal_service: the composer, allocator, health and power services of
// the guest, registered as their default instances and served from a Binder
// pool of four threads and the main thread.
#include "common/screen_fb.h"
#include "hal/hal.h"
#include "hal/screen.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <cutils/properties.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Holds a reference to each registered service for the life of the process.
std::vector<std::shared_ptr<ndk::ICInterface>> g_kept;

// All or nothing: "1080x1920" replaces both sides if both pass the check, while a missing,
// malformed or rejected value leaves both defaults.
void read_display_size() {
    char v[PROPERTY_VALUE_MAX];
    int w, h;
    if (property_get("ro.tarvel.display_size", v, "") > 0 && sscanf(v, "%dx%d", &w, &h) == 2 &&
        tarvel_display_side_ok(w) && tarvel_display_side_ok(h))
        kWidth = w, kHeight = h;
    COMPOSER_LOG("display %dx%d\n", kWidth, kHeight);
}

void make_layer_list() {
    // Static because g_layers keeps pointing at it after the return. If opening fails g_layers
    // stays null, and presents are drawn into the frame buffer instead.
    static layer_file list;
    if (!layers_open(list, TARVEL_LAYERS_PATH, (uint32_t)kWidth, (uint32_t)kHeight)) {
        COMPOSER_LOG("no layer list file %s\n", TARVEL_LAYERS_PATH);
        return;
    }
    g_layers = &list;
}

bool add_service(const std::shared_ptr<ndk::ICInterface> &service, const char *descriptor) {
    std::string instance = std::string(descriptor) + "/default";
    binder_exception_t ex = AServiceManager_addService(service->asBinder().get(), instance.c_str());
    if (ex != EX_NONE) {
        COMPOSER_LOG("registering %s failed: exception %d\n", instance.c_str(), ex);
        return false;
    }
    g_kept.push_back(service);
    COMPOSER_LOG("registered %s\n", instance.c_str());
    return true;
}

} // namespace

// The order matters: the size is needed by the frame buffer and the layer list, and both must be
// set up before the composer is registered, as clients can present from then on.
int main() {
    read_display_size();
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    if (screen_open(TARVEL_FB_PATH, kWidth, kHeight) != 0)
        COMPOSER_LOG("no frame buffer file: nothing will be shown\n");
    make_layer_list();
    // The chain stops at the first failure, and the process then exits rather than run with some
    // services absent.
    if (!add_service(tarvel_make_composer(), tarvel_composer_descriptor()) ||
        !add_service(tarvel_make_allocator(), tarvel_allocator_descriptor()) ||
        !add_service(tarvel_make_health(), tarvel_health_descriptor()) ||
        !add_service(tarvel_make_power(), tarvel_power_descriptor()))
        return 1;
    // Lends the main thread to the pool; it comes back only when Binder fails.
    ABinderProcess_joinThreadPool();
    COMPOSER_LOG("the Binder device failed: the services end\n");
    return 1;
}
