// A round 30-point button with a symbol (the launcher's "more" button). It
// acts on the mouse press itself, as a menu button does.
#pragma once
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>

class QVariantAnimation;

class TLRoundButton : public QWidget {
    Q_OBJECT
  public:
    explicit TLRoundButton(const QString &symbol, QWidget *parent = nullptr);
    void setAction(std::function<void(TLRoundButton *)> action) { action_ = std::move(action); }
    bool hot() const { return hot_; }
    bool down() const { return down_; }
    void setHot(bool on);
    void setDown(bool on);
    void refresh();

  protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;

  private:
    QString symbol_;
    std::function<void(TLRoundButton *)> action_;
    bool hot_ = false, down_ = false;
    double alpha_ = 0;
    QVariantAnimation *shade_ = nullptr;
};
