// Start-up of the bridges between the guest and the desktop: the pointer
// socket with its share, capture, pick and link lines; Android's
// notifications; the desk camera; the language watch; the test drivers.
#pragma once
#include <QByteArray>

class Scene;

// Listens on the pointer socket when --tasks names the guest root.
void bridges_listen();
// The rest, once the windows can be made: notifications, the language
// watch and the desk camera with --tasks, and the test drivers.
void bridges_start(const Scene &scene);
// A complete line of the notification file.
void bridges_notify_line(const QByteArray &line);
