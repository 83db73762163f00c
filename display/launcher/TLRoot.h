// The launcher window's content: whenever its size changes it asks the
// launcher window controller to lay everything out.
#pragma once
#include <QPointer>
#include <QWidget>

class LauncherUI;

class TLRoot : public QWidget {
    Q_OBJECT
  public:
    TLRoot(LauncherUI *ui, QWidget *parent);
    void setUi(LauncherUI *ui) { ui_ = ui; }

  protected:
    void resizeEvent(QResizeEvent *) override;

  private:
    QPointer<LauncherUI> ui_;
};
