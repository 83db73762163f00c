// The desktop's top-level windows as the window manager lists them
// (_NET_CLIENT_LIST), with their titles, processes and places: what a
// capture can be picked from. Read on the main thread over Qt's own X
// connection; plain data, no widgets.
#pragma once
#include <QList>
#include <QRect>
#include <QString>

struct XWindowEntry {
    uint32_t id = 0;
    QString title; // _NET_WM_NAME, else WM_NAME
    int pid = 0;   // _NET_WM_PID, 0 when not given
    QString klass; // the class of WM_CLASS, else its instance
    QRect frame;   // root pixels
    bool viewable = false;
};

// What the user knows a window by: its whole title, else its class; empty
// when it has neither.
QString x_window_name(const XWindowEntry &e);

// Every listed window, in the window manager's order; empty without X.
QList<XWindowEntry> x_client_windows();

// The given windows front to back as the X server stacks their top-level
// windows (the window manager's frames); a window not found goes last.
QList<uint32_t> x_front_to_back(const QList<uint32_t> &windows);
