// Which devices the Android side uses: the sound output, the microphone and
// the camera. The choice lists of the menus and of the settings page, the
// stored choices and the notifications that tell the hardware service.
#pragma once
#include "display/settings/Choice.h"

// The current choice; the preview variables (TARVEL_SOUND_PREVIEW,
// TARVEL_MIC_PREVIEW, TARVEL_CAMERA_PREVIEW) win over the stored one.
QString audio_chosen(bool input);
QString camera_chosen();
ChoiceList audio_devices(bool input);
// System default, the devices, the chosen one when it is not connected, and
// the switch-off entry.
ChoiceList audio_choices(bool input);
// Automatic, the cameras, the chosen one when not connected, desktop, test
// picture and off.
ChoiceList camera_choices();
// Stores a choice (and the device's name) and posts the notification.
void audio_choose(bool input, const QString &id);
void camera_choose(const QString &id);
