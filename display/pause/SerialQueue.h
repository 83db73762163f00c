// A serial queue on a thread of its own: blocks run one after another, in
// the order they were queued. It can also take signals, which are blocked in
// every thread and read here through a signal descriptor, so that their work
// runs on this queue and never in signal context.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class SerialQueue {
  public:
    // takes: the signal numbers this queue takes, each with its handler.
    explicit SerialQueue(const char *label, std::map<int, std::function<void()>> takes = {});
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> block);
    // Runs the block on the queue and waits until it has run.
    void sync(std::function<void()> block);

  private:
    void run();

    std::mutex mu_;
    std::deque<std::function<void()>> blocks_;
    std::map<int, std::function<void()>> signals_;
    int wake_fd_ = -1, signal_fd_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

// Blocks the signals in the calling thread (and so in every thread it makes
// later); a queue or a descriptor then takes them.
void block_signals(std::initializer_list<int> which);
