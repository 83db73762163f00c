// The guest side of the display tests: a guest root whose /data/local/tmp
// holds a layer list, the commands FIFO and the guest agent fixture
// (tests/guest/guest_agent.c) under the runner. The agent records every
// line it reads in agent-log.txt, keeps the tasks file, publishes the app
// list (with icons drawn here) and answers app operations in the install
// result file as Android's agent would.
#pragma once
#include "drig.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace drig {

using AppList = std::vector<std::pair<std::string, std::string>>; // package, label

class Agent {
  public:
    static constexpr int W = 480, H = 800;

    // A fresh root in the test folder name, or the guest root given (made
    // by another rig; its folder's parent holds the agent's own files).
    explicit Agent(const std::string &name, const std::string &given_root = "");
    ~Agent();

    // The app list the agent publishes (agent-apps.txt), with an icon of its
    // own for each app unless icons is false; x-apps publishes it again.
    void apps(const AppList &list, bool icons = true);
    // n apps: Latin names with numbers, Chinese names and one of each kind
    // the search looks at, packages com.example.app<i>.
    static AppList sample(int n);
    // Starts the agent with the task lines given (see guest_agent.c).
    void start(const std::string &tasks = "");

    // The arguments of a display app of this root with the launcher on.
    std::vector<std::string> display_args() const;

    std::string log() const;
    bool got(const std::string &line, double timeout = 30) const;
    int count(const std::string &line) const;
    // A line on the commands FIFO, as the display writes them.
    void tell(const std::string &line) const;
    // The install result file's text.
    std::string results() const;

    std::string dir, root, tmp, config;
    std::unique_ptr<LayerList> layers;
    std::unique_ptr<Proc> proc;
};

} // namespace drig
