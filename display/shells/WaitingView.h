// The waiting window of one app asked for before Android is up: the app's
// icon, its label, a spinner and a status line, centred in the window. It
// only draws; closing it is its controller's business.
#pragma once
#include <QLabel>
#include <QPixmap>
#include <QWidget>

class Spinner;

class WaitingView : public QWidget {
    Q_OBJECT
  public:
    // geometry: the window's content, in Qt's screen coordinates.
    WaitingView(const QString &label, const QPixmap &icon, const QString &status, const QRect &geometry);
    // A failure: the spinner stops and hides, the text shows in the label colour.
    void showFailure(const QString &text);
    bool spinning() const;
    QString status() const { return status_->text(); }

  signals:
    // The window is about to close (by the user or by the controller).
    void closing();

  protected:
    void closeEvent(QCloseEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

  private:
    void wrapStatus();

    QLabel *status_;
    Spinner *spinner_;
};
