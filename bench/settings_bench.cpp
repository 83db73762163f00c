// Figures of the settings: (1) the settings window from the menu item to
// its first page painted, against a bare Qt window holding the same widgets
// (a list of the eight pages, and as many labels, pop-ups, switches and
// buttons in a scrolling column), each built afresh and shown 20 times in
// one run on Qt's offscreen platform; the ratio of the medians. (2) a sound
// output choice from the menu to the hardware service playing on the new
// sink: a PulseAudio daemon of its own with two null sinks, the real
// tarvel_hw playing a host client's tone, the choice made by the menu's
// item, and the time until the chosen sink's monitor hears the tone; the
// median of 15 switches against the 300 ms allowed.
#include "bench.h"
#include "hw_rig.h"
#include "srig.h"

#include "display/settings/DeviceMenu.h"
#include "display/settings/HostDevices.h"
#include "display/settings/SettingsController.h"
#include "display/settings/SwitchButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Counts paint events on the widgets of one window.
class PaintSpy : public QObject {
  public:
    QWidget *window = nullptr;
    bool painted = false;
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() == QEvent::Paint && window && o->isWidgetType()) {
            QWidget *w = static_cast<QWidget *>(o);
            // A label of the page: inside the scrolling column.
            if (w->window() == window && qobject_cast<QLabel *>(w))
                for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
                    if (qobject_cast<QScrollArea *>(p)) painted = true;
        }
        return false;
    }
};

// Shows a window made by make and waits for its page's first paint.
template <typename F> double show_time(PaintSpy &spy, F make) {
    double t0 = bench_now();
    QWidget *w = make();
    spy.window = w;
    spy.painted = false;
    while (!spy.painted && bench_now() - t0 < 10) QApplication::processEvents(QEventLoop::AllEvents, 1);
    double t = bench_now() - t0;
    spy.window = nullptr;
    w->hide();
    return t;
}

struct Counts {
    int labels = 0, combos = 0, switches = 0, buttons = 0;
};

Counts count(QWidget *page) {
    Counts c;
    for (QWidget *w : page->findChildren<QWidget *>()) {
        if (qobject_cast<QLabel *>(w))
            c.labels++;
        else if (qobject_cast<QComboBox *>(w))
            c.combos++;
        else if (qobject_cast<SwitchButton *>(w))
            c.switches++;
        else if (qobject_cast<QPushButton *>(w))
            c.buttons++;
    }
    return c;
}

QWidget *bare_window(const Counts &c) {
    auto *w = new QWidget;
    w->resize(760, 540);
    auto *l = new QHBoxLayout(w);
    auto *list = new QListWidget;
    for (int i = 0; i < 8; i++) list->addItem(QString("Page %1").arg(i));
    list->setFixedWidth(220);
    l->addWidget(list);
    auto *scroll = new QScrollArea;
    auto *page = new QWidget;
    auto *col = new QVBoxLayout(page);
    for (int i = 0; i < c.labels; i++) {
        auto *lab = new QLabel(QString("A label of the page, number %1").arg(i));
        lab->setWordWrap(true);
        col->addWidget(lab);
    }
    for (int i = 0; i < c.combos; i++) {
        auto *cb = new QComboBox;
        cb->addItems({"One", "Two", "Three"});
        col->addWidget(cb);
    }
    for (int i = 0; i < c.switches; i++) {
        auto *s = new QPushButton("Switch");
        s->setCheckable(true);
        col->addWidget(s);
    }
    for (int i = 0; i < c.buttons; i++) col->addWidget(new QPushButton("Button"));
    scroll->setWidget(page);
    scroll->setWidgetResizable(true);
    l->addWidget(scroll);
    w->show();
    return w;
}

void window_figure() {
    PaintSpy spy;
    qApp->installEventFilter(&spy);
    Counts c;
    std::vector<double> settings, bare;
    std::vector<SettingsController *> made;
    HostDevices devices;
    for (int i = 0; i < 22; i++) {
        // The menu item's call: a controller that has never shown its window.
        auto *ctl = new SettingsController(devices, QString(), {}, {});
        made.push_back(ctl);
        QWidget *shown = nullptr;
        double t = show_time(spy, [&] {
            ctl->show();
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == "TarvelSettings" && w->isVisible()) shown = w;
            return shown;
        });
        if (shown) c = count(shown);
        double b = show_time(spy, [&] { return bare_window(c); });
        // The first of each warms fonts and styles up.
        if (i >= 2) settings.push_back(t), bare.push_back(b);
    }
    double ms = median(settings) * 1000, mb = median(bare) * 1000;
    printf(
        "settings window, menu item to first page painted: %.1f ms (median of %zu); a bare Qt window with "
        "the "
        "same widgets (%d labels, %d pop-ups, %d switches, %d buttons): %.1f ms; ratio %.2fx (at most 2x)\n",
        ms, settings.size(), c.labels, c.combos, c.switches, c.buttons, mb, ms / mb);
    qApp->removeEventFilter(&spy);
}

// Reads a sink's monitor and notes when a loud block comes.
struct Monitor {
    pid_t pid = -1;
    int fd = -1;
    std::atomic<double> loud_at{0};
    std::atomic<bool> stop{false};
    std::thread t;
    void start(const srig::Pulse &pa, const std::string &sink) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            setenv("PULSE_SERVER", pa.server().c_str(), 1);
            execlp("parec", "parec", "-d", (sink + ".monitor").c_str(), "--raw", "--format=s16le",
                   "--rate=48000", "--channels=2", "--latency-msec=10", (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        fd = p[0];
        t = std::thread([this] {
            std::vector<int16_t> buf(960);
            while (!stop) {
                pollfd pf = {fd, POLLIN, 0};
                if (poll(&pf, 1, 100) <= 0) continue;
                ssize_t n = read(fd, buf.data(), buf.size() * 2);
                if (n <= 0) break;
                int loud = 0;
                for (ssize_t i = 0; i < n / 2; i++) loud += std::abs(buf[i]) > 2000;
                if (loud > n / 8 && loud_at == 0) loud_at = bench_now();
                if (loud == 0) loud_at = 0;
            }
        });
    }
    ~Monitor() {
        stop = true;
        if (t.joinable()) t.join();
        if (pid > 0) kill(pid, SIGKILL);
        close(fd);
    }
};

void choice_figure() {
    srig::Pulse pa;
    srig::Bus bus;
    if (!srig::start_pulse(&pa, "settings-bench") || !srig::start_bus(&bus, "settings-bench")) {
        printf("device choice: no PulseAudio or session bus (the set-up installs both)\n");
        return;
    }
    setenv("PULSE_SERVER", pa.server().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    auto root = hwt::make_root("settings-bench");
    hwt::start_opts o;
    o.env = {pa.env(), bus.env(), "TARVEL_SOUND_KEEP=0",
             std::string("XDG_CONFIG_HOME=") + getenv("XDG_CONFIG_HOME")};
    auto hw = hwt::start(root, o);
    Monitor a, b;
    a.start(pa, "spk_a");
    b.start(pa, "spk_b");
    // A host client plays a tone through the service, as a runner's sound
    // card would, for as long as the figure takes.
    std::atomic<bool> playing{true};
    std::thread client([&] {
        int fd = hwt::open_channel(hw, "audio playback 48000 2 16\n");
        std::string block(3840, 0);
        for (int i = 0; i < 960; i++) {
            int16_t v = (int16_t)(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
            memcpy(&block[i * 4], &v, 2);
            memcpy(&block[i * 4 + 2], &v, 2);
        }
        double t0 = bench_now();
        for (long n = 0; playing; n++) {
            hwt::send_all(fd, block);
            double due = t0 + (n + 1) * 0.02 - bench_now();
            if (due > 0) usleep((useconds_t)(due * 1e6));
        }
        close(fd);
    });
    // The default sink first.
    for (double end = bench_now() + 20; a.loud_at == 0 && bench_now() < end;) usleep(10000);
    QMenu menu;
    HostDevices devices;
    DeviceMenu output(devices, DeviceMenu::Output);
    std::vector<double> took;
    for (int i = 0; i < 15; i++) {
        bool to_b = i % 2 == 0;
        Monitor &next = to_b ? b : a;
        output.fill(&menu);
        QAction *item = menu.actions()[to_b ? 3 : 2]; // Speaker-B, Speaker-A
        next.loud_at = 0;
        double t0 = bench_now();
        item->trigger();
        while (next.loud_at == 0 && bench_now() - t0 < 5)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (next.loud_at != 0) took.push_back(next.loud_at - t0);
        // Let the last sink fall silent before the next switch.
        for (double end = bench_now() + 2; (to_b ? a : b).loud_at != 0 && bench_now() < end;) usleep(10000);
        usleep(200000);
    }
    playing = false;
    client.join();
    double m = median(took) * 1000;
    printf("device choice, menu item to the hardware service playing on the new sink: median %.0f ms of %zu "
           "switches (heard on the sink's monitor); %.2fx the 300 ms allowed\n",
           m, took.size(), m / 300);
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string config = drig::scratch("settings-bench-config");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("LANGUAGE", "en", 1);
    QApplication app(argc, argv);
    window_figure();
    choice_figure();
    return 0;
}
