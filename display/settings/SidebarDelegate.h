// A row of the settings sidebar: the page's symbol white on a rounded tile
// of the page's colour, and its title.
#pragma once
#include <QStyledItemDelegate>

class SidebarDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The 22 x 22 tile of a page.
QImage sidebar_tile(int page, double scale);
