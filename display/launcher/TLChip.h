// A filter chip of the launcher (All, Recent, Running): a rounded capsule
// whose shade says whether it is on or under the pointer.
#pragma once
#include <QString>
#include <QWidget>

class TLOwner;
class QVariantAnimation;

class TLChip : public QWidget {
    Q_OBJECT
  public:
    TLChip(const QString &title, int which, TLOwner *owner, QWidget *parent = nullptr);
    int which() const { return which_; }
    const QString &title() const { return title_; }
    bool on() const { return on_; }
    void setOn(bool on);
    bool hot() const { return hot_; }
    void setHot(bool on);
    void refresh();

  protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

  private:
    QString title_;
    int which_;
    TLOwner *owner_;
    bool on_ = false, hot_ = false;
    double alpha_ = -1;
    QVariantAnimation *shade_ = nullptr;
};
