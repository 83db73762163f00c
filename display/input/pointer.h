// State of the Mac pointer shared by every guest view, the cursor that
// follows the guest's pointer type, and file drops. Main thread only.
#pragma once
#include <QList>
#include <QPointer>
#include <QUrl>

class GuestView;

extern QPointer<GuestView> g_pointer_view; // the view under the pointer
extern int g_pointer_type;                 // Android pointer icon type, 1000 the arrow
extern bool g_pointer_touch;               // the touch cursor is shown
extern long g_drops;                       // file drops so far

// Sets the cursor of the view under the pointer: the touch circle, or the
// Mac cursor for the guest's pointer type.
void pointer_show();
// Copies dropped files into the guest's drop folder (off the main thread)
// and tells the guest agent where they are.
void drop_files(int task, int x, int y, const QList<QUrl> &urls);
