// Notifications between the system's host programs (the display app, the app
// shells, the hardware service), carried as signals on the user's session
// bus. Every notification is one signal of this interface and member on this
// path, with three arguments: the notification name (the app's reverse-domain
// prefix followed by its own suffix), the object (a string, empty for none)
// and the user info (a{sv}, empty when there is none). An observer matches
// the interface and member and then picks names, and objects where it cares.
#pragma once

constexpr char TARVEL_NOTE_PREFIX[] = "org.tarvel"; // the app's reverse-domain prefix
constexpr char TARVEL_NOTE_PATH[] = "/org/tarvel/Notification";
constexpr char TARVEL_NOTE_INTERFACE[] = "org.tarvel.Notification";
constexpr char TARVEL_NOTE_MEMBER[] = "Posted";
constexpr char TARVEL_NOTE_SIGNATURE[] = "ssa{sv}";

// Suffixes of the device notifications (the prefix goes before them).
constexpr char TARVEL_NOTE_CAMERA[] = ".camera";     // the camera choice was written
constexpr char TARVEL_NOTE_SOUND[] = ".sound";       // the sound output or microphone choice was written
constexpr char TARVEL_NOTE_DESK_ON[] = ".desk.on";   // object: the desk directory; frames wanted
constexpr char TARVEL_NOTE_DESK_OFF[] = ".desk.off"; // object: the desk directory; no more

// The app shells and the display app (user info keys in the comments).
constexpr char TARVEL_NOTE_SHELLS_RUNNING[] = ".shells.running"; // "packages": the running apps
constexpr char TARVEL_NOTE_SHELL_HELLO[] = ".shell.hello"; // "package", "pid", "host": a shell started
constexpr char TARVEL_NOTE_SHELL_OPEN[] = ".shell.open";   // the same keys: open the shell's app
constexpr char TARVEL_NOTE_SHELL_CLOSE[] = ".shell.close"; // the same keys: the user quit the shell
