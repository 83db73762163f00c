// The word that what a settings page shows changed underneath it: the
// devices of the Input & Devices page (a camera came or went, a device was
// chosen) or the permissions. The started settings rebuild the page when
// they show it; until then nobody listens. Main thread only.
#pragma once
#include <QObject>

class PageChanges : public QObject {
    Q_OBJECT
  public:
    static PageChanges *instance();

  signals:
    void devices();
    void permissions();
};

// The Input & Devices page, or the permissions page, changed.
void settings_refresh_camera();
void settings_refresh_perms();
