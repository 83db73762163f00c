// What the Android side may need of the host: the camera, the microphone,
// the position, notifications and the screen. A state is 0 not asked yet,
// 1 allowed, 2 refused. On Linux nothing prompts: a provider answers from
// what the host has. The requests and the "ask for all" chain run over the
// provider, which a test can replace with one it scripts.
#pragma once
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class AudioDevices;
class PageChanges;

struct PermKind {
    const char *id;
    const char *title;       // English; TL gives the Chinese
    const char *explanation; // English
};
const QList<PermKind> &perm_kinds();

class PermissionProvider {
  public:
    virtual ~PermissionProvider() = default;
    virtual int state(const QString &kind) = 0;
    // Asks; done runs once the answer is in (possibly at once).
    virtual void request(const QString &kind, std::function<void()> done) = 0;
};

// The host's answers: the microphone when PulseAudio has an input, the
// camera when a V4L2 camera opens, notifications when a notification
// server is on the session bus, the position and the screen always.
class HostPermissions : public PermissionProvider {
  public:
    explicit HostPermissions(AudioDevices &audio) : audio_(audio) {}
    int state(const QString &kind) override;
    void request(const QString &kind, std::function<void()> done) override;

  private:
    AudioDevices &audio_;
};

// The permissions the pages show and ask for, over the host's provider
// unless another was put in place. Every answer is told to the pages.
class Permissions {
  public:
    Permissions(AudioDevices &audio, PageChanges &changes) : changes_(changes), host_(audio) {}
    // The provider from now on (it outlives its use); null: the host's again.
    void setProvider(PermissionProvider *p) { provider_ = p ? p : &host_; }

    int state(const QString &kind) { return provider_->state(kind); }
    // Asks, then rebuilds the permissions page, then runs done.
    void request(const QString &kind, std::function<void()> done = {});
    // Asks for each in turn: the next only once the one before is answered.
    void chain(QStringList kinds);

  private:
    PageChanges &changes_;
    HostPermissions host_;
    PermissionProvider *provider_ = &host_;
};
