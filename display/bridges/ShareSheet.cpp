/*
 * Shows a menu over one of the app's windows for a list of shared items, then saves them or puts
 * them on the clipboard. present stores the list in items_ and opens the menu; the handler of the
 * chosen action works from items_ and finishes with done, which empties it. saveAs finishes later
 * than the others, because its dialog stays open after the handler returns, so it keeps its own
 * copy of the items and the share_ count. Files that were written go through saved, which logs
 * them and then notifies the user or reveals them.
 */
#include "display/bridges/ShareSheet.h"

#include "common/prefs/prefs.h"
#include "display/app/log.h"
#include "display/bridges/Notifier.h"
#include "display/bridges/XWindowList.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QStandardPaths>
#include <QStyle>

#include <cstdlib>

namespace {

// The app's own folder for copied files, made once a run: a path inside the
// guest root would be read at paste time, after the guest may have put a
// link in its place.
QString copies_folder() {
    static QString folder;
    if (folder.isEmpty()) {
        QByteArray t = QFile::encodeName(QDir::tempPath() + "/tarvel-copies-XXXXXX");
        // mkdtemp replaces the X characters inside t, so t holds the real path afterwards. On
        // failure folder stays empty and the next call tries again.
        if (mkdtemp(t.data())) folder = QFile::decodeName(t);
    }
    return folder;
}

QByteArray names_of(const QList<ShareItem> &items) {
    QByteArray b;
    // Each name brings its own leading space, which is why the log format in present has none
    // before the names.
    for (const ShareItem &i : items) b += " " + share_item_name(i).toUtf8();
    return b;
}

} // namespace

ShareSheet::ShareSheet(const DisplayOptions &opts, WindowManager &windows, Notifier &notifier, QObject *parent)
    : QObject(parent), opts_(opts), windows_(windows), notifier_(notifier) {}

ShareSheet::~ShareSheet() {
    // The menu's parent is the window it was opened over and not this object, so it has to be
    // deleted here.
    delete menu_;
}

void ShareSheet::present(const QList<ShareItem> &items) {
    dlog("share: %lu item(s) from Android:%s\n", (unsigned long)items.size(), names_of(items).constData());
    QString test = qEnvironmentVariable("TARVEL_SHARE_TEST");
    // With this variable set, the items are saved straight into the folder it names and no menu is
    // shown. It comes before the headless test, so it works without a screen too.
    if (!test.isEmpty()) {
        saved(share_save(items, test), test);
        return;
    }
    if (opts_.is_headless()) return;
    QWidget *w = windowForSheet();
    if (!w) {
        dlog("share: no window to show it over\n");
        return;
    }
    // A sheet already on screen gives way to the new one.
    if (open_) done();
    // The new number lets a Save As panel from an earlier share see that it is no longer the
    // current one.
    share_++;
    items_ = items;
    window_ = w;
    show(w);
}

// Picks the visible window under the mouse, the frontmost where several overlap; failing that the
// frontmost of all, or null when none is visible.
QWidget *ShareSheet::windowForSheet() const {
    QList<GuestView *> views;
    QList<uint32_t> ids;
    for (GuestWindow *g : windows_.windows())
        if (GuestView *v = g->window(); v && v->isVisible()) {
            views << v;
            ids << (uint32_t)v->winId();
        }
    // Front to back, as the X server stacks them.
    QList<uint32_t> order = x_front_to_back(ids);
    std::stable_sort(views.begin(), views.end(), [&order](GuestView *a, GuestView *b) {
        return order.indexOf((uint32_t)a->winId()) < order.indexOf((uint32_t)b->winId());
    });
    QPoint mouse = QCursor::pos();
    // The views now run front to back, so the first hit is the one the user sees at that point.
    for (GuestView *v : views)
        if (v->frameGeometry().contains(mouse)) return v;
    return views.isEmpty() ? nullptr : views.first();
}

void ShareSheet::show(QWidget *window) {
    if (log_verbose()) dlog("share: the sheet hangs from %s\n", "the content's top");
    open_ = true;
    chosen_ = false;
    auto *m = new QMenu(window);
    m->setAttribute(Qt::WA_DeleteOnClose);
    QStyle *st = window->style();
    m->addAction(st->standardIcon(QStyle::SP_ArrowDown), TL("Save to Downloads"), this,
                 &ShareSheet::saveToDownloads);
    m->addAction(st->standardIcon(QStyle::SP_DialogSaveButton), TL("Save As…"), this, &ShareSheet::saveAs);
    m->addAction(st->standardIcon(QStyle::SP_FileIcon), TL("Copy"), this, &ShareSheet::copy);
    connect(m, &QMenu::triggered, this, [this](QAction *a) {
        chosen_ = true;
        dlog("share: chose %s\n", a->text().toUtf8().constData());
    });
    connect(m, &QMenu::aboutToHide, this, [this] {
        // A choice is told after the menu hides: wait for it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // After a choice, that action's own handler calls done; this step is for a menu
                // hidden without one.
                if (chosen_ || !open_) return;
                dlog("share: chose %s\n", "nothing");
                done();
            },
            Qt::QueuedConnection);
    });
    menu_ = m;
    window->raise();
    window->activateWindow();
    // Hung from the top of the content, at its horizontal centre.
    GuestView *v = qobject_cast<GuestView *>(window);
    QRect content = v ? v->contentGeometry() : window->geometry();
    QSize hint = m->sizeHint();
    // Centred by its expected width: with the content's centre at x = 500 and a hint 200 wide, the
    // left edge is at 400. popup returns at once, so present does not wait for the choice.
    m->popup(QPoint(content.center().x() - hint.width() / 2, content.top()));
}

void ShareSheet::saveToDownloads() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    QDir().mkpath(folder);
    // No name is passed, so each item gets a free name and nothing in the folder is replaced. This
    // has to come before done, which empties items_.
    saved(share_save(items_, folder), TL("Downloads"));
    done();
}

void ShareSheet::saveAs() {
    // A copy, because a newer share empties and refills items_ while the panel is still open.
    QList<ShareItem> items = items_;
    auto *d = new QFileDialog(window_);
    d->setOption(QFileDialog::DontUseNativeDialog);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowModality(Qt::WindowModal);
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    d->setDirectory(QFileInfo(downloads).isDir() ? downloads : QDir::homePath());
    // One item is saved under a file name the user can edit; several share a chosen folder and
    // keep their own names.
    bool one = items.size() == 1;
    if (one) {
        d->setAcceptMode(QFileDialog::AcceptSave);
        d->setFileMode(QFileDialog::AnyFile);
        d->selectFile(share_item_name(items.first()));
    } else {
        d->setFileMode(QFileDialog::Directory);
        d->setOption(QFileDialog::ShowDirsOnly);
        d->setLabelText(QFileDialog::Accept, TL("Save"));
        d->setWindowTitle(TL("Choose a folder for these %1 items").arg(items.size()));
    }
    // A panel that ends after a newer share came ends only its own.
    connect(d, &QFileDialog::finished, this, [this, d, items, one, share = share_](int result) {
        QStringList chosen = d->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            QFileInfo target(chosen.first());
            // For one item the choice is the file itself, so its parent is the folder and its name
            // goes to share_save, which replaces what is there. For several, the choice is the
            // folder.
            QString folder = one ? target.absolutePath() : target.absoluteFilePath();
            QStringList files =
                one ? share_save(items, folder, target.fileName()) : share_save(items, folder);
            if (!files.isEmpty()) saved(files, QString("“%1”").arg(QFileInfo(folder).fileName()));
        }
        // If the panel opened at share 3 and share_ is now 4, its files are still saved, but done
        // is left out, as it would close the newer sheet and empty its items.
        if (share == share_) done();
    });
    d->open();
}

void ShareSheet::copy() {
    auto *data = new QMimeData;
    QStringList texts;
    QList<QUrl> urls;
    QList<ShareItem> files;
    for (const ShareItem &i : items_) {
        if (i.kind == ShareItem::Text) texts << i.text;
        if (i.kind == ShareItem::Url) urls << i.url;
        // A link goes in both as a url and as text, so that it can also be pasted where only text
        // is taken.
        if (i.kind == ShareItem::Url) texts << i.url.toString();
        if (i.kind == ShareItem::File) files << i;
    }
    // The files that were checked, as copies of the app's own.
    QString folder = files.isEmpty() ? QString() : copies_folder();
    // If the folder could not be made, files are left out while texts and links are still copied.
    // Free names keep copies from earlier calls in place, so their paths go on working.
    if (!folder.isEmpty())
        for (const QString &copy : share_save(files, folder)) urls << QUrl::fromLocalFile(copy);
    if (!texts.isEmpty()) data->setText(texts.join('\n'));
    if (!urls.isEmpty()) data->setUrls(urls);
    // The clipboard takes ownership of data, so it is not deleted here.
    QApplication::clipboard()->setMimeData(data);
    dlog("share: %lu item(s) on the clipboard\n", (unsigned long)items_.size());
    done();
}

void ShareSheet::done() {
    // Cleared before close, because closing hides the menu and the step queued by aboutToHide
    // looks at open_.
    open_ = false;
    items_.clear();
    if (menu_) menu_->close();
}

void ShareSheet::saved(const QStringList &files, const QString &place) {
    // When no item could be saved, the user is told nothing here; share_save has logged each
    // failure.
    if (files.isEmpty()) return;
    dlog("share: saved %lu item(s) to %s\n", (unsigned long)files.size(),
         QFileInfo(files.first()).absolutePath().toUtf8().constData());
    if (opts_.is_headless()) return;
    notifier_.setup();
    // Where notifications are not allowed, the files are revealed instead, so that the user still
    // learns where they went.
    if (!notifier_.allowed()) {
        Notifier::reveal(files);
        return;
    }
    QString first = QFileInfo(files.first()).fileName();
    // The number counts the first file too: three files give "a.png and others (3 items)".
    QString body = files.size() == 1 ? first : TL("%1 and others (%2 items)").arg(first).arg(files.size());
    notifier_.postSaved(TL("Saved to %1").arg(place), body, files);
}
