// A small spinning progress mark (the toast's and the waiting view's),
// hidden while stopped.
#pragma once
#include <QWidget>

class QTimer;

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(QWidget *parent = nullptr);
    void start();
    void stop();
    bool spinning() const;

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QTimer *timer_;
    int step_ = 0;
};
