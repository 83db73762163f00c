// The capsule beside the search field that names what Esc does: "Hide" or
// "Clear", then "Esc". It keeps one width for both words; a click runs its
// action.
#pragma once
#include <QString>
#include <QWidget>

#include <functional>

class TLEscHint : public QWidget {
    Q_OBJECT
  public:
    explicit TLEscHint(QWidget *parent = nullptr);
    // The size that holds either word.
    QSize fit() const;
    const QString &word() const { return word_; }
    void setWord(const QString &word);
    void setAction(std::function<void()> action) { action_ = std::move(action); }

  protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

  private:
    QString word_;
    std::function<void()> action_;
    bool hot_ = false, down_ = false;
};
