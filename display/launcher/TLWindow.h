// The launcher's window: it turns the launcher's key equivalents (Ctrl
// stands for the Mac's Command) and Esc into calls on the launcher window
// controller, hides instead of closing, and takes file drops for it.
#pragma once
#include <QWidget>

class TLOwner;

class TLWindow : public QWidget {
    Q_OBJECT
  public:
    explicit TLWindow(TLOwner *ui);
    void setUi(TLOwner *ui) { ui_ = ui; }
    // The key equivalent of an event; true when it was one.
    bool keyEquivalent(QKeyEvent *e);

  protected:
    bool event(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void changeEvent(QEvent *e) override;
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dragMoveEvent(QDragMoveEvent *e) override;
    void dragLeaveEvent(QDragLeaveEvent *e) override;
    void dropEvent(QDropEvent *e) override;

  private:
    TLOwner *ui_;
};
