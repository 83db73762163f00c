// A choice of a menu or a pop-up: the identifier that is stored and the
// title that is shown.
#pragma once
#include <QList>
#include <QString>

struct Choice {
    QString id, title;
    bool operator==(const Choice &o) const { return id == o.id && title == o.title; }
};
using ChoiceList = QList<Choice>;
