// Figures of the launcher with 500 apps, each against a bare QListWidget of
// 500 labelled icons doing the same work, side by side in one run, under
// Xvfb with openbox:
//  - from the app list file written to every tile shown (the file read,
//    the list parsed, the icons loaded, the window painted);
//  - from a key typed in the search field to the filtered grid painted;
//  - the resident size of the window showing the 500 apps, once every
//    icon has been read.
// Each side runs in a process of its own (the same program, as a child), so
// that the resident sizes compare.
#include "agent.h"
#include "bench.h"
#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/launcher/AppList.h"
#include "display/launcher/Launcher.h"
#include "display/launcher/LauncherUI.h"
#include "display/launcher/TLTile.h"
#include "display/tasks/TaskModel.h"
#include "display/windows/WindowManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWindow>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kApps = 500, kRounds = 7;
const char *kTyped = "app 1";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void settle() {
    for (int i = 0; i < 5; i++) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Paints the window once it is on the screen: before the window manager has
// mapped it, a repaint draws nothing.
void shown_and_painted(QWidget *w) {
    QElapsedTimer t;
    t.start();
    while ((!w->windowHandle() || !w->windowHandle()->isExposed()) && t.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    w->repaint();
}

QByteArray list_text(const std::string &dir) {
    QFile f(QString::fromStdString(dir + "/agent-apps.txt"));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void write_list(const std::string &path, const QByteArray &text) {
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
}

void type_key(QWidget *to, QChar c) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c)),
        release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
}

// The launcher: "list" seconds for each round, then "key" seconds for each
// key typed, then its resident size.
int launcher_child(const std::string &tmp) {
    QByteArray text = list_text(tmp);
    std::string file = tmp + "/tarvel-apps.txt";
    AppList list;
    list.setPlace(QString::fromStdString(file), QString::fromStdString(tmp + "/tarvel-icons"));
    // The guest windows the launcher starts apps into: none here.
    TaskModel tasks;
    GuestSender sender;
    WindowManager windows(tasks, sender);
    Launcher *launcher = nullptr;
    for (int r = 0; r < kRounds; r++) {
        delete launcher;
        QFile::remove(list.path());
        settle();
        double t0 = bench_now();
        write_list(file, text);
        launcher = new Launcher(list, windows);
        launcher->reload();
        shown_and_painted(launcher->ui()->window());
        double t1 = bench_now();
        printf("list %.6f %d\n", t1 - t0, (int)launcher->ui()->shownTiles().size());
        settle();
    }
    QWidget *w = launcher->ui()->window();
    QLineEdit *search = w->findChild<QLineEdit *>();
    // Keys come once the window is as a user finds it, its icons all read
    // (as the bare window's are from the start).
    QElapsedTimer ready;
    ready.start();
    auto all_drawn = [&] {
        for (const AppEntry &a : launcher->apps())
            if (!launcher->ui()->tileOf(a.pkg)->hasPicture()) return false;
        return true;
    };
    while (!all_drawn() && ready.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    for (int r = 0; r < kRounds; r++) {
        search->clear();
        w->repaint();
        settle();
        for (const char *c = kTyped; *c; c++) {
            double t0 = bench_now();
            type_key(search, QChar(*c));
            w->repaint();
            double t1 = bench_now();
            printf("key %.6f %d\n", t1 - t0, (int)launcher->ui()->shownTiles().size());
            settle();
        }
    }
    search->clear();
    settle();
    usleep(300000);
    printf("rss %ld\n", bench_rss_kib(getpid()));
    return 0;
}

// The baseline: a bare window of a search field over a QListWidget of 500
// labelled icons, filtered by the label as the text changes.
int list_child(const std::string &tmp) {
    QByteArray text = list_text(tmp);
    std::string file = tmp + "/tarvel-apps.txt";
    QString icons = QString::fromStdString(tmp + "/tarvel-icons/");
    QWidget *win = nullptr;
    QListWidget *list = nullptr;
    QLineEdit *search = nullptr;
    for (int r = 0; r < kRounds; r++) {
        delete win;
        QFile::remove(QString::fromStdString(file));
        settle();
        double t0 = bench_now();
        write_list(file, text);
        QFile f(QString::fromStdString(file));
        f.open(QIODevice::ReadOnly);
        QList<AppEntry> apps = *apps_in(f.readAll());
        win = new QWidget;
        win->resize(844, 577);
        auto *box = new QVBoxLayout(win);
        search = new QLineEdit;
        list = new QListWidget;
        list->setViewMode(QListView::IconMode);
        list->setIconSize(QSize(61, 61));
        list->setGridSize(QSize(114, 101));
        list->setResizeMode(QListView::Adjust);
        list->setUniformItemSizes(true);
        box->addWidget(search);
        box->addWidget(list);
        for (const AppEntry &a : apps) {
            auto *item = new QListWidgetItem(QIcon(QPixmap(icons + a.pkg + ".png")), a.label);
            item->setToolTip(a.label + "\n" + a.pkg);
            list->addItem(item);
        }
        QObject::connect(search, &QLineEdit::textChanged, list, [list](const QString &q) {
            for (int i = 0; i < list->count(); i++)
                list->item(i)->setHidden(!list->item(i)->text().contains(q, Qt::CaseInsensitive));
        });
        win->show();
        shown_and_painted(win);
        double t1 = bench_now();
        printf("list %.6f %d\n", t1 - t0, list->count());
        settle();
    }
    for (int r = 0; r < kRounds; r++) {
        search->clear();
        win->repaint();
        settle();
        for (const char *c = kTyped; *c; c++) {
            double t0 = bench_now();
            type_key(search, QChar(*c));
            // The view lays its items out on a timer: that is part of the work.
            list->doItemsLayout();
            win->repaint();
            double t1 = bench_now();
            int shown = 0;
            for (int i = 0; i < list->count(); i++) shown += !list->item(i)->isHidden();
            printf("key %.6f %d\n", t1 - t0, shown);
            settle();
        }
    }
    search->clear();
    settle();
    usleep(300000);
    printf("rss %ld\n", bench_rss_kib(getpid()));
    return 0;
}

struct Figures {
    std::vector<double> list, keys;
    long rss = -1;
    int tiles = 0;
};

Figures run_child(const char *self, const char *which, const std::string &tmp, const std::string &config) {
    std::string out = tmp + "/bench-" + which + ".txt";
    std::string cmd = std::string("XDG_CONFIG_HOME='") + config + "' LANGUAGE=en '" + self + "' --child " +
                      which + " '" + tmp + "' > '" + out + "' 2>/dev/null";
    Figures f;
    if (system(cmd.c_str()) != 0) return f;
    FILE *in = fopen(out.c_str(), "r");
    char what[16];
    double v;
    int n;
    while (in && fscanf(in, "%15s", what) == 1) {
        if (!strcmp(what, "rss") && fscanf(in, "%lf", &v) == 1)
            f.rss = (long)v;
        else if (fscanf(in, "%lf %d", &v, &n) == 2) {
            (!strcmp(what, "list") ? f.list : f.keys).push_back(v);
            if (!strcmp(what, "list")) f.tiles = n;
        }
    }
    if (in) fclose(in);
    return f;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && !strcmp(argv[1], "--child")) {
        QApplication app(argc, argv);
        return !strcmp(argv[2], "launcher") ? launcher_child(argv[3]) : list_child(argv[3]);
    }
    drig::XSession xs("1280x1024x24");
    drig::Agent g("launcher-bench");
    g.apps(drig::Agent::sample(kApps));
    std::string config = g.dir + "/config";
    // Twice each, alternating, so that neither side only ever runs first.
    Figures l = run_child(argv[0], "launcher", g.tmp, config), b = run_child(argv[0], "list", g.tmp, config);
    Figures l2 = run_child(argv[0], "launcher", g.tmp, config),
            b2 = run_child(argv[0], "list", g.tmp, config);
    l.list.insert(l.list.end(), l2.list.begin(), l2.list.end());
    l.keys.insert(l.keys.end(), l2.keys.begin(), l2.keys.end());
    b.list.insert(b.list.end(), b2.list.begin(), b2.list.end());
    b.keys.insert(b.keys.end(), b2.keys.begin(), b2.keys.end());
    if (l.list.empty() || b.list.empty() || l.keys.empty() || b.keys.empty()) {
        fprintf(stderr, "launcher_bench: a side gave no figures\n");
        return 1;
    }
    double ll = median(l.list), bl = median(b.list), lk = median(l.keys), bk = median(b.keys);
    printf("%d apps, from the app list file written to every tile shown: launcher median %.1f ms, bare "
           "QListWidget %.1f ms; ratio %.2fx\n",
           kApps, ll * 1e3, bl * 1e3, ll / bl);
    printf("a key typed in the search field to the filtered grid painted: launcher median %.2f ms (max %.2f "
           "ms), "
           "bare QListWidget %.2f ms; ratio %.2fx\n",
           lk * 1e3, *std::max_element(l.keys.begin(), l.keys.end()) * 1e3, bk * 1e3, lk / bk);
    long lr = std::max(l.rss, l2.rss), br = std::max(b.rss, b2.rss);
    printf("resident size with %d icons: launcher %.1f MiB, bare QListWidget %.1f MiB; ratio %.2fx\n", kApps,
           lr / 1024.0, br / 1024.0, (double)lr / (double)br);
    return 0;
}
