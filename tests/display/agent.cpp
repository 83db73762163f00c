/*
 * Builds a guest root, runs the guest agent in it and talks to it through files under
 * data/local/tmp. The constructor lays out the folders, the FIFO, the spec and a first layer list;
 * start() then writes the tasks, launches the runner and waits for the agent. From then on tell()
 * sends lines down the FIFO, while got(), count() and results() read their file again on each
 * call.
 */
#include "agent.h"

#include <QColor>
#include <QImage>
#include <QPainter>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace drig {

namespace fs = std::filesystem;

Agent::Agent(const std::string &name, const std::string &given_root) {
    if (given_root.empty()) {
        dir = scratch(name);
        root = dir + "/root";
    } else {
        root = given_root;
        // given_root must not end in a slash: the parent of "/t/root" is "/t", but that of
        // "/t/root/" is "/t/root", which would put config and agent.spec inside the guest root.
        dir = fs::path(given_root).parent_path().string();
    }
    tmp = root + "/data/local/tmp";
    config = dir + "/config";
    fs::create_directories(root + "/system/bin");
    fs::create_directories(tmp);
    // Without options copy_file throws if the target exists, so a given root must not hold a
    // guest_agent yet.
    fs::copy_file(guest_program("guest_agent_static"), root + "/system/bin/guest_agent");
    mkfifo((tmp + "/tarvel-cmd").c_str(), 0600);
    write_file(dir + "/agent.spec", "exe /system/bin/guest_agent\narg /data/local/tmp\n");
    layers = std::make_unique<LayerList>(tmp + "/screen.layers", W, H);
    layers->publish({color_layer(1, QColor(40, 40, 40), 0, 0, W, H)});
}

Agent::~Agent() {
    if (proc && proc->running()) tell("x-quit");
}

AppList Agent::sample(int n) {
    static const char *names[] = {
        "Maps",     "Calendar", "相机",      "微信",     "App 2", "App 10",     "Google Maps", "Clock",
        "Files",    "Music",    "地图",      "Weather",  "Notes", "Photos",     "Café",        "Browser",
        "Mail",     "Phone",    "Contacts",  "Messages", "抖音",  "Calculator", "Camera Pro",  "Video",
        "Podcasts", "Books",    "Translate", "Drive",    "Keep",  "Zoom"};
    AppList out;
    for (int i = 0; i < n; i++) {
        // The table has 30 names; from i = 30 on the label is made up, as in "App 30".
        std::string label = i < 30 ? names[i] : "App " + std::to_string(i);
        out.push_back({"com.example.app" + std::to_string(i), label});
    }
    return out;
}

void Agent::apps(const AppList &list, bool icons) {
    std::string text;
    for (const auto &[pkg, label] : list) text += "app " + pkg + " " + label + "\n";
    text += "end\n";
    write_file(tmp + "/agent-apps.txt", text);
    if (!icons) return;
    fs::create_directories(tmp + "/tarvel-icons");
    int i = 0;
    for (const auto &[pkg, label] : list) {
        QImage img(96, 96, QImage::Format_ARGB32);
        // App 7 gets hue 7 * 37 = 259 and, as 7 % 5 is 2, three bars at x 18, 31 and 44.
        img.fill(QColor::fromHsv((i * 37) % 360, 170, 210));
        // No text (that needs an application object): a white bar per unit of i mod 5.
        QPainter p(&img);
        for (int b = 0; b <= i % 5; b++) p.fillRect(18 + b * 13, 30, 8, 36, Qt::white);
        p.end();
        img.save(QString::fromStdString(tmp + "/tarvel-icons/" + pkg + ".png"));
        i++;
    }
}

void Agent::start(const std::string &tasks) {
    write_file(tmp + "/agent-tasks.txt", tasks);
    proc = std::make_unique<Proc>(std::vector<std::string>{runner(), root, dir + "/agent.spec"});
    // log() is the agent's own file, proc->log() the output of the process, which can tell why no
    // "ready" came.
    if (!wait_until([&] { return log().find("ready\n") != std::string::npos; }, 60))
        throw std::runtime_error("the guest agent did not start: " + proc->log());
}

std::vector<std::string> Agent::display_args() const {
    return {display_program(),
            tmp + "/screen.layers",
            "--window",
            "--tasks",
            tmp + "/tarvel-tasks.txt",
            "--commands",
            tmp + "/tarvel-cmd",
            "--apps",
            tmp + "/tarvel-apps.txt",
            "--icons",
            tmp + "/tarvel-icons"};
}

std::string Agent::log() const {
    return read_file(tmp + "/agent-log.txt");
}

bool Agent::got(const std::string &line, double timeout) const {
    // Matches any part of the whole log, earlier lines included: "touch 5" is also found in "touch
    // 55" unless the text ends in a newline.
    return wait_until([&] { return log().find(line) != std::string::npos; }, timeout);
}

int Agent::count(const std::string &line) const {
    std::string l = log();
    int n = 0;
    // Steps past each match, so overlapping ones count once. The text must not be empty, or the
    // position would never advance.
    for (size_t at = 0; (at = l.find(line, at)) != std::string::npos; at += line.size()) n++;
    return n;
}

void Agent::tell(const std::string &line) const {
    // With O_NONBLOCK, opening a FIFO that nobody reads fails at once instead of hanging the test;
    // the line is then dropped.
    int fd = open((tmp + "/tarvel-cmd").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string Agent::results() const {
    return read_file(tmp + "/tarvel-install.txt");
}

} // namespace drig
