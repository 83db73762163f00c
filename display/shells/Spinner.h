// A small spinning progress indicator: twelve spokes, the brightest one
// going round while it animates.
#pragma once
#include <QTimer>
#include <QWidget>

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(QWidget *parent = nullptr);
    void setAnimating(bool on);
    bool animating() const { return timer_.isActive(); }
    QSize sizeHint() const override { return QSize(16, 16); }

  protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    QTimer timer_;
    int step_ = 0;
    bool wanted_ = false;
};
