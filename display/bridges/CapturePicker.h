// The picker of what an Android app may capture: the screens and the
// desktop's windows in one list with a filter field above it (typing
// narrows the list, Return picks the first match). It only shows the
// choice and reports it; the capture itself is the caller's. While the
// capture runs it stays, and a new pick changes what is shared.
#pragma once
#include "display/bridges/XWindowList.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;
class QListWidget;
class QScreen;

struct CaptureChoice {
    enum Kind { Window = 1, Display = 2 } kind = Window;
    XWindowEntry window;      // Window
    QPointer<QScreen> screen; // Display
};

class CapturePicker : public QDialog {
    Q_OBJECT
  public:
    explicit CapturePicker(QWidget *parent = nullptr);
    // The choice once taken.
    const CaptureChoice &choice() const { return choice_; }
    // The capture of the choice runs: the picker says so.
    void sharing();

  signals:
    void picked(const CaptureChoice &choice);
    void cancelled();

  private:
    void fill();
    void filter(const QString &text);
    void take();

    QLabel *label_;
    QPushButton *cancel_;
    QLineEdit *filter_;
    QListWidget *list_;
    QList<CaptureChoice> choices_;
    CaptureChoice choice_;
};
