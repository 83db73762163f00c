// The launcher window's menus: the context menu of a tile, the "more" menu
// behind the ellipsis, the actions behind their entries, and the uninstall
// dialog of the whole product.
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/log.h"
#include "display/guest/PlainText.h"
#include "display/launcher/LauncherUI.h"
#include "display/launcher/LauncherUIDelegate.h"
#include "display/launcher/TLRoundButton.h"
#include "display/launcher/TLTile.h"
#include "display/launcher/TLWindow.h"
#include "display/look/MenuText.h"
#include "display/look/palette.h"
#include "display/look/symbols.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QUrl>
#include <QXmlStreamReader>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QIcon menu_symbol(const QString &name) {
    return symbol_icon(name, 16, sys_color(SysColor::Label));
}

// Menus take the launcher's appearance: dark ones in the dark.
QMenu *styled(QMenu *m) {
    // Light menus keep the palette they came with.
    if (!look_dark()) return m;
    QPalette p = m->palette();
    p.setColor(QPalette::Window, QColor(44, 44, 48));
    p.setColor(QPalette::Base, QColor(44, 44, 48));
    p.setColor(QPalette::WindowText, sys_color(SysColor::Label, true));
    p.setColor(QPalette::Text, sys_color(SysColor::Label, true));
    p.setColor(QPalette::ButtonText, sys_color(SysColor::Label, true));
    p.setColor(QPalette::Highlight, sys_color(SysColor::Accent, true));
    p.setColor(QPalette::HighlightedText, Qt::white);
    // The calls above set a role for every colour group, the disabled one included, so the
    // disabled colours have to come after them.
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, r, sys_color(SysColor::TertiaryLabel, true));
    // Some styles draw disabled text a second time, offset, in the Light colour; a transparent one
    // makes that copy invisible on the dark menu.
    p.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    m->setPalette(p);
    return m;
}

QAction *entry(QMenu *m, const QString &text, const QString &symbol) {
    QAction *a = m->addAction(text);
    if (!symbol.isEmpty()) a->setIcon(menu_symbol(symbol));
    return a;
}

// A 16 by 16 picture of a filled circle inset 4 points.
QIcon dot_image(const QColor &c) {
    QIcon icon;
    // One picture for each scale, 16 and 32 pixels wide, so the circle stays crisp on dense
    // screens.
    for (double dpr : {1.0, 2.0}) {
        QPixmap pm(QSize(16, 16) * dpr);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QRectF(4, 4, 8, 8));
        p.end();
        icon.addPixmap(pm);
        // The same picture serves the disabled state, for which Qt would otherwise make a greyed
        // one and lose the status colour.
        icon.addPixmap(pm, QIcon::Disabled);
    }
    return icon;
}

// The Info.plist value of an app shell's key.
QString shell_package(const QString &bundle) {
    QFile plist(bundle + "/Contents/Info.plist");
    if (!plist.open(QIODevice::ReadOnly)) return QString();
    QXmlStreamReader xml(&plist);
    // A property list puts each key just before its value, so this remembers whether the last key
    // read was the wanted one. After <key>TarvelPackage</key>, the next element's text is
    // returned.
    bool wanted = false;
    // atEnd is also true after a parse error, so a malformed file ends the loop and gives an empty
    // string, as a missing key does.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("key"))
            wanted = xml.readElementText() == "TarvelPackage";
        else if (wanted)
            return xml.readElementText();
    }
    return QString();
}

// Shows a file selected in the file manager, else opens its folder.
void reveal(const QString &path) {
    QDBusMessage m =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    m << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Blocks the caller for at most 2 seconds while the file manager answers.
    QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 2000);
    // An error reply covers both a missing file manager service and a timeout; then the folder is
    // opened without the file being selected.
    if (r.type() != QDBusMessage::ErrorMessage) return;
    QProcess::startDetached("xdg-open", {QFileInfo(path).path()});
}

QString uninstaller_path() {
    // The link is resolved to the real executable, and the script is looked up relative to that: a
    // program in /opt/x/bin looks in /opt/x/Resources. The working directory plays no part.
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    QString script = QDir::cleanPath(QFileInfo(exe).path() + "/../Resources/tarvel-uninstall.sh");
    // An empty path means uninstalling is not possible here, and uninstallTarvel then returns
    // without asking anything.
    if (!QFileInfo(script).isFile()) return QString();
    if (access("/bin/sh", X_OK) != 0) return QString();
    return script;
}

} // namespace

// Builds a submenu of exclusive choices. The position in items is the tag that is ticked and
// handed to chosen; tag 0 is the default, set apart by a separator. The ticks are set while
// building and not updated afterwards, so a changed setting shows in the next menu built.
QMenu *LauncherUI::choiceMenu(QMenu *parent, const QString &title, const QString &symbol,
                              const QStringList &items, int checked, std::function<void(int)> chosen) {
    QMenu *sub = styled(parent->addMenu(menu_symbol(symbol), title));
    for (int tag = 0; tag < items.size(); tag++) {
        if (tag == 1) sub->addSeparator();
        QAction *a = sub->addAction(items[tag]);
        a->setCheckable(true);
        a->setChecked(tag == checked);
        // chosen is copied into the connection, because the action can be triggered long after
        // this call has returned.
        connect(a, &QAction::triggered, this, [chosen, tag] { chosen(tag); });
    }
    return sub;
}

// Builds the tile's menu afresh from the current settings and running state. It is parented to the
// window and returned without being shown; the handlers capture package and name by value, since
// they run after this method has ended.
QMenu *LauncherUI::menuFor(const QString &pkg) {
    if (log_verbose()) dlog("launcher: the menu of %s\n", pkg.toUtf8().constData());
    TLTile *tile = tileOf(pkg);
    // A package without a tile is shown under its package name.
    QString name = tile ? tile->name() : pkg;
    auto *menu = styled(new QMenu(menu_title(name), win_));
    // Decides the wording and the symbol alone: both entries go through tileClicked, which takes
    // care of starting the app or bringing it forward.
    bool running = delegate_->launcherIsRunning(pkg);
    connect(running ? entry(menu, TL("Show Window"), "macwindow")
                    : entry(menu, TL("Open"), "arrow.up.forward.app"),
            &QAction::triggered, this, [this, pkg] { tileClicked(pkg); });
    if (recentPkgs().contains(pkg))
        connect(entry(menu, TL("Remove from Recent"), "clock.badge.xmark"), &QAction::triggered, this,
                [this, pkg] {
                    // The stored list is rebuilt without this package, keeping the order of the
                    // rest, and the grid is laid out again to show it.
                    QJsonArray kept;
                    for (const QJsonValue &v : D().value(PrefKey::TarvelRecentApps).toArray())
                        if (v.toString() != pkg) kept.append(v);
                    D().set(PrefKey::TarvelRecentApps, kept);
                    layoutGrid();
                });
    // The shells side answers for Launchpad; without it there are no entries.
    if (!headless_ && asks_.in_launchpad && asks_.set_launchpad) {
        // Shared by the add and remove entries. The toast is of kind 1, so it reports success
        // straight after the request and goes away by itself.
        auto launchpad = [this, pkg, name](bool add) {
            asks_.set_launchpad(pkg, add);
            showStatus((add ? TL("“%1” added to Launchpad") : TL("“%1” removed from Launchpad")).arg(name),
                       1);
        };
        if (asks_.in_launchpad(pkg)) {
            connect(entry(menu, TL("Remove from Launchpad"), "minus.square"), &QAction::triggered, this,
                    [launchpad] { launchpad(false); });
            connect(entry(menu, TL("Show in Finder"), "folder"), &QAction::triggered, this, [this, pkg] {
                QString dir = asks_.shells_dir ? asks_.shells_dir() : QString();
                if (dir.isEmpty()) return;
                // The shell is found by the package named inside it, not by its folder name, so
                // every folder is read until one matches. Without a match nothing happens.
                for (const QFileInfo &f : QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
                    if (shell_package(f.filePath()) == pkg) {
                        reveal(f.filePath());
                        return;
                    }
            });
        } else {
            connect(entry(menu, TL("Add to Launchpad"), "plus.app"), &QAction::triggered, this,
                    [launchpad] { launchpad(true); });
        }
    }
    menu->addSeparator();
    connect(entry(menu, TL("Copy Package Name"), "doc.on.doc"), &QAction::triggered, this, [this, pkg] {
        QClipboard *c = QGuiApplication::clipboard();
        c->clear();
        c->setText(pkg);
        showStatus(TL("Copied %1").arg(pkg), 1);
    });
    // Asked without a package this is the general setting. When it is off, both choices below are
    // greyed out, but the tick still shows what applies to this app.
    bool rich_on = tarvel_clip_rich(QString());
    QMenu *clip = styled(menu->addMenu(menu_symbol("textformat"), TL("Clipboard")));
    int rich = tarvel_clip_rich(pkg) ? 1 : 0;
    // The formatted choice is listed first although its tag is 1; the tag, not the position, is
    // compared and stored.
    for (int tag : {1, 0}) {
        QAction *a = clip->addAction(tag == 1 ? TL("With Formatting") : TL("Plain Text"));
        a->setCheckable(true);
        a->setChecked(tag == rich);
        a->setEnabled(rich_on);
        connect(a, &QAction::triggered, this, [pkg, tag] { tarvel_set_clip_rich_app(pkg, tag == 1); });
    }
    // "Mouse" is "鼠标" as the menu and "键鼠" as the item: one English text, two twins.
    QString mouse_item = tarvel_texts_chinese() ? QStringLiteral("键鼠") : QStringLiteral("Mouse");
    // An app without a mode of its own matches neither "mouse" nor "touch" and gets tag 0, whose
    // text names the current general default.
    QString mm = tarvel_mouse_mode_app(pkg);
    choiceMenu(menu, TL("Mouse"), "cursorarrow",
               {tarvel_mouse_default_touch() ? TL("Default (Touch)") : TL("Default (Mouse)"), mouse_item,
                TL("Touch")},
               mm == "mouse"   ? 1
               : mm == "touch" ? 2
                               : 0,
               [pkg](int tag) {
                   // Tag 0 stores a null string instead of copying today's default, so the app
                   // falls back to tag 0 when the menu is next built.
                   tarvel_set_mouse_mode_app(pkg, tag == 1 ? "mouse" : tag == 2 ? "touch" : QString());
               });
    // The same scheme as for the mouse, with tag 1 for "drag" and tag 2 for "wheel". The item
    // order and the two mappings have to change together.
    QString sm = tarvel_scroll_mode_app(pkg);
    choiceMenu(menu, TL("Scrolling"), "arrow.up.and.down",
               {tarvel_scroll_default() == "wheel" ? TL("Default (Wheel)") : TL("Default (Drag)"), TL("Drag"),
                TL("Wheel")},
               sm == "drag"    ? 1
               : sm == "wheel" ? 2
                               : 0,
               [pkg](int tag) {
                   tarvel_set_scroll_mode_app(pkg, tag == 1 ? "drag" : tag == 2 ? "wheel" : QString());
               });
    QString wk = tarvel_window_kind_app(pkg);
    choiceMenu(
        menu, TL("Window Kind"), "macwindow",
        {tarvel_window_kind_default() == "multi" ? TL("Default (Split Screen)") : TL("Default (Own Window)"),
         TL("Own Window"), TL("Split Screen")},
        wk == "solo"    ? 1
        : wk == "multi" ? 2
                        : 0,
        [pkg](int tag) {
            // Stores what the ticks above read back: "solo" for tag 1, "multi" for tag 2, and no
            // value of its own for the default.
            tarvel_set_window_kind_app(pkg, tag == 1 ? "solo" : tag == 2 ? "multi" : QString());
        });
    connect(entry(menu, TL("Reset Window Size"), "arrow.uturn.backward"), &QAction::triggered, this,
            [pkg] { tarvel_reset_window_sizes(pkg); });
    menu->addSeparator();
    connect(entry(menu, TL("Force Stop"), "stop.circle"), &QAction::triggered, this, [this, pkg, name] {
        // The exact text is kept, as the callback uses it to recognise its own toast.
        QString busy = TL("Force-stopping “%1”…").arg(name);
        showStatus(busy, 0);
        QPointer<LauncherUI> self = this;
        // The answer may come after the window has gone or after another status has been shown.
        // The guarded pointer and the text comparison let the success message appear only in place
        // of the busy one.
        delegate_->launcherForceStop(pkg, [self, busy, name] {
            if (self && self->toastShown() && self->toastText() == busy)
                self->showStatus(TL("“%1” force-stopped").arg(name), 1);
        });
    });
    connect(entry(menu, TL("Clear Cache"), "sparkles"), &QAction::triggered, this, [this, pkg, name] {
        delegate_->launcherClear(pkg, false);
        // A toast of kind 0 has no timeout, so the spinner turns until another status replaces it.
        showStatus(TL("Clearing the cache of “%1”…").arg(name), 0);
    });
    connect(
        entry(menu, TL("Clear Data…"), "arrow.counterclockwise"), &QAction::triggered, this,
        [this, pkg, name] {
            // Deleting data needs a confirmation, unlike clearing the cache; the request goes out
            // from the sheet's callback, not from the menu entry.
            confirmSheet(
                pkg, TL("Clear the data of “%1”?").arg(name),
                TL("The app goes back to as it was installed: sign-ins, settings and downloads are deleted; "
                   "the app stays. It is closed if running."),
                TL("Clear Data"), [this, pkg, name] {
                    delegate_->launcherClear(pkg, true);
                    showStatus(TL("Clearing the data of “%1”…").arg(name), 0);
                });
        });
    menu->addSeparator();
    connect(entry(menu, TL("Uninstall “%1”…").arg(menu_title(name)), "trash"), &QAction::triggered, this,
            [this, pkg, name] {
                // The menu entry passes the name through menu_title, while the sheet gets the name
                // as it is and is set up by plain_sheet.
                confirmSheet(pkg, TL("Uninstall “%1”?").arg(name),
                             TL("The app and its data will be deleted."), TL("Uninstall"), [this, pkg, name] {
                                 delegate_->launcherUninstall(pkg);
                                 showStatus(TL("Uninstalling “%1”…").arg(name), 0);
                             });
            });
    return menu;
}

// Asks without blocking: the method returns while the sheet is still open, and accepted runs
// later, if the named button is clicked. Cancelling or closing the sheet runs nothing.
void LauncherUI::confirmSheet(const QString &pkg, const QString &message, const QString &info,
                              const QString &button, std::function<void()> accepted) {
    // On the heap and freed on close, because it outlives this call.
    auto *box = new QMessageBox(win_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle("Tarvel");
    box->setText(message);
    box->setInformativeText(info);
    plain_sheet(box);
    // The app's own picture stands in for the usual icon; a package without a tile simply gets
    // none.
    if (TLTile *t = tileOf(pkg)) box->setIconPixmap(t->picture());
    QPushButton *go = box->addButton(button, QMessageBox::DestructiveRole);
    box->addButton(TL("Cancel"), QMessageBox::RejectRole);
    // Return confirms, so the destructive button is the default one here.
    box->setDefaultButton(go);
    connect(box, &QMessageBox::buttonClicked, this, [box, go, accepted](QAbstractButton *b) {
        // The click signal comes for either button, so the one clicked is compared with the
        // confirming one before anything is done.
        if (b == (QAbstractButton *)go) accepted();
        box->close();
    });
    box->open();
}

void LauncherUI::moreMenu(QWidget *button) {
    auto *menu = styled(new QMenu(win_));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setSeparatorsCollapsible(false);
    // Qt menus do not show the tooltips of their actions unless told to.
    menu->setToolTipsVisible(true);
    // A disabled entry serves as the heading of the status line below it.
    QAction *section = menu->addAction("Android");
    section->setEnabled(false);
    int n = delegate_->launcherWindowCount();
    QString state;
    QColor dot;
    // Until the first app list is there, or while a start is under way, the state reads as
    // starting, whatever the window count.
    if (!haveApps_ || starting_) {
        state = TL("Starting…");
        dot = sys_color(SysColor::Orange);
    } else {
        // Three windows read "Ready · 3 windows"; with none, the count is left out.
        state = n > 0 ? TL("Ready · %1 windows").arg(n) : TL("Ready");
        dot = sys_color(SysColor::Green);
    }
    QAction *line = menu->addAction(dot_image(dot), state);
    line->setObjectName("state");
    menu->addSeparator();
    QAction *install = entry(menu, TL("Install APK…"), "square.and.arrow.down");
    install->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(install, &QAction::triggered, this, [this] { installPanel(); });
    // The newer symbol is used when the symbol set has it, else the older one, so the entry is not
    // left without an icon.
    QAction *clear = entry(menu, TL("Clear Recent"),
                           symbol_known("clock.arrow.trianglehead.counterclockwise.rotate.90")
                               ? "clock.arrow.trianglehead.counterclockwise.rotate.90"
                               : "clock.arrow.circlepath");
    clear->setEnabled(!recentPkgs().isEmpty());
    connect(clear, &QAction::triggered, this, [this] {
        // Removes the whole setting, where the tile menu's entry rewrites the list without one
        // app. The grid does not follow the setting by itself, hence the layout call.
        D().remove(PrefKey::TarvelRecentApps);
        layoutGrid();
    });
    menu->addSeparator();
    QAction *hideIt = entry(menu, TL("Hide Launcher"), "eye.slash");
    hideIt->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(hideIt, &QAction::triggered, this, [this] { hide(); });
    QAction *settings = entry(menu, TL("Settings…"), "gearshape");
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, [this] {
        // The settings callback is optional; without it the entry does nothing.
        if (asks_.settings) asks_.settings();
    });
    connect(entry(menu, TL("Restart Tarvel"), "arrow.clockwise"), &QAction::triggered, this,
            [] { tarvel_restart(); });
    // The connection is queued, so the exit runs from the event loop once the menu has finished
    // handling the click.
    QAction *quit = entry(menu, TL("Quit Tarvel"), "power");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Ends the run loop without asking the windows (a task window asks Android).
    connect(
        quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    // The style and fonts have to be applied before the size is asked for, or the menu would be
    // placed by a wrong width.
    menu->ensurePolished();
    QSize size = menu->sizeHint();
    // Lines up the menu's right edge 6 points past the button's. A button 28 wide and a menu 220
    // wide give x = 28 - 220 + 6 = -186, and -186 + 220 = 34.
    QPoint at = button->mapToGlobal(QPoint(button->width() - size.width() + 6, button->height() + 6));
    // popup returns at once, which is why the menu is on the heap and deletes itself on closing.
    menu->popup(at);
}

void LauncherUI::uninstallTarvel() {
    QString script = uninstaller_path();
    if (script.isEmpty()) return;
    QString data;
    QString dataDir = D().value(PrefKey::DataDir).toString();
    if (!dataDir.isEmpty()) data = QDir(dataDir).filePath("TarvelData");
    // The question about the Android data is asked only if a data folder is configured and exists,
    // so the script is not told to delete something that is not there.
    bool hasData = !data.isEmpty() && QFileInfo(data).exists();
    QMessageBox box(QMessageBox::Warning, "Tarvel", TL("Uninstall Tarvel?"), QMessageBox::NoButton, win_);
    box.setInformativeText(
        TL("This removes Tarvel from Applications, its Android system files, its settings and its "
           "permissions (microphone, camera, location). An administrator password is needed once."));
    QCheckBox *also = nullptr;
    if (hasData) {
        also = new QCheckBox(
            TL("Also delete the Android data (%1: installed apps, signed-in accounts)").arg(data));
        // Ticked from the start: unless the user clears it, the data goes as well.
        also->setChecked(true);
        box.setCheckBox(also);
    }
    QPushButton *go = box.addButton(TL("Uninstall"), QMessageBox::DestructiveRole);
    box.addButton(TL("Cancel"), QMessageBox::RejectRole);
    // The first button takes Return, as an alert's does.
    box.setDefaultButton(go);
    // Blocks until the dialog is answered, so the box can live on the stack and the check box,
    // which it owns, can still be read below.
    box.exec();
    // Escape and closing the window count as cancelling, as neither is a click on the uninstall
    // button.
    if (box.clickedButton() != (QAbstractButton *)go) return;
    // Perl starts a new session and then replaces itself with the shell. The script is thus cut
    // loose from this program's session and outlives its exit, and the pid reported below stays
    // that of the script.
    QStringList args = {"-e", "use POSIX; POSIX::setsid(); exec @ARGV", "/bin/sh", script, "--gui"};
    if (also && also->isChecked()) args << "--delete-data";
    qint64 pid = 0;
    QProcess perl;
    perl.setProgram("/usr/bin/perl");
    perl.setArguments(args);
    if (perl.startDetached(&pid)) {
        dlog("launcher: the uninstaller runs (pid %lld)\n", (long long)pid);
        // The program leaves as soon as the script is started, since the script removes the files
        // it runs from. If the start fails, it stays open and shows the reason.
        QCoreApplication::exit(0);
        return;
    }
    QMessageBox fail(QMessageBox::Warning, "Tarvel", TL("Could not start the uninstaller"), QMessageBox::Ok,
                     win_);
    fail.setInformativeText(perl.errorString());
    fail.exec();
}
