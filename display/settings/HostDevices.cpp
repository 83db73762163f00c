/*
 * Joins the host's device lists with the stored preferences. The choice lists put fixed entries
 * around the connected devices, and the choose methods store an id, remember the device's title
 * and then notify the hardware service. That remembered title is what names a chosen device once
 * it is unplugged.
 */
#include "display/settings/HostDevices.h"

#include "common/notify.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/notes.h"

using namespace PrefKey;

namespace {

QString stored_string(const char *key) {
    QJsonValue v = D().value(key);
    return v.isString() ? v.toString() : QString("");
}

QString preview_or(const char *env, const char *key) {
    // A variable that is set but empty still wins, and gives the "" choice, the default entry.
    if (qEnvironmentVariableIsSet(env)) return qEnvironmentVariable(env);
    return stored_string(key);
}

QString not_connected(const char *name_key, const char *fallback) {
    QString name = stored_string(name_key);
    return TL("%1 (not connected)").arg(name.isEmpty() ? TL(fallback) : name);
}

} // namespace

// permissions_ keeps references to audio_ and changes_, so it must stay declared after them in the
// class: members are built in that order and destroyed in reverse.
HostDevices::HostDevices() : permissions_(audio_, changes_) {
    // A camera that came or went changes the Input & Devices page.
    QObject::connect(&cameras_, &CameraList::changed, &changes_, &PageChanges::devices);
}

QString audio_chosen(bool input) {
    return input ? preview_or("TARVEL_MIC_PREVIEW", TarvelMic)
                 : preview_or("TARVEL_SOUND_PREVIEW", TarvelSoundOut);
}

QString camera_chosen() {
    return preview_or("TARVEL_CAMERA_PREVIEW", TarvelCamera);
}

ChoiceList HostDevices::audioChoices(bool input) {
    ChoiceList out = {{"", TL("System default")}};
    ChoiceList devs = audioDevices(input);
    out += devs;
    // The switch-off id differs by direction: "off" for the microphone, "mute" for the sound.
    QString chosen = audio_chosen(input), off = input ? "off" : "mute";
    bool listed = false;
    for (const Choice &c : devs) listed = listed || c.id == chosen;
    // A chosen device that is missing keeps an entry, so the menu still has an item to check. The
    // default and switch-off ids are excluded because they have entries of their own.
    if (!chosen.isEmpty() && chosen != off && !listed)
        out.append({chosen, not_connected(input ? TarvelMicName : TarvelSoundOutName, "The chosen device")});
    // DeviceMenu::fill relies on this entry being last: it draws a line before the final audio
    // choice.
    out.append(input ? Choice{"off", TL("Off")} : Choice{"mute", TL("Mute")});
    return out;
}

ChoiceList HostDevices::cameraChoices() {
    // Until the first discovery ends the list is empty, so a chosen camera shows as not connected;
    // CameraList::changed then has the page rebuilt.
    cameras_.start();
    ChoiceList out = {{"", TL("Automatic (built-in first)")}};
    const ChoiceList &cams = cameras_.cameras();
    out += cams;
    QString chosen = camera_chosen();
    bool listed = false;
    for (const Choice &c : cams) listed = listed || c.id == chosen;
    if (!chosen.isEmpty() && chosen != "test" && chosen != "desktop" && chosen != "off" && !listed)
        out.append({chosen, not_connected(TarvelCameraName, "The chosen camera")});
    out.append({"desktop", TL("Mac desktop (through the app window)")});
    out.append({"test", TL("Test picture (colour bars)")});
    out.append({"off", TL("Off")});
    return out;
}

void HostDevices::audioChoose(bool input, const QString &id) {
    D().set(input ? TarvelMic : TarvelSoundOut, id);
    // The title is stored while the device is present, for not_connected to use later. An id that
    // matches no device leaves the earlier name in place.
    for (const Choice &c : audioDevices(input))
        if (c.id == id) D().set(input ? TarvelMicName : TarvelSoundOutName, c.title);
    // Every write is on disk before the notification goes: the service
    // reads the same domain from its own process.
    note_post(TARVEL_NOTE_SOUND);
    emit changes_.devices();
}

// Does not emit devices(); a caller that wants the pages rebuilt does so, as DeviceMenu::pick
// does.
void HostDevices::cameraChoose(const QString &id) {
    cameras_.start();
    D().set(TarvelCamera, id);
    for (const Choice &c : cameras_.cameras())
        if (c.id == id) D().set(TarvelCameraName, c.title);
    note_post(TARVEL_NOTE_CAMERA);
}
