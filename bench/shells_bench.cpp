// The app shells' figure, against its baseline in one run, under Xvfb with
// openbox, the guest agent fixture under the runner and a session bus of
// the run's own: the time from running a shell's Exec line (spawned as a
// desktop spawns it) to the app's window raised, against the same open from
// the launcher, from the user's Return in its search (a key press put in
// through XTest) to the window raised; and, for the record, from the start
// line that the display app writes on that Return. Each open is of an app
// not yet running, on a screen where the last open's window has gone again;
// the windows show at once when made (TARVEL_SHOW_AT_ONCE), so that every
// clock stops at the same event.
#include "agent.h"
#include "bench.h"
#include "shrig.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 25; // each way, after one of each to warm up

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The display app with its standard error on a pipe: every line stamped
// with the monotonic time it arrived.
class Display {
  public:
    Display(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &cwd) {
        int p[2];
        if (pipe(p) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            for (const auto &e : env) putenv(strdup(e.c_str()));
            if (chdir(cwd.c_str()) != 0) _exit(126);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            std::vector<char *> av;
            for (const auto &a : argv) av.push_back((char *)a.c_str());
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        close(p[1]);
        reader_ = std::thread([this, fd = p[0]] {
            std::string part;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                double t = bench_now();
                part.append(buf, (size_t)n);
                size_t nl;
                std::lock_guard<std::mutex> g(mu_);
                while ((nl = part.find('\n')) != std::string::npos) {
                    lines_.push_back({t, part.substr(0, nl)});
                    part.erase(0, nl + 1);
                }
            }
            close(fd);
        });
    }
    ~Display() {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    // The arrival time of the first line after line index from that holds
    // text; -1 after timeout_s.
    double when(const std::string &text, size_t from = 0, double timeout_s = 60) {
        double end = bench_now() + timeout_s;
        while (bench_now() < end) {
            {
                std::lock_guard<std::mutex> g(mu_);
                for (size_t i = from; i < lines_.size(); i++)
                    if (lines_[i].second.find(text) != std::string::npos) return lines_[i].first;
            }
            usleep(1000);
        }
        return -1;
    }
    // The whole first line after index from that holds text ("" when none).
    std::string line(const std::string &text, size_t from = 0) {
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = from; i < lines_.size(); i++)
            if (lines_[i].second.find(text) != std::string::npos) return lines_[i].second;
        return "";
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_.size();
    }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::pair<double, std::string>> lines_;
};

// A key press and release of Return, as the user's; the time it went out.
double press_return() {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const xcb_setup_t *setup = xcb_get_setup(c);
    int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    xcb_keycode_t code = 0;
    xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int k = 0; k < count && !code; k++)
        for (int j = 0; j < map->keysyms_per_keycode; j++)
            if (syms[k * map->keysyms_per_keycode + j] == 0xff0d)
                code = (xcb_keycode_t)(setup->min_keycode + k);
    free(map);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    double at = bench_now();
    xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_flush(c);
    usleep(10000);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    // A round trip: the server has taken both before the connection goes.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return at;
}

// The shell's Exec line run as a desktop runs it (a spawn of its own,
// nobody waiting on its output).
pid_t run_exec(const std::vector<std::string> &argv) {
    std::vector<char *> av;
    for (const auto &a : argv) av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Each open finds the same screen: the app's task ends (as Android would
// end it) and its window goes before the next open.
void close_task(Display &d, drig::Agent &agent, const std::string &pkg, size_t mark) {
    std::string shown = d.line("(" + pkg + "): window shown after", mark);
    int task = atoi(shown.c_str() + shown.find("task ") + 5);
    size_t at = d.count();
    agent.tell("close " + std::to_string(task));
    d.when("task " + std::to_string(task) + " (" + pkg + "): ", at, 10);
    usleep(300000);
}

} // namespace

int main() {
    drig::XSession x;
    drig::Agent agent("shells-bench");
    shrig::Places places(agent.dir);
    shrig::Bus bus(agent.dir + "/bus");
    std::string app = shrig::bundle_copy(agent.dir, "exit 0\n");

    drig::AppList apps;
    std::string shells;
    for (int i = 0; i <= kRounds; i++) {
        apps.push_back({"com.bench.l" + std::to_string(i), "Lima" + std::to_string(i)});
        apps.push_back({"com.bench.s" + std::to_string(i), "Sierra" + std::to_string(i)});
        shells += (i ? "," : "") + std::string("com.bench.s") + std::to_string(i);
    }
    agent.apps(apps);
    agent.start();

    std::vector<std::string> env = places.env();
    env.insert(env.end(), {bus.env(), "TARVEL_DATA=1", "TARVEL_WINDOW_MODE=phone", "TARVEL_SHOW_AT_ONCE=1"});
    std::vector<std::string> argv = agent.display_args();
    argv[0] = app + "/Contents/MacOS/tarvel_display";
    std::vector<std::string> denv = env;
    denv.push_back("TARVEL_LAUNCHPAD_TEST=2:" + shells + ":keep");
    Display d(argv, denv, agent.dir);
    for (int i = 0; i <= kRounds; i++)
        if (d.when("shells: Sierra" + std::to_string(i) + ".app for com.bench.s" + std::to_string(i), 0,
                   120) < 0) {
            fprintf(stderr, "shells_bench: the shells were not made\n");
            return 1;
        }

    // The shells inherit this process's environment, as a desktop's children do.
    for (const auto &e : env) putenv(strdup(e.c_str()));
    std::vector<double> from_key, from_launcher, from_shell, shell_to_open, shell_to_start;
    for (int i = 0; i <= kRounds; i++) {
        std::string l = "com.bench.l" + std::to_string(i), s = "com.bench.s" + std::to_string(i);

        // From the launcher: its search, the app's name, Return.
        size_t mark = d.count();
        x.x("xdotool search --name '^Tarvel$' windowactivate --sync");
        x.x("xdotool key --clearmodifiers ctrl+a BackSpace type --delay 1 Lima" + std::to_string(i));
        usleep(200000);
        double key = press_return();
        double start = d.when("launcher: start " + l + " (", mark);
        double shown = d.when("(" + l + "): window shown after", mark);
        if (start < 0 || shown < 0) {
            fprintf(stderr, "shells_bench: %s did not open from the launcher (start %d, active window: %s)\n",
                    l.c_str(), start >= 0, x.x("xdotool getactivewindow getwindowname").c_str());
            x.screenshot().save(QString::fromStdString(agent.dir + "/failed.png"));
            return 1;
        }
        if (i > 0) from_key.push_back(shown - key), from_launcher.push_back(shown - start);
        close_task(d, agent, l, mark);

        // From the shell's desktop entry.
        std::string entry = places.data + "/applications/org.tarvel.app.a." + s + ".desktop";
        std::vector<std::string> exec = shrig::exec_argv(shrig::entry_value(entry, "Exec"));
        mark = d.count();
        double ran = bench_now();
        pid_t shell = run_exec(exec);
        shown = d.when("(" + s + "): window shown after", mark);
        if (shown < 0) {
            fprintf(stderr, "shells_bench: %s did not open from its shell\n", s.c_str());
            return 1;
        }
        if (i > 0) {
            from_shell.push_back(shown - ran);
            shell_to_open.push_back(d.when("shells: open " + s, mark, 1) - ran);
            shell_to_start.push_back(d.when("launcher: start " + s + " (", mark, 1) - ran);
        }
        kill(shell, SIGKILL);
        waitpid(shell, nullptr, 0);
        close_task(d, agent, s, mark);
    }
    // Opens side by side share the machine's load of the moment: the figure
    // is the median of each pair's ratio.
    std::vector<double> pairs, line_pairs;
    for (size_t k = 0; k < from_shell.size(); k++) {
        pairs.push_back(from_shell[k] / from_key[k]);
        line_pairs.push_back(from_shell[k] / from_launcher[k]);
    }
    printf("open from the launcher (Return to window raised):       median %.1f ms of %d\n",
           median(from_key) * 1000, (int)from_key.size());
    printf("  of which from its start line to the window raised:    median %.1f ms\n",
           median(from_launcher) * 1000);
    printf("open from a shell's Exec (to window raised):            median %.1f ms of %d\n",
           median(from_shell) * 1000, (int)from_shell.size());
    printf("  of which to the display app's open of the notification: median %.1f ms\n",
           median(shell_to_open) * 1000);
    printf("  and to its start line:                                 median %.1f ms\n",
           median(shell_to_start) * 1000);
    printf(
        "shell / launcher: %.2fx (median of the pairs; at most 1.5x); against the start line alone %.2fx\n",
        median(pairs), median(line_pairs));
    shrig::end_programs_under(agent.dir);
    return 0;
}
