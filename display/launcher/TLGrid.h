// The tiles' container, the scroll view's document: it draws what lies
// under and between the tiles (the highlight of the hot tile, the divider
// below the recent row, the tiles' running dots); the launcher window places
// the tiles.
#pragma once
#include <QColor>
#include <QRectF>
#include <QWidget>

class TLGrid : public QWidget {
    Q_OBJECT
  public:
    explicit TLGrid(QWidget *parent = nullptr);
    void setHighlight(const QRectF &r, double opacity);
    QRectF highlightRect() const { return hl_; }
    double highlightOpacity() const { return hlOpacity_; }
    void setDivider(const QRectF &r, bool shown);
    bool dividerShown() const { return divShown_; }
    QRectF dividerRect() const { return div_; }
    void setColors(const QColor &highlight, const QColor &divider);

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QRectF hl_, div_;
    double hlOpacity_ = 0;
    bool divShown_ = false;
    QColor hlColor_, divColor_;
};
