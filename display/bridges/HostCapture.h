// Screen capture for the guest: a "capture pick" line of the pointer socket
// shows the picker; the picked window or screen is then captured at up to
// 30 frames a second into the capture frame file that the guest agent made,
// with an "f" line per frame. One capture at a time: a new request, a
// cancel, the captured window going or the asking connection closing ends
// it. TARVEL_CAPTURE_TEST=pattern[:WxH] writes a moving test pattern
// instead. Lines and the picker on the main thread; frames on a capture
// thread.
#pragma once
#include "display/bridges/CapturePicker.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <memory>
#include <mutex>

class FrameClock;
class FrameFile;
class GuestFiles;
class XGrabber;

class HostCapture : public QObject {
    Q_OBJECT
  public:
    explicit HostCapture(const GuestFiles *files, QObject *parent = nullptr);
    ~HostCapture() override;

    // A line that begins with "capture" from connection fd.
    void line(int fd, const QByteArray &line);
    // Connection fd closed.
    void closed(int fd);

    // The frame size of picked content of w x h pixels: at most 1920 a
    // side, even, at least 2.
    static QSize frameSize(QSize pixels);
    // The test pattern's frame n (RGBA rows of w * 4 bytes).
    static void pattern(uint8_t *rgba, int w, int h, long long n);

  private:
    void pick();
    void picked(const CaptureChoice &choice);
    void cancelled();
    void startPattern(const QByteArray &value);
    bool openFile(int w, int h);
    void stream(const CaptureChoice &choice, QSize source);
    void frame();
    void put(uint8_t *bgra, int stride, int w, int h);
    void stoppedHere(const char *why);
    void endAll();
    void reply(const char *text);

    const GuestFiles *files_;
    QByteArray path_, pkg_;
    QPointer<CapturePicker> picker_;
    bool picking_ = false;
    std::unique_ptr<FrameClock> clock_;
    std::unique_ptr<XGrabber> grabber_;
    CaptureChoice choice_;
    QRect screen_px_; // a picked screen, root pixels
    QSize source_;    // the picked content's size when picked
    std::vector<uint8_t> scaled_;
    std::vector<uint32_t> band_; // rows on their way into the file

    std::mutex mu_; // file_, the capture thread's frames
    std::unique_ptr<FrameFile> file_;
    int width_ = 0, height_ = 0;
    unsigned long frames_ = 0;

    std::mutex conn_mu_; // conn_
    int conn_ = -1;
};

// The pointer socket's capture lines (and its closed connections, line null).
void tarvel_capture_line(int fd, const QByteArray *line, const GuestFiles *files);
