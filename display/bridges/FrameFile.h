// The two frame files the display app writes for the guest: the desk frame
// file ("TDSK", read by the hardware service) and a capture frame file
// ("TCAP", made by the guest agent). Both lie where the guest can write, so
// each is opened inside the guest root without following a last link, must
// be a regular file with no other name, and is written with positioned
// writes rather than through a mapping: a guest that cuts the file short
// makes a write fail, not the display app fault. Each frame is written
// under the file's sequence word (odd while a frame is being written).
#pragma once
#include <QRect>
#include <QString>

#include <cstdint>

class GuestFiles;

class FrameFile {
  public:
    enum Kind { Desk, Capture };
    explicit FrameFile(Kind kind) : kind_(kind) {}
    ~FrameFile();
    FrameFile(const FrameFile &) = delete;
    FrameFile &operator=(const FrameFile &) = delete;

    // The desk file: made (mode 0644) as name in the agent folder and sized
    // for the largest frame, 16,777,248 bytes.
    bool openDesk(const GuestFiles &files, const QString &name, QString *error);
    // A capture file: the guest's own file at a guest path, never made,
    // sized for frames of w x h.
    bool openCapture(const GuestFiles &files, const QByteArray &guest_path, int w, int h, QString *error);
    bool isOpen() const { return fd_ >= 0; }
    void close();

    // One frame of w x h 4-byte pixels, rows stride bytes apart. The desk
    // file takes the window's rectangle in the frame; a capture file takes
    // at most its own size of the frame (top left).
    bool write(const uint8_t *px, int w, int h, int stride, QRect window = QRect());
    // A frame written in parts, by this process (rows) or by another (the
    // X server, into the file's pixels at kPixels): begin marks it being
    // written, end(true) complete, with its size and window for the desk
    // file. end(false) marks it given up: when nothing of it reached the
    // file, the file holds the frame before, whole, as before begin.
    bool begin(int w, int h, QRect window = QRect());
    // rows of w 4-byte pixels, stride bytes apart, as the frame's rows from
    // first on (a capture file takes at most its own width and height).
    bool rows(const uint8_t *px, int first, int rows, int w, int stride);
    bool end(bool complete = true);
    int fd() const { return fd_; }
    // The file is still as long as its frames need (a guest may cut it).
    bool intact() const;
    // The desk file had been cut short before the last frame begun or
    // written, and was given its length again.
    bool restored() const { return restored_; }
    static constexpr uint32_t kPixels = 32;
    uint64_t frames() const { return frames_; }

    static constexpr int kDeskMax = 2048;
    static constexpr int64_t kDeskBytes = 32 + (int64_t)kDeskMax * kDeskMax * 4;

  private:
    bool own(int fd, QString *error);
    bool deskReady();

    Kind kind_;
    int fd_ = -1;
    int w_ = 0, h_ = 0;         // a capture file's frame size
    int cur_w_ = 0, cur_h_ = 0; // the frame begun
    QRect cur_window_;
    int64_t size_ = 0; // the file's size as set up
    uint64_t seq_ = 0; // the sequence word's value between frames
    uint64_t frames_ = 0;
    bool restored_ = false;
};
