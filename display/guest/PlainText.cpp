#include "display/guest/PlainText.h"

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

QLabel *plain_label(QLabel *label) {
    label->setTextFormat(Qt::PlainText);
    return label;
}

void plain_sheet(QMessageBox *box) {
    box->setTextFormat(Qt::PlainText);
    // The informative text's label is made with the sheet's text and takes
    // the automatic format of its own.
    for (QLabel *l : box->findChildren<QLabel *>()) l->setTextFormat(Qt::PlainText);
}

QString plain_tool_tip(const QString &text) {
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}
