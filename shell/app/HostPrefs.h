// The display app's defaults domain as the shell reaches it: through the
// preferences tool that the display app's bundle carries, so that every
// write goes through the one store and its lock, and the shell itself loads
// nothing but what posting an open needs.
#pragma once
#include <string>
#include <vector>

class HostPrefs {
  public:
    // host: the display app's bundle (empty when the shell names none).
    explicit HostPrefs(const std::string &host);
    // Whether the tool is there to be run.
    bool usable() const;
    // The stored value as the tool prints it; found is false when absent.
    std::string read(const std::string &key, bool *found) const;
    // Stores a number.
    bool write_number(const std::string &key, double value) const;
    // Moves a string to the end of the array stored under key (a string
    // stored there counts as an array of one).
    bool append(const std::string &key, const std::string &value) const;

  private:
    bool run(const std::vector<std::string> &args, std::string *out) const;
    std::string tool_;
};
