// What each settings page holds: its cards in order, every row's title and
// explanation, its control showing the stored value, and the controller
// call behind the control. Every control is named by its action (for
// instance "language:") and carries its value in the "tarvel-value"
// property.
#pragma once
#include <QList>
#include <QString>

class QWidget;
class SettingsController;
struct PageParts;

class SettingsPages {
  public:
    struct Head {
        QWidget *widget;
        int gap; // the space after it, -1 for the usual
    };
    struct Card {
        QWidget *card;
        QString note; // empty: none
    };
    struct Page {
        QList<Head> head; // under the title, before the cards
        QList<Card> cards;
    };

    SettingsPages(SettingsController *c, PageParts *parts) : c_(c), parts_(parts) {}
    Page build(int page);

  private:
    Page general();
    Page windows();
    Page devices();
    Page files();
    Page menuBar();
    Page warm();
    Page permissions();
    Page about();

    SettingsController *c_;
    PageParts *parts_;
};
