// The settings window's view: the sidebar of pages on the left and the
// scrolling page on the right. It only draws and says which page the user
// picked; the controller builds the pages.
#pragma once
#include <QPoint>
#include <QWidget>

class QListView;
class QScrollArea;
class QStringListModel;

class SettingsWindow : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsWindow(QWidget *parent = nullptr);
    // Marks the sidebar row of a page, without a pageSelected.
    void selectPage(int page);
    // Puts a new page in place of the one shown.
    void setContent(QWidget *page);
    QWidget *content() const;
    QWidget *sidebar() const;
    QPoint scrollPosition() const;
    void setScrollPosition(const QPoint &p);

  signals:
    void pageSelected(int page);

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QListView *list_;
    QWidget *side_;
    QScrollArea *scroll_;
    bool selecting_ = false;
};
