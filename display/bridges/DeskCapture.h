// The desk camera: the part of the screen around and behind the front
// guest window, with that window left out, written into the desk frame file
// at up to 60 frames a second while the hardware service wants it (its
// desk-on and desk-off notifications). A check every 100 ms follows the
// front window: a new window starts a new capture, a moved or resized one
// only changes what the running capture takes. The capture itself runs on a
// thread of its own with its own X connection.
#pragma once
#include "display/bridges/DeskGeometry.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class FrameClock;
class FrameFile;
class GuestFiles;
class QScreen;
class QTimer;
class QWidget;
class SessionNotes;
class XGrabber;

class DeskCapture : public QObject {
    Q_OBJECT
  public:
    // The window to sit behind.
    using FrontWindow = std::function<QWidget *()>;
    DeskCapture(const GuestFiles *files, const QString &dir_real, FrontWindow front);
    ~DeskCapture() override;

    void want(bool on);
    void check();
    bool wanted() const { return wanted_; }
    unsigned long frames() const;
    const QString &path() const { return path_; }

  private:
    // What the capture thread takes, set by the main thread.
    struct Target {
        QRect pixels;      // the captured area, root pixels
        QSize frame;       // the frame written
        QRectF winRel;     // the window in the area
        uint32_t hide = 0; // the window's top-level X window
    };
    void startFor(QWidget *window);
    void stopStream();
    bool mapFile();
    Target targetFor(QWidget *window, DeskConfig *config) const;
    void tick();

    const GuestFiles *files_;
    QString path_;
    FrontWindow front_;
    QPointer<QWidget> window_;
    QRect rect_;
    QScreen *display_ = nullptr;
    bool wanted_ = false, permissionTold_ = false;
    double retryAt_ = 0;
    int fails_ = 0;
    QTimer *timer_ = nullptr;
    std::unique_ptr<FrameFile> file_;
    std::unique_ptr<FrameClock> clock_;
    std::unique_ptr<XGrabber> grabber_;

    mutable std::mutex mu_; // target_, frames_
    Target target_;
    unsigned long frames_ = 0;
    std::vector<uint8_t> scaled_;
};

// The desk camera for the guest's temporary folder, with the function that
// answers the front guest window, told by notes (which outlive it) when the
// hardware service wants it; null without files.
std::unique_ptr<DeskCapture> tarvel_desk_camera_start(const GuestFiles *files, DeskCapture::FrontWindow front,
                                                      SessionNotes &notes);
