// Notices file drags anywhere on the screen, as the launcher's drop overlay
// needs: every drag over X takes the XdndSelection, which XFixes reports;
// the dragged file URLs are then asked of the drag's source. On its own
// connection to the X server, read as its socket becomes readable.
#pragma once
#include <QObject>
#include <QStringList>

#include <cstdint>

class QSocketNotifier;

class DragWatch : public QObject {
    Q_OBJECT
  public:
    explicit DragWatch(QObject *parent = nullptr);
    ~DragWatch() override;
    bool watching() const { return conn_ != nullptr; }

  signals:
    // A drag has begun somewhere; paths are the local files it carries.
    void fileDrag(const QStringList &paths);

  private:
    void readEvents();

    struct xcb_connection_t *conn_ = nullptr;
    uint32_t window_ = 0, selection_ = 0, uriList_ = 0, property_ = 0;
    uint8_t firstEvent_ = 0;
    QSocketNotifier *notifier_ = nullptr;
};
