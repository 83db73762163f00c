// The provider tests' rig: a guest root with camera_provider_service, the
// service manager fixture and the camera service fixture, the Binder daemon,
// a host of cameras on the socket the runner maps "tarvel-hw" to (the real
// tarvel_hw, a host of the test's own, or none), and the test camera's
// rotation sensor. The provider runs with the host GL.
#pragma once
#include "camera_rig.h"
#include "client.h"
#include "hal_rig.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace camt {

// A host that lists cameras and says "ok" to every other query, recording
// the first lines and queries it sees; with stall_first_capture its answer
// to the first "capture" query stalls mid-frame: the head and part of the
// body, then one byte every 300 ms, never long silent, while the channel
// stays open (all 64 bytes of the body take some 18 s).
struct fake_host {
    explicit fake_host(const std::string &socket, std::string list, bool stall_first_capture = false);
    ~fake_host();
    std::vector<std::string> seen() const;

  private:
    void serve(int fd);
    int listener = -1;
    std::string list;
    bool stall;
    std::atomic<int> captures{0};
    std::atomic<bool> done{false};
    mutable std::mutex lock;
    std::vector<std::string> queries;
    std::vector<std::thread> threads;
};

// The emulator's rotation sensor behind the QEMU pipe
// "FakeRotatingCameraSensor", in the guest's socket directory: each "get"
// is answered with the next of its answers, the last one again once they run
// out.
struct fake_sensor {
    fake_sensor(const std::string &sockdir, std::vector<std::string> answers);
    ~fake_sensor();
    // An answer of nine floats whose last three are these angles.
    static std::string angles(float x, float y, float z);
    // The answer that stalls mid-way: the head of a 36-byte answer and 12
    // of its bytes, then nothing more on that channel until the camera
    // closes it.
    static std::string stall() { return "(stall)"; }
    int gets() const { return served; }

  private:
    int listener = -1;
    std::vector<std::string> answers;
    std::atomic<int> served{0};
    std::atomic<bool> done{false};
    std::thread thread;
};

struct provider_system {
    std::unique_ptr<bt::daemon> binder;
    root r;
    std::vector<std::string> env;
    std::unique_ptr<hal::guest> manager, provider;

    provider_system(const std::string &name,
                    const std::vector<std::pair<std::string, std::string>> &props = {});
    std::string sockdir() const { return binder->sockdir(); }
    std::string hw_socket() const;
    // The service manager (refusing these names), then the provider, waited
    // for until it has registered (or has ended).
    void start(const std::vector<std::string> &refuse = {});
    rig::result client(const std::vector<std::string> &args, int timeout_s = 180) const;
    std::string provider_log() const { return provider ? provider->err_text() : ""; }
};

// The lines of text that begin with prefix, without it.
std::vector<std::string> values(const std::string &text, const std::string &prefix);
// The value of one metadata entry in the fixture's output ("chr NAME v,v").
std::string entry(const std::string &text, const std::string &prefix, const std::string &name);

} // namespace camt
