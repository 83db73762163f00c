// The content of a guest window, and under X11 the window itself: it draws
// its controller's layer tree and turns the window's events into calls on
// the controller.
#pragma once
#include <QPointer>
#include <QWidget>

class GuestWindow;

class GuestView : public QWidget {
    Q_OBJECT
  public:
    explicit GuestView(GuestWindow *owner);
    // The controller lets go of its window: no more calls reach it.
    void detach() { owner_ = nullptr; }

  protected:
    void paintEvent(QPaintEvent *) override;
    void moveEvent(QMoveEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void changeEvent(QEvent *) override;
    void closeEvent(QCloseEvent *) override;
    bool event(QEvent *) override;

  private:
    QPointer<GuestWindow> owner_;
};
