// The display app's settings as free functions over its preferences domain:
// registered defaults, per-app values, the environment variables that win
// over them, and the choice of language for every UI text. A null package
// means no app. Nothing is cached but the language decision: every call reads
// the domain, so a value another program wrote is seen at once.
#pragma once
#include "common/prefs/PrefsStore.h"

#include <QSizeF>
#include <QString>
#include <QStringList>

// The domain, with the registered defaults in place.
PrefsStore &D();
// The registered defaults (registered again by some readers; that changes
// nothing).
QJsonObject tarvel_registered_defaults();

// A UI text in the chosen language: the English text given, or its
// translation from the program's translation files. The language is decided
// on the first call and kept for the process.
QString TL(const char *english);
// The decision itself: true for Chinese.
bool tarvel_texts_chinese();
// The user's preferred languages, most preferred first (LANGUAGE, else
// LC_ALL, LC_MESSAGES, LANG; the C locale counts as English).
QStringList tarvel_preferred_languages();

// Window mode: "phone" or "desktop".
QString tarvel_window_mode(const QString &pkg);
QSizeF tarvel_custom_size(const QString &pkg);
void tarvel_set_window_mode(const QString &pkg, const QString &mode);
QSizeF tarvel_window_size_kept(const QString &pkg, bool landscape);
void tarvel_set_window_size_kept(const QString &pkg, bool landscape, double w, double h);
void tarvel_reset_window_sizes(const QString &pkg);

bool tarvel_clip_rich_app(const QString &pkg);
bool tarvel_clip_rich(const QString &pkg);
void tarvel_set_clip_rich_app(const QString &pkg, bool rich);

QStringList tarvel_shared_folders();
QStringList tarvel_shared_names(const QStringList &paths);
// The text of TARVEL_MOUNTS: "name\tpath\n" for at most the first 8 folders.
QString tarvel_shared_mounts();
bool tarvel_links_on_mac();

// Pointer mode: "mouse" or "touch".
QString tarvel_mouse_mode_app(const QString &pkg);
QString tarvel_mouse_mode(const QString &pkg);
void tarvel_set_mouse_mode_app(const QString &pkg, const QString &mode);
bool tarvel_mouse_default_touch();

// Scroll mode: "wheel" or "drag".
QString tarvel_scroll_mode_app(const QString &pkg);
QString tarvel_scroll_default();
QString tarvel_scroll_mode(const QString &pkg);
void tarvel_set_scroll_mode_app(const QString &pkg, const QString &mode);

// Window kind: "solo" or "multi".
QString tarvel_window_kind_app(const QString &pkg);
QString tarvel_window_kind_default();
QString tarvel_window_kind(const QString &pkg);
void tarvel_set_window_kind_app(const QString &pkg, const QString &kind);
// "default %d\n", then "<pkg> %d\n" per app with a kind of its own, sorted.
QString tarvel_window_kinds_text();

void tarvel_note_android_size(const QString &pkg, double w, double h);
// The first Mac window size of an app, on a screen of w by h points.
QSizeF tarvel_window_size_for(const QString &pkg, const QString &mode, double screen_w, double screen_h);
// Reads a size string; true only for a portrait size (the out size is set
// whenever the string has two parts).
bool size_of(const QJsonValue &s, QSizeF *out);
QSizeF tarvel_window_size(const QString &mode, double screen_w, double screen_h);

// Restarts the app as it was started (a detached waiter starts it again once
// the app's processes are gone): a bundle's copy from its bundle, a copy
// started directly with the same command line; then asks the app to quit.
void tarvel_restart();

void tarvel_settings_apps_only(bool flag);
bool tarvel_settings_apps_only_flag();
bool tarvel_settings_dock_hidden_at_start();
bool launcher_hidden_at_start();
bool tarvel_settings_launcher_cache();
