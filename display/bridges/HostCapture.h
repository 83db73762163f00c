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
#include "display/bridges/XGrabber.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <memory>
#include <mutex>

class FrameClock;
class FrameFile;
class GuestFiles;

class HostCapture : public QObject {
    Q_OBJECT
  public:
    // The capture of the pointer socket's lines, in the guest root of files
    // (which outlive it); offscreen: headless.
    HostCapture(const GuestFiles *files, bool offscreen, QObject *parent = nullptr);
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
    // What became of a frame: in the file; not taken (the content may come
    // back); or never again (the window or the file is gone).
    enum class Frame { Written, Failed, Lost };
    // Frames not taken in a row before a capture stops: two seconds.
    static constexpr int kGiveUp = 60;

    void pick();
    void picked(const CaptureChoice &choice);
    void cancelled();
    void startPattern(const QByteArray &value);
    bool openFile(int w, int h);
    // The picked content's size in pixels (logged).
    QSize pickedPixels(const CaptureChoice &choice);
    // Points the capture at the choice, of source pixels.
    void aim(const CaptureChoice &choice, QSize source);
    void retarget(const CaptureChoice &choice);
    void startClock();
    Frame frame(const char **why);
    Frame put(uint8_t *bgra, int stride, int w, int h, const char **why);
    void stoppedHere(int serial, const char *why);
    // Where the pointer's picture goes in the frame of content of this size
    // (before any scaling): false when the pointer is not over the content.
    bool cursorAt(QSize content, QPoint *at);
    // The pointer drawn into the frame the server wrote into the file.
    void cursorIntoFile(QSize content);
    void endAll();
    void reply(const char *text);

    const GuestFiles *files_;
    bool offscreen_; // headless: no picker is shown
    int serial_ = 0; // the request served, counted from the first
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
    XGrabber::Cursor cursor_;    // of the thread that takes the frames

    std::mutex mu_; // file_, the capture thread's frames
    std::unique_ptr<FrameFile> file_;
    int width_ = 0, height_ = 0;
    unsigned long frames_ = 0;

    std::mutex conn_mu_; // conn_
    int conn_ = -1;
};
