/*
 * Builds the widgets of one settings page at a time: build() picks the page by number, and that
 * page's function fills a Page with cards of rows, whose controls show the values read at that
 * moment. A user's change runs a lambda that calls the SettingsActions controller, HostDevices or
 * its permissions, or, for the window sizes, a plain function. A few views are also left in
 * PageParts, so that the controller can change them while the page is up. The lambdas keep a bare
 * pointer or reference to the controller and the devices, so both must outlive the widgets.
 */
#include "display/settings/SettingsPages.h"

#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/icon.h"
#include "display/settings/DeviceProfiles.h"
#include "display/settings/HostDevices.h"
#include "display/settings/HotKey.h"
#include "display/settings/LoginItem.h"
#include "display/settings/SettingsCard.h"
#include "display/settings/SharedFolders.h"
#include "display/settings/SwitchButton.h"
#include "display/settings/builders.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using namespace PrefKey;

namespace {

// Reads a stored value as a switch: a bool as it is, a number as on unless it is 0. Anything else
// counts as off, so 1 gives true, but the string "1", null and a missing value give false.
bool truth(const QJsonValue &v) {
    return v.isBool() ? v.toBool() : v.isDouble() ? v.toDouble() != 0 : false;
}

// The fallback stands in for a value that is missing or not a string. A string is returned
// unchecked, even when it is no id the caller offers.
QString value(const char *key, const QString &fallback) {
    QJsonValue v = D().value(key);
    return v.isString() ? v.toString() : fallback;
}

// Titles and ids are parallel lists: the title at an index is what the user sees, the id at the
// same index is what f receives.
template <typename F>
QComboBox *choice(const char *action, const QStringList &titles, const QStringList &ids,
                  const QString &current, F f) {
    QComboBox *c = settings_choice(titles, ids, current);
    c->setObjectName(action);
    // The value is asked of the finished box rather than copied from current, so it tells what the
    // box really has selected.
    c->setProperty("tarvel-value", settings_choice_id(c));
    // activated fires only when the user picks an entry, so selecting one from code does not write
    // the preference back. It also fires when the same entry is picked again, so f must bear being
    // called with an unchanged id. The box is the connection's context, which ends the connection
    // with it.
    QObject::connect(c, &QComboBox::activated, c, [c, f](int) { f(settings_choice_id(c)); });
    return c;
}

// Takes the choices as title and id pairs, as the device lists come, and hands them to the
// template above. An empty list gives a box without entries.
QComboBox *choice(const char *action, const ChoiceList &list, const QString &current,
                  std::function<void(const QString &)> f) {
    QStringList titles, ids;
    // The comma keeps both appends in the loop's single statement, so the two lists stay in step.
    for (const Choice &ch : list) titles << ch.title, ids << ch.id;
    return choice(action, titles, ids, current, f);
}

// Like choice, but for an on/off value, which the property holds as "1" or "0".
template <typename F> SwitchButton *toggle(const char *action, bool on, F f) {
    SwitchButton *s = settings_toggle(on);
    s->setObjectName(action);
    s->setProperty("tarvel-value", on ? "1" : "0");
    // clicked, unlike toggled, stays silent when code calls setChecked, so putting the switch back
    // from outside does not call f again.
    QObject::connect(s, &QAbstractButton::clicked, s, [f](bool checked) { f(checked); });
    return s;
}

// For plain actions. No "tarvel-value" is set here; callers whose buttons share one action name,
// such as the Remove buttons, add it to tell them apart.
template <typename F> QPushButton *button(const char *action, const QString &title, F f) {
    QPushButton *b = settings_button(title);
    b->setObjectName(action);
    QObject::connect(b, &QPushButton::clicked, b, [f] { f(); });
    return b;
}

// For cards whose inner parts nobody needs later. A page that must reach a line between rows
// creates the SettingsCard itself and asks it for lineAbove.
QWidget *card(const QList<QWidget *> &rows) {
    return new SettingsCard(rows);
}

} // namespace

// The numbers are those of the SettingsPage enum, so a page added or moved there has to be moved
// here too. 6 gives the permissions; 7 has no case of its own and reaches About by default, as
// would -1 or 8.
SettingsPages::Page SettingsPages::build(int page) {
    switch (page) {
    case 0:
        return general();
    case 1:
        return windows();
    case 2:
        return devices();
    case 3:
        return files();
    case 4:
        return menuBar();
    case 5:
        return warm();
    case 6:
        return permissions();
    default:
        return about();
    }
}

// The lambdas capture the copied pointer c rather than this, so the controls go on working after
// the SettingsPages object is gone, as long as the controller lives.
SettingsPages::Page SettingsPages::general() {
    SettingsActions *c = c_;
    Page p;
    p.cards << Card{
        card({settings_row(TL("Language"), TL("Tarvel's own windows and menus; after a restart"),
                           choice("language:", {TL("Follow the system"), "中文", "English"},
                                  {"system", "zh", "en"}, value(TarvelLanguage, "system"),
                                  [c](const QString &id) { c->setPref(TarvelLanguage, id); })),
              settings_row(TL("Android's language"),
                           TL("Follow the Mac: apps use the Mac's preferred language; after a restart"),
                           choice("androidLanguage:", {TL("Follow the Mac"), TL("Set in Android")},
                                  {"mac", "android"}, value(TarvelAndroidLanguage, "mac"),
                                  [c](const QString &id) { c->setPref(TarvelAndroidLanguage, id); }))}),
        QString()};

    // The models come from the profiles found in the bundle's devices folder, so this list can be
    // empty, unlike the fixed choices above.
    ChoiceList profiles = device_profiles(bundle_resources() + "/devices");
    QComboBox *models =
        choice("device:", profiles, device_chosen(), [c](const QString &id) { c->setDevice(id); });
    // An installation without profiles says so, rather than an empty pop-up.
    if (profiles.isEmpty()) {
        // The text is added after choice() has set "tarvel-value", so it never becomes the box's
        // value. Disabling the box keeps the user from picking it and sending setDevice an id that
        // names no profile.
        models->addItem(TL("None in this installation"));
        models->setEnabled(false);
    }
    QWidget *device =
        settings_row(TL("Device model"),
                     TL("The brand and model apps are told; a tablet gets apps' tablet layouts"), models);
    QWidget *restart_row = settings_row(TL("Takes effect after a restart of Android"),
                                        TL("Open Android windows close; the apps' data stays"),
                                        button("restart:", TL("Restart"), [c] { c->restart(); }));
    // Created directly instead of through card(), because the line above the restart row is needed
    // below.
    auto *device_card = new SettingsCard({device, restart_row});
    // The row and its line are handed out so that the controller can show them once another model
    // is picked, without building the page again. They are QPointers and turn null when the page
    // is deleted, so they need a check before each use.
    parts_->deviceRestartRow = restart_row;
    parts_->deviceRestartLine = device_card->lineAbove(restart_row);
    // Asked at build time too, so that a restart still due from an earlier change shows when the
    // page is opened again.
    bool show_restart = device_needs_restart();
    restart_row->setVisible(show_restart);
    // The line is hidden together with its row; otherwise a separator would be left under the
    // device row with nothing below it. lineAbove may give null, hence the test.
    if (parts_->deviceRestartLine) parts_->deviceRestartLine->setVisible(show_restart);
    p.cards << Card{device_card, QString()};

    // One reading serves both the login switch and the state of the switch that depends on it, so
    // the two cannot disagree.
    bool login = login_item_enabled();
    SwitchButton *hidden = toggle("loginHidden:", truth(D().stored(TarvelLoginHidden)),
                                  [c](bool on) { c->setPref(TarvelLoginHidden, on); });
    // Opening in the background means nothing without opening at login. The disabled switch still
    // shows its stored value, which is not cleared.
    hidden->setEnabled(login);
    p.cards << Card{
        card({settings_row(TL("Open Tarvel at login"),
                           TL("Android starts after you log in, so apps open at once"),
                           toggle("login:", login, [c](bool on) { c->setLogin(on); })),
              settings_row(TL("Open in the background"), TL("No launcher window at login"), hidden)}),
        QString()};
    p.cards << Card{
        card({settings_row(
            TL("Show the last session's apps at once"),
            TL("The icons before Android has started; an app opened meanwhile shows “Starting” and "
               "opens once Android is ready"),
            toggle("launcherCache:", truth(D().stored(TarvelLauncherCache)),
                   [c](bool on) { c->setPref(TarvelLauncherCache, on); }))}),
        QString()};
    // One pass fills both lists, so each shortcut's title keeps the index of its id.
    QStringList titles, ids;
    for (const HotKeyEntry &h : hotkeys()) titles << hotkey_title(h), ids << h.id;
    // The note under the card appears only if the last registration was refused. It is decided
    // while the page is built, so a later refusal or success shows only on a newly built page.
    p.cards << Card{
        card({settings_row(TL("Global shortcut"), TL("Opens the launcher from any app; again to put it away"),
                           choice("hotKey:", titles, ids, value(TarvelHotKey, "optcmd-a"),
                                  [c](const QString &id) { c->setHotKey(id); }))}),
        c && c->hotKeyFailed() ? TL("Another app already uses this shortcut; pick another.") : QString()};
    return p;
}

// The two choices go through the controller, while the reset button calls
// tarvel_reset_window_sizes directly and captures nothing.
SettingsPages::Page SettingsPages::windows() {
    SettingsActions *c = c_;
    Page p;
    p.cards << Card{
        card({settings_row(TL("Open apps in"),
                           TL("Each app can be switched in the menu bar's View menu; Tarvel remembers"),
                           choice("windowMode:", {TL("Desktop window"), TL("Phone window")},
                                  {"desktop", "phone"}, value(TarvelWindowModeDefault, "desktop"),
                                  [c](const QString &id) { c->setPref(TarvelWindowModeDefault, id); })),
              settings_row(
                  TL("Reset every app's window size"),
                  TL("Forgets the sizes you dragged and each app's own choice; back to the setting above"),
                  button("resetWindowSizes:", TL("Reset"), [] { tarvel_reset_window_sizes(QString()); }))}),
        QString()};
    // This default has its own controller call instead of setPref, since it takes effect at once.
    // The ids "solo" and "multi" have to be the words tarvel_window_kind_default returns, or the
    // box could not match its current value.
    p.cards << Card{
        card({settings_row(
            TL("App windows"),
            TL("Own window: apps take the screen as theirs, so videos can go full screen, the window turning "
               "landscape. Split screen: apps are told they share the screen (Android's own answer), and "
               "some then "
               "refuse full screen. Takes effect at once; one app can be set apart from the launcher's menu "
               "or the "
               "View menu"),
            choice("windowKindDefault:", {TL("Own window"), TL("Split screen")}, {"solo", "multi"},
                   tarvel_window_kind_default(), [c](const QString &id) { c->setWindowKindDefault(id); }))}),
        QString()};
    return p;
}

// Mouse and scrolling go through the controller; sound, microphone and camera go straight to
// HostDevices, whose lists are read anew each time the page is built.
SettingsPages::Page SettingsPages::devices() {
    SettingsActions *c = c_;
    HostDevices &d = devices_;
    Page p;
    // Both shortcuts go into one arg call, which fills %1 and %2 in a single pass, so a % in the
    // first text could not be taken for a placeholder. On macOS Qt's CTRL is the Command key and
    // META the Control key, so the first reads as Control-Command-M. The option "Mouse" has its
    // own Chinese literal, because the row's title already uses TL with the same English word.
    p.cards << Card{
        card({settings_row(
                  TL("Mouse"),
                  TL("Mouse: drags select text, the secondary button opens menus, hovering works. Touch: the "
                     "pointer is a finger, drags swipe, the secondary button is a long press. One app can be "
                     "set "
                     "apart from the launcher's menu or the View menu (%1 switches); hold %2 while "
                     "dragging "
                     "for the other one")
                      // The keys by this desktop's names, as its menus show them.
                      .arg(QKeySequence(Qt::CTRL | Qt::META | Qt::Key_M).toString(QKeySequence::NativeText),
                           QKeySequence(Qt::Key_Alt).toString(QKeySequence::NativeText)),
                  choice("mouseDefault:",
                         {tarvel_texts_chinese() ? QStringLiteral("键鼠") : QStringLiteral("Mouse"),
                          TL("Touch")},
                         {"mouse", "touch"}, tarvel_mouse_default_touch() ? "touch" : "mouse",
                         [c](const QString &id) { c->setMouseDefault(id); })),
              settings_row(
                  TL("Scrolling"),
                  TL("Wheel: Android's mouse wheel (the default), which may feel floaty in web-based apps. "
                     "Drag: two fingers on the trackpad and the mouse wheel drag like a finger, and the app "
                     "does its own fling after. One app can be set apart from the launcher's menu or the "
                     "Devices menu"),
                  choice("scrollDefault:", {TL("Wheel"), TL("Drag")}, {"wheel", "drag"},
                         tarvel_scroll_default(),
                         [c](const QString &id) { c->setPref(TarvelScrollDefault, id); }))}),
        QString()};
    // The bool given to audioChoices, audio_chosen and audioChoose picks the direction: false is
    // the output, true the microphone. The three calls of a row must agree, or a picked microphone
    // would be stored as the speaker. The lambdas capture d by reference, which means the
    // HostDevices object itself and not this function's local name.
    p.cards << Card{
        card({settings_row(
                  TL("Sound"),
                  TL("Which Mac device plays Android's sound; the system default is the output in Sound "
                     "settings"),
                  choice("sound:", d.audioChoices(false), audio_chosen(false),
                         [&d](const QString &id) { d.audioChoose(false, id); })),
              settings_row(TL("Microphone"),
                           TL("The microphone apps record and call with; off, they get silence and the Mac's "
                              "microphone stays closed"),
                           choice("mic:", d.audioChoices(true), audio_chosen(true),
                                  [&d](const QString &id) { d.audioChoose(true, id); })),
              settings_row(
                  TL("Camera"),
                  TL("The camera apps take pictures, scan and call with; off, black. All three switch at "
                     "once, also from the Devices menu"),
                  choice("camera:", d.cameraChoices(), camera_chosen(),
                         [&d](const QString &id) { d.cameraChoose(id); }))}),
        QString()};
    return p;
}

// Needs a controller already while building, as it asks for the Android folder right away and not
// only inside a lambda.
SettingsPages::Page SettingsPages::files() {
    SettingsActions *c = c_;
    Page p;
    QPushButton *open = button("androidFiles:", TL("Open in Finder"), [c] { c->openAndroidFiles(); });
    // An empty path means there is no Android folder yet, so there is nothing to open. This is
    // checked once, when the page is built.
    open->setEnabled(!c->androidFiles().isEmpty());
    p.cards << Card{
        card({settings_row(TL("Android folder"),
                           TL("What apps download and save, and photos (Android's /sdcard); also from "
                              "the Tarvel menu"),
                           open)}),
        QString()};
    // The first row explains sharing and carries the Add button; one row for each shared folder
    // follows it in the same card.
    QList<QWidget *> rows;
    rows << settings_row(
        TL("Mac folders shared with Android"),
        TL("They show in the Mac folder of Android's internal storage (Mac/Downloads, say), where "
           "apps can read and write them; galleries leave them out. Changes apply after a restart "
           "of Tarvel"),
        button("addSharedFolder:", TL("Add…"), [c] { c->addSharedFolder(); }));
    // The names are worked out from the whole list at once and matched to the folders by index, so
    // both must come from the same reading.
    QStringList folders = tarvel_shared_folders(), names = tarvel_shared_names(folders);
    for (int i = 0; i < folders.size(); i++) {
        QString shown = tilde_path(folders[i]);
        // A folder that no longer exists keeps its row, marked as not found, so that the user can
        // still remove it from the list.
        QString sub = QFileInfo::exists(folders[i]) ? shown : TL("%1 (not found)").arg(shown);
        // The button remembers the folder's position, not its path, so the page has to be built
        // again after each change to the list. With A, B and C shared, C's button carries 2; once
        // A is removed C stands at 1, and the old button would name the wrong position.
        QPushButton *remove =
            button("removeSharedFolder:", TL("Remove"), [c, i] { c->removeSharedFolder(i); });
        // All Remove buttons share one action name, so the full path, not the shortened one on
        // show, tells them apart.
        remove->setProperty("tarvel-value", folders[i]);
        rows << settings_row("Mac/" + names[i], sub, remove);
    }
    // Without folders the card would end after the Add row; this row has no control, hence the
    // null.
    if (folders.isEmpty()) rows << settings_row(TL("No folder shared"), QString(), nullptr);
    p.cards << Card{card(rows), QString()};
    // The box works with the ids "rich" and "plain", but the preference is a bool: truth() turns
    // it into an id for display, and the comparison with "rich" turns the id back for storing.
    p.cards << Card{
        card({settings_row(
            TL("Clipboard"),
            TL("Copying between the Mac and Android: with formatting carries rich text (HTML), plain "
               "text the text alone. One app can also be set to plain text from the launcher's menu or "
               "the Edit menu"),
            choice("clipRich:", {TL("With formatting"), TL("Plain text")}, {"rich", "plain"},
                   truth(D().value(TarvelClipRich)) ? "rich" : "plain",
                   [c](const QString &id) { c->setPref(TarvelClipRich, id == "rich"); }))}),
        QString()};
    // Here the id itself is stored, as a string, while the current choice comes from
    // tarvel_links_on_mac as a bool. A new third choice would therefore need more than another
    // entry in these lists.
    p.cards << Card{
        card({settings_row(
            TL("Open web links"),
            TL("Web links Android apps open: Mac browser hands them to the Mac's default browser; In "
               "Android shows them in a plain web window. Pages an app shows inside itself (articles in "
               "WeChat, Douyin) stay there"),
            choice("links:", {TL("Mac browser"), TL("In Android")}, {"mac", "android"},
                   tarvel_links_on_mac() ? "mac" : "android",
                   [c](const QString &id) { c->setPref(TarvelLinks, id); }))}),
        QString()};
    return p;
}

// The Dock switch depends on the menu bar switch, so it is created first, outside the card, to be
// enabled or disabled before it goes into its row.
SettingsPages::Page SettingsPages::menuBar() {
    SettingsActions *c = c_;
    Page p;
    bool item = truth(D().value(TarvelStatusItem));
    SwitchButton *dock =
        toggle("hideDock:", truth(D().value(TarvelHideDock)), [c](bool on) { c->setHideDock(on); });
    // With the Dock icon hidden, the menu bar icon is all that stays, so hiding is offered only
    // while that icon is shown.
    dock->setEnabled(item);
    p.cards << Card{
        card({settings_row(TL("Show Tarvel in the menu bar"), TL("Open the launcher, see the warm-up, quit"),
                           toggle("statusItem:", item, [c](bool on) { c->setStatusItem(on); })),
              settings_row(TL("Hide from the Dock when every window is closed"),
                           TL("Only the menu bar icon stays"), dock)}),
        QString()};
    // Without a stored choice the box shows "pause". The fallback only affects what is shown;
    // nothing is stored until the user picks an entry.
    p.cards << Card{
        card({settings_row(
            TL("When every window is closed"),
            TL("Running: apps open at once. Paused: no CPU, it goes on when a window opens"),
            choice("whenClosed:", {TL("Keep running"), TL("Pause Android after 30 s"), TL("Quit Tarvel")},
                   {"keep", "pause", "quit"}, value(TarvelWhenClosed, "pause"),
                   [c](const QString &id) { c->setPref(TarvelWhenClosed, id); }))}),
        TL("Pausing and keeping running apply after a restart of Tarvel.")};
    return p;
}

// Title and detail start empty and the bar has no value yet: whoever holds PageParts fills them in
// after the page is built and keeps them current.
SettingsPages::Page SettingsPages::warm() {
    SettingsActions *c = c_;
    Page p;
    auto *progress = new QWidget;
    auto *g = new QGridLayout(progress);
    g->setContentsMargins(14, 12, 14, 12);
    g->setHorizontalSpacing(12);
    // With no spacing of its own, the grid gets its vertical gaps from the empty rows 1 and 3, 12
    // and 8 pixels high, so the two gaps can differ. Title and button share row 0; bar and detail
    // span both columns in rows 2 and 4.
    g->setVerticalSpacing(0);
    QLabel *title = settings_label(QString(), 13, false, true);
    QPushButton *pause = button("warmToggle:", TL("Pause"), [c] { c->warmToggle(); });
    auto *bar = new QProgressBar;
    // The scale is in thousandths, for a smoother bar than whole percents give: 42.5 % done is the
    // value 425.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    QLabel *detail = settings_label(QString(), 11, true);
    g->addWidget(title, 0, 0, Qt::AlignVCenter);
    g->addWidget(pause, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    g->setRowMinimumHeight(1, 12);
    g->addWidget(bar, 2, 0, 1, 2);
    g->setRowMinimumHeight(3, 8);
    g->addWidget(detail, 4, 0, 1, 2);
    // The title's column takes all spare width, which keeps the button at the right edge however
    // short the title is.
    g->setColumnStretch(0, 1);
    QPushButton *restart = button("restart:", TL("Restart Tarvel"), [c] { c->restart(); });
    // Qt presses a default button on Return only inside a QDialog, and the settings window is a
    // plain QWidget. The shortcut on the next line makes the key work; it covers Return, not the
    // Enter key of a number pad.
    restart->setDefault(true);
    restart->setShortcut(QKeySequence(Qt::Key_Return));
    QWidget *restart_row = settings_row(TL("Restart to free memory"),
                                        TL("Apps opened from now on use the warm-up already; Android's "
                                           "long-running system processes do after a "
                                           "restart, about 800 MB less memory. Open Android windows close."),
                                        restart);
    // The restart row is left visible here, unlike the one on the General page. The controller
    // gets the row, its button and the line above it, so that it can show or hide them together.
    auto *first = new SettingsCard({progress, restart_row});
    parts_->warmTitle = title;
    parts_->warmDetail = detail;
    parts_->warmBar = bar;
    parts_->warmButton = pause;
    parts_->restartButton = restart;
    parts_->restartRow = restart_row;
    parts_->restartLine = first->lineAbove(restart_row);
    p.cards << Card{first, QString()};
    // Independent of the progress above: the switch only stores the preference, and the restart
    // itself happens elsewhere.
    p.cards << Card{
        card({settings_row(
            TL("Restart by itself when idle"),
            TL("Once warmed up, when every window has been closed for a minute, Tarvel restarts in "
               "the background without showing a window"),
            toggle("autoRestart:", truth(D().value(TarvelAutoRestart)),
                   [c](bool on) { c->setPref(TarvelAutoRestart, on); }))}),
        TL("Warming up lets macOS check Android's system code ahead of time (each file is checked once, one "
           "at a "
           "time). Tarvel works as usual meanwhile; paused, it goes on next time.")};
    return p;
}

// Two passes over the kinds: the first reads each state once and collects those not asked yet, the
// second builds a row for each kind from the remembered states. The summary and the rows thus
// agree even if a permission changes in between.
SettingsPages::Page SettingsPages::permissions() {
    SettingsActions *c = c_;
    Permissions &perms = devices_.permissions();
    Page p;
    QStringList unasked;
    QList<int> states;
    for (const PermKind &k : perm_kinds()) {
        // 0 means not asked yet and 1 allowed; any other number is treated as refused. With the
        // states 1, 0 and 2, unasked holds just the second id, and the summary counts 1.
        int s = perms.state(k.id);
        states << s;
        if (s == 0) unasked << k.id;
    }
    QString sub = unasked.isEmpty() ? TL("All asked")
                                    : TL("%1 not asked yet: macOS asks for each in turn").arg(unasked.size());
    // The lambda holds its own copy of the ids, since the local list is gone by the time the
    // button is clicked. The copy is not updated, so the page must be built again to drop kinds
    // answered since.
    QPushButton *all = button("permAll:", TL("Ask for All…"), [&perms, unasked] { perms.chain(unasked); });
    all->setEnabled(!unasked.isEmpty());
    p.cards << Card{card({settings_row(TL("Allow ahead"), sub, all)}), QString()};
    QList<QWidget *> rows;
    // Indexes states by position, which relies on perm_kinds() giving the same kinds in the same
    // order as in the first pass.
    for (int i = 0; i < perm_kinds().size(); i++) {
        const PermKind &k = perm_kinds()[i];
        // A copy for the lambdas below, which run long after this turn of the loop has ended.
        QString kind = k.id;
        QWidget *control;
        QString explanation = TL(k.explanation);
        // An allowed kind needs no action, so its control is a label. Weight and colour are set on
        // this label's own font and palette, which leaves the other labels alone.
        if (states[i] == 1) {
            QLabel *ok = settings_label(TL("✓ Allowed"), 12, false);
            QFont f = ok->font();
            f.setWeight(QFont::Medium);
            ok->setFont(f);
            ok->setWordWrap(false);
            QPalette pal = ok->palette();
            pal.setColor(QPalette::WindowText, settings_color(SettingsColor::Green));
            ok->setPalette(pal);
            control = ok;
        } else if (states[i] == 0) {
            control = button("permAllow:", TL("Allow…"), [&perms, kind] { perms.request(kind); });
        } else {
            // macOS shows its prompt only while a permission is undecided. After a refusal asking
            // again would show nothing, so the button leads to System Settings instead.
            control =
                button("permSettings:", TL("Open System Settings…"), [c, kind] { c->permSettings(kind); });
            // The added text begins with a full stop, so the explanations in the table must not
            // end with one.
            explanation += TL(". Refused: turn Tarvel on in System Settings");
        }
        // Set on whichever control was made, the label included, so each row can be told by its
        // kind.
        control->setProperty("tarvel-value", kind);
        rows << settings_row(TL(k.title), explanation, control);
    }
    p.cards << Card{card(rows),
                    TL("Tarvel hands the Mac's camera, microphone and location to an Android app only "
                       "while it uses them. Allowed here, nothing asks in the middle of a call.")};
    return p;
}

// The only page that fills head: icon, name with version, and tagline stand above the cards.
SettingsPages::Page SettingsPages::about() {
    SettingsActions *c = c_;
    Page p;
    auto *icon = new QLabel;
    icon->setFixedSize(64, 64);
    icon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The icon is drawn in real pixels and then told its ratio, so it stays sharp and still
    // measures 64 points. At a ratio of 2 the image is 128 pixels wide; without
    // setDevicePixelRatio the label would show only part of it.
    double scale = icon->devicePixelRatioF();
    QPixmap px = QPixmap::fromImage(tarvel_icon_image((int)(64 * scale)));
    px.setDevicePixelRatio(scale);
    icon->setPixmap(px);
    p.head << Head{icon, -1};
    QFile version(bundle_resources() + "/version");
    // A version file that cannot be opened gives an empty version, and the page then shows the
    // name alone. trimmed() drops the line break such a file may end with.
    QString v =
        version.open(QIODevice::ReadOnly) ? QString::fromUtf8(version.readAll()).trimmed() : QString();
    p.head << Head{settings_label(QString("Tarvel %1").arg(v), 13, false, true), -1};
    p.head << Head{settings_label(TL("Android apps, native on your Mac"), 11, true), 18};
    // A data folder counts only as a non-empty string. Otherwise the row says there is none yet
    // and the button that would show it stays disabled.
    QJsonValue data_dir = D().stored(DataDir);
    bool has_dir = data_dir.isString() && !data_dir.toString().isEmpty();
    // The launcher's menu has another Chinese twin for the same English.
    QPushButton *show = button(
        "reveal:", tarvel_texts_chinese() ? QStringLiteral("在访达中显示") : QStringLiteral("Show in Finder"),
        [c] { c->reveal(); });
    show->setEnabled(has_dir);
    p.cards << Card{
        card({settings_row(TL("Android system and data"),
                           has_dir ? data_dir.toString() + "/TarvelData" : TL("(none yet)"), show)}),
        QString()};
    QPushButton *uninstall = button("uninstall:", TL("Uninstall Tarvel…"), [c] { c->uninstall(); });
    // The red goes into a copy of this button's palette, so the other buttons keep their colour.
    QPalette pal = uninstall->palette();
    pal.setColor(QPalette::ButtonText, QColor(255, 59, 48));
    uninstall->setPalette(pal);
    p.cards << Card{
        card({settings_row(TL("Uninstall"), TL("Removes Tarvel and its Android system; the data can stay"),
                           uninstall)}),
        QString()};
    return p;
}
