// A card of a settings page: a rounded, lightly filled box holding a column
// of rows with a hairline between two rows.
#pragma once
#include <QColor>
#include <QFrame>
#include <QList>

enum class SettingsColor { Label, Secondary, Separator, Accent, Track, Green, CardFill, CardBorder };
// The colours of the settings' own views, in the current appearance.
QColor settings_color(SettingsColor c);
bool settings_dark();

class SettingsCard : public QFrame {
    Q_OBJECT
  public:
    explicit SettingsCard(const QList<QWidget *> &rows, QWidget *parent = nullptr);
    // The hairline just above row i (none for the first).
    QWidget *lineAbove(QWidget *row) const;

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QList<QWidget *> rows_, lines_;
};
