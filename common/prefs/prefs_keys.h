// Every key of the display app's preferences domain, by its stored name.
// The display app, the app shells and the hardware service spell keys only
// through these.
#pragma once

namespace PrefKey {
// Gives every stored preference key a named constant, so a misspelt key fails to compile instead
// of quietly addressing another entry. Each identifier equals its string, and that string is what
// selects the stored value: changing it leaves values saved under the old text unread. The
// constants carry no value type or default, so code that reads and writes a key has to agree on
// both. The tarvel_prefs tool takes keys as typed and does not check them against this list.
inline constexpr const char *DataDir = "DataDir";
// Entries stay in byte order of their names, which makes a duplicate easy to spot when adding one.
inline constexpr const char *TarvelAndroidLanguage = "TarvelAndroidLanguage";
inline constexpr const char *TarvelAppShells = "TarvelAppShells";
inline constexpr const char *TarvelAutoRestart = "TarvelAutoRestart";
inline constexpr const char *TarvelCamera = "TarvelCamera";
// TarvelCamera is a prefix of this key, and other pairs such as TarvelMic and TarvelMicName are
// alike, so keys must be compared whole and not by their beginning.
inline constexpr const char *TarvelCameraName = "TarvelCameraName";
inline constexpr const char *TarvelClipRich = "TarvelClipRich";
inline constexpr const char *TarvelClipRichApps = "TarvelClipRichApps";
inline constexpr const char *TarvelCustomSizes = "TarvelCustomSizes";
inline constexpr const char *TarvelDevice = "TarvelDevice";
inline constexpr const char *TarvelDeviceRunning = "TarvelDeviceRunning";
inline constexpr const char *TarvelHideDock = "TarvelHideDock";
inline constexpr const char *TarvelHotKey = "TarvelHotKey";
inline constexpr const char *TarvelLanguage = "TarvelLanguage";
inline constexpr const char *TarvelLauncherCache = "TarvelLauncherCache";
inline constexpr const char *TarvelLinks = "TarvelLinks";
inline constexpr const char *TarvelLoginHidden = "TarvelLoginHidden";
inline constexpr const char *TarvelMic = "TarvelMic";
inline constexpr const char *TarvelMicName = "TarvelMicName";
inline constexpr const char *TarvelMouseDefault = "TarvelMouseDefault";
inline constexpr const char *TarvelMouseModes = "TarvelMouseModes";
inline constexpr const char *TarvelOpenOnLaunch = "TarvelOpenOnLaunch";
inline constexpr const char *TarvelOpenOnLaunchAt = "TarvelOpenOnLaunchAt";
inline constexpr const char *TarvelPortraitLast = "TarvelPortraitLast";
inline constexpr const char *TarvelPortraitSizes = "TarvelPortraitSizes";
inline constexpr const char *TarvelRecentApps = "TarvelRecentApps";
inline constexpr const char *TarvelScreenAsked = "TarvelScreenAsked";
inline constexpr const char *TarvelScrollDefault = "TarvelScrollDefault";
inline constexpr const char *TarvelScrollModes = "TarvelScrollModes";
inline constexpr const char *TarvelSharedFolders = "TarvelSharedFolders";
inline constexpr const char *TarvelSoundOut = "TarvelSoundOut";
inline constexpr const char *TarvelSoundOutName = "TarvelSoundOutName";
inline constexpr const char *TarvelStartHiddenOnce = "TarvelStartHiddenOnce";
inline constexpr const char *TarvelStartedByShellAt = "TarvelStartedByShellAt";
inline constexpr const char *TarvelStatusItem = "TarvelStatusItem";
inline constexpr const char *TarvelWarmPaused = "TarvelWarmPaused";
inline constexpr const char *TarvelWhenClosed = "TarvelWhenClosed";
// The capital D sorts before the s of TarvelWindowKinds, which puts the Default entry first here,
// as in the Mouse, Scroll and WindowMode pairs.
inline constexpr const char *TarvelWindowKindDefault = "TarvelWindowKindDefault";
inline constexpr const char *TarvelWindowKinds = "TarvelWindowKinds";
inline constexpr const char *TarvelWindowModeDefault = "TarvelWindowModeDefault";
inline constexpr const char *TarvelWindowModes = "TarvelWindowModes";
inline constexpr const char *TarvelWindowSizes = "TarvelWindowSizes";
} // namespace PrefKey
