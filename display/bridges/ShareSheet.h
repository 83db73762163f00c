// What happens to content an Android app shares: saved straight into the
// TARVEL_SHARE_TEST folder, or offered in a menu at the top of the app's
// window with the display's own services (save to Downloads, save as, copy),
// and a notification that reports a save. The controller of the menu and of
// its save panels; one sheet at a time.
#pragma once
#include "display/app/options.h"
#include "display/bridges/ShareItem.h"

#include <QObject>
#include <QPointer>

class Notifier;
class QMenu;
class QWidget;
class WindowManager;

class ShareSheet : public QObject {
    Q_OBJECT
  public:
    // windows: the guest windows, whose front one takes the sheet;
    // notifier: what reports a save, set up here when it is not yet. They
    // and the options outlive the sheet.
    ShareSheet(const DisplayOptions &opts, WindowManager &windows, Notifier &notifier,
               QObject *parent = nullptr);
    ~ShareSheet() override;

    // Presents shared items: logged, then saved or offered.
    void present(const QList<ShareItem> &items);
    bool open() const { return open_; }

    // Reports a save: logged, and a notification that reveals the files (or
    // the files revealed at once when notifications are off).
    void saved(const QStringList &files, const QString &place);

  private:
    QWidget *windowForSheet() const;
    void show(QWidget *window);
    void saveToDownloads();
    void saveAs();
    void copy();
    void done();

    const DisplayOptions &opts_;
    WindowManager &windows_;
    Notifier &notifier_;
    QList<ShareItem> items_;
    QPointer<QWidget> window_;
    QPointer<QMenu> menu_;
    bool open_ = false, chosen_ = false;
    int share_ = 0; // the share shown, counted from the first
};
