// The launcher window's content: whenever its size changes it asks the
// launcher window controller to lay everything out.
#pragma once
#include <QWidget>

class TLOwner;

class TLRoot : public QWidget {
    Q_OBJECT
  public:
    TLRoot(TLOwner *ui, QWidget *parent);
    void setUi(TLOwner *ui) { ui_ = ui; }

  protected:
    void resizeEvent(QResizeEvent *) override;

  private:
    TLOwner *ui_;
};
