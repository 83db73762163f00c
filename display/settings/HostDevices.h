// The host's devices as the settings see them: the sound server's lists,
// the cameras, the permissions, and the word that what a page shows of them
// changed. One is made by start-up and handed to the settings, their pages
// and the Devices menus. It also makes what the Android side uses of them:
// the choice lists of the menus and of the settings page, the stored
// choices and the notifications that tell the hardware service. Main
// thread only (the lists are read on threads of their own).
#pragma once
#include "display/settings/AudioDevices.h"
#include "display/settings/CameraList.h"
#include "display/settings/Choice.h"
#include "display/settings/PageChanges.h"
#include "display/settings/Permissions.h"

class HostDevices {
  public:
    HostDevices();
    HostDevices(const HostDevices &) = delete;
    HostDevices &operator=(const HostDevices &) = delete;

    AudioDevices &audio() { return audio_; }
    CameraList &cameras() { return cameras_; }
    PageChanges &changes() { return changes_; }
    Permissions &permissions() { return permissions_; }

    ChoiceList audioDevices(bool input) { return audio_.list(input); }
    // System default, the devices, the chosen one when it is not connected,
    // and the switch-off entry.
    ChoiceList audioChoices(bool input);
    // Automatic, the cameras, the chosen one when not connected, desktop,
    // test picture and off; starts the camera list.
    ChoiceList cameraChoices();
    // Stores a choice (and the device's name) and posts the notification.
    void audioChoose(bool input, const QString &id);
    void cameraChoose(const QString &id);

  private:
    AudioDevices audio_;
    CameraList cameras_;
    PageChanges changes_;
    Permissions permissions_;
};

// The current choice; the preview variables (TARVEL_SOUND_PREVIEW,
// TARVEL_MIC_PREVIEW, TARVEL_CAMERA_PREVIEW) win over the stored one.
QString audio_chosen(bool input);
QString camera_chosen();
