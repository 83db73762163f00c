// Text from the guest (app labels, file names, Android's messages) on the
// screen. Qt shows a label, a sheet or a tool tip as rich text when the text
// looks like markup, and "<img src=…>" there reads a host file: whatever
// may hold guest text is shown as plain text.
#pragma once
#include <QString>

class QLabel;
class QMessageBox;

// The label with its text taken as plain text; returned for chaining.
QLabel *plain_label(QLabel *label);
// Every label of a sheet (the message and the informative text) plain.
void plain_sheet(QMessageBox *box);
// A tool tip that shows text as it is (tool tips have no plain format).
QString plain_tool_tip(const QString &text);
