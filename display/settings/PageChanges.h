// The word that what a settings page shows changed underneath it: the
// devices of the Input & Devices page (a camera came or went, a device was
// chosen) or the permissions. The started settings rebuild the page when
// they show it; until then nobody listens. One is made by start-up
// (HostDevices) and handed to the settings and the device menus. Main
// thread only.
#pragma once
#include <QObject>

class PageChanges : public QObject {
    Q_OBJECT
  public:
    explicit PageChanges(QObject *parent = nullptr) : QObject(parent) {}

  signals:
    void devices();
    void permissions();
};
