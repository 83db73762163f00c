// The Sound, Microphone and Camera menus: each is filled afresh every time
// it is about to open, so a device change or a choice made elsewhere shows
// at the next opening. Every menu of one kind shares one delegate.
#pragma once
#include <QObject>

class QMenu;

class DeviceMenu : public QObject {
    Q_OBJECT
  public:
    enum Kind { Output, Input, Camera };
    // The one delegate of a kind.
    static DeviceMenu *of(Kind kind);
    // Fills menu from now on, at each opening.
    void attach(QMenu *menu);
    // Builds the items into menu now.
    void fill(QMenu *menu);

  private:
    explicit DeviceMenu(Kind kind) : kind_(kind) {}
    void pick(const QString &id);
    Kind kind_;
};

// A new menu titled "Sound" (which 0) or "Microphone" (which 1).
QMenu *audio_menu(int which);
QMenu *tarvel_sound_menu();
QMenu *tarvel_mic_menu();
// A new menu titled "Camera"; starts the camera list.
QMenu *tarvel_camera_menu();
