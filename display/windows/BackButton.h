// The "Back" pill at the trailing end of every guest window's strip: a
// chevron, the label and the hint "Esc". A press that is dragged out and
// released outside does not go back; dragged back in, it does. Its owner
// connects clicked() (the guest window's goBack).
#pragma once
#include <QAbstractButton>
#include <QSizeF>

class BackButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit BackButton(QWidget *parent = nullptr);
    // The pill's size: from the symbol, label and hint metrics; 24 high.
    static QSizeF size();
    QSize sizeHint() const override;
    bool hover = false;

  protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
};
