// Posting the notifications that the system's host programs exchange
// (common/notify.h) on the user's session bus. Without a bus nothing is
// posted.
#pragma once
#include <QString>

// name: the prefix followed by the notification's suffix.
void note_post(const QString &suffix, const QString &object = QString());
