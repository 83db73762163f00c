// An on-off switch: a small pill with a knob, checkable, toggled by a
// click or the space bar.
#pragma once
#include <QAbstractButton>

class SwitchButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit SwitchButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *) override;
};
