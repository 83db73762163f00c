// What the launcher shows while files are dragged for installing: a dashed
// frame with an arrow and a line of text. State 0 hidden, 1 armed (a file
// drag is under way somewhere), 2 a drag is over the window. Every mouse
// event goes through it to what lies beneath.
#pragma once
#include <QWidget>

class QVariantAnimation;

class TLDropOverlay : public QWidget {
    Q_OBJECT
  public:
    explicit TLDropOverlay(QWidget *parent = nullptr);
    int state() const { return state_; }
    void setState(int state);
    const QString &title() const { return title_; }
    // How much the overlay shows now (0 to 1).
    double shown() const { return alpha_; }

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    int state_ = 0;
    QString title_;
    double alpha_ = 0, tint_ = 0.04, stroke_ = 0.45;
    QVariantAnimation *fade_ = nullptr;
};
