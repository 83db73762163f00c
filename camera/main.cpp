// camera_provider_service: Android's camera provider for the cameras the
// host lists and the rotating test camera.
#include "camera/provider.h"

int main() {
    // Kept for the program's life: the provider refers to it.
    static std::vector<hw::HwCameraFactory> factories;
    auto collect = [](hw::HwCameraFactory f) { factories.push_back(std::move(f)); };
    hw::listQemuCameras(collect);
    hw::listFakeRotatingCameras(collect);
    return hw::serviceEntry(10, factories, 4);
}
