// The host's cameras: V4L2 capture devices under /dev, named by their node
// path (the id the hardware service takes) and titled by the driver's card
// name. The list is read on the serial queue "tarvel.cameras" at the first
// use and again whenever a node under /dev comes or goes; it is published
// on the main thread, replaced whole. TARVEL_CAMERAS_PREVIEW names a file
// of fixture cameras ("id<tab>name" lines) listed after the real ones and
// followed the same way, for machines without a camera. One list is made by
// start-up (HostDevices) and handed to whoever shows the cameras.
#pragma once
#include "display/settings/Choice.h"

#include <QObject>

class SerialQueue;
class QSocketNotifier;

class CameraList : public QObject {
    Q_OBJECT
  public:
    explicit CameraList(QObject *parent = nullptr) : QObject(parent) {}
    ~CameraList() override;
    // Starts the discovery and the watch (once).
    void start();
    // Empty until the first discovery has finished.
    const ChoiceList &cameras() const { return cameras_; }
    bool discovered() const { return discovered_; }

  signals:
    // The list differs from the one before.
    void changed();

  private:
    void refresh();
    void publish(const ChoiceList &list);

    bool started_ = false, discovered_ = false;
    ChoiceList cameras_;
    SerialQueue *queue_ = nullptr;
    QSocketNotifier *watch_ = nullptr;
    int inotify_ = -1;
};

// What the discovery finds, run on any thread.
ChoiceList camera_discover();
