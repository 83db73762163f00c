/*
 * Builds the items of a device menu from the host's lists and turns a click into a stored choice.
 * Opening a menu runs fill, which asks HostDevices for the choices and the current one; a
 * triggered item runs pick, which hands its id back to HostDevices. No selection is kept here, so
 * the check marks come from the stored or preview choice at each filling.
 */
#include "display/settings/DeviceMenu.h"

#include "common/prefs/prefs.h"
#include "display/look/MenuText.h"
#include "display/settings/HostDevices.h"

#include <QMenu>

void DeviceMenu::attach(QMenu *menu) {
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { fill(menu); });
}

void DeviceMenu::fill(QMenu *menu) {
    // Clearing also deletes the old actions the menu owns, and their connections go with them.
    menu->clear();
    bool camera = kind_ == Camera;
    QString chosen = camera ? camera_chosen() : audio_chosen(kind_ == Input);
    ChoiceList list = camera ? devices_.cameraChoices() : devices_.audioChoices(kind_ == Input);
    auto last_is_separator = [menu] {
        QList<QAction *> a = menu->actions();
        return !a.isEmpty() && a.last()->isSeparator();
    };
    for (int i = 0; i < list.size(); i++) {
        const Choice &c = list[i];
        // A camera menu gets a line before "desktop" and before "off", an audio menu before its
        // last entry. With no camera listed, the line after the "" entry already stands before
        // "desktop", so last_is_separator prevents a double one.
        if (camera ? (c.id == "desktop" || c.id == "off") && !last_is_separator() : i + 1 == list.size())
            menu->addSeparator();
        // Titles are the devices' own names: an "&" in one is shown as it is.
        QAction *a = menu->addAction(menu_title(c.title));
        a->setCheckable(true);
        a->setChecked(c.id == chosen);
        a->setData(c.id);
        // The lambda needs its own copy, since c refers into a list that is gone when fill
        // returns.
        QString id = c.id;
        connect(a, &QAction::triggered, this, [this, id] { pick(id); });
        // An audio list of two entries is just the default and the switch-off entry, whose own
        // line comes next; a second one here would double it.
        if (c.id.isEmpty() && (camera || list.size() > 2)) menu->addSeparator();
    }
}

void DeviceMenu::pick(const QString &id) {
    if (kind_ == Camera) {
        devices_.cameraChoose(id);
        // cameraChoose does not emit this itself, unlike audioChoose, so the pages are told here.
        emit devices_.changes().devices();
    } else {
        devices_.audioChoose(kind_ == Input, id);
    }
}

// The menu has no parent, so the caller owns it. The delegate keeps a reference to devices, which
// must outlive the menu.
QMenu *audio_menu(HostDevices &devices, int which) {
    auto *m = new QMenu(which ? TL("Microphone") : TL("Sound"));
    (new DeviceMenu(devices, which ? DeviceMenu::Input : DeviceMenu::Output, m))->attach(m);
    return m;
}

QMenu *tarvel_sound_menu(HostDevices &devices) {
    return audio_menu(devices, 0);
}

QMenu *tarvel_mic_menu(HostDevices &devices) {
    return audio_menu(devices, 1);
}

QMenu *tarvel_camera_menu(HostDevices &devices) {
    // Discovery finishes later on its own queue; starting it now gives it time before the first
    // opening.
    devices.cameras().start();
    auto *m = new QMenu(TL("Camera"));
    (new DeviceMenu(devices, DeviceMenu::Camera, m))->attach(m);
    return m;
}
