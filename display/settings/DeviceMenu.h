// The Sound, Microphone and Camera menus: each is filled afresh every time
// it is about to open, so a device change or a choice made elsewhere shows
// at the next opening. Each menu has a delegate of its own, a child of the
// menu, over the host's devices that start-up made.
#pragma once
#include <QObject>

class HostDevices;
class QMenu;

class DeviceMenu : public QObject {
    Q_OBJECT
  public:
    enum Kind { Output, Input, Camera };
    DeviceMenu(HostDevices &devices, Kind kind, QObject *parent = nullptr)
        : QObject(parent), devices_(devices), kind_(kind) {}
    // Fills menu from now on, at each opening.
    void attach(QMenu *menu);
    // Builds the items into menu now.
    void fill(QMenu *menu);

  private:
    void pick(const QString &id);
    HostDevices &devices_;
    Kind kind_;
};

// A new menu titled "Sound" (which 0) or "Microphone" (which 1).
QMenu *audio_menu(HostDevices &devices, int which);
QMenu *tarvel_sound_menu(HostDevices &devices);
QMenu *tarvel_mic_menu(HostDevices &devices);
// A new menu titled "Camera"; starts the camera list.
QMenu *tarvel_camera_menu(HostDevices &devices);
