// The runner's switches: tarvel_run --settings lists every one the sources
// name, each is read once from the list's record, and a value set in the
// environment is the one the listing shows.
#include "rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct row {
    std::string type, def, now;
};

// The listing: name, type, default, value now, meaning.
std::map<std::string, row> listing(const rig::opts &o = {}) {
    auto r = rig::run({rig::runner(), "--settings"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, row> rows;
    for (const std::string &l : rig::lines(r.out)) {
        std::istringstream in(l);
        std::string name;
        row w;
        in >> name >> w.type >> w.def >> w.now;
        rows[name] = w;
    }
    return rows;
}

std::vector<fs::path> runner_sources() {
    std::vector<fs::path> v;
    for (auto &e : fs::recursive_directory_iterator(fs::path(TARVEL_SOURCE_DIR) / "runner")) {
        auto ext = e.path().extension();
        if (ext == ".cpp" || ext == ".h" || ext == ".S" || ext == ".def") v.push_back(e.path());
    }
    return v;
}

std::string text_of(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Settings, EverySwitchTheSourcesNameIsListed) {
    auto rows = listing();
    ASSERT_GT(rows.size(), 60u);
    const std::regex named("\"(TARVEL_[A-Z0-9_]+)");
    std::set<std::string> seen;
    for (const fs::path &p : runner_sources()) {
        std::string s = text_of(p);
        for (std::sregex_iterator i(s.begin(), s.end(), named), end; i != end; ++i) {
            std::string name = (*i)[1];
            seen.insert(name);
            EXPECT_TRUE(rows.count(name)) << name << " is named in " << p << " but is not in runner/run/settings.def";
        }
    }
    // The names written out in the sources are real ones (the hand-over
    // variables of execve and the re-execution among them).
    for (const char *n : {"TARVEL_PENDING", "TARVEL_PDEATHSIG", "TARVEL_UMASK", "TARVEL_START_TRIES"})
        EXPECT_TRUE(seen.count(n)) << n;
}

TEST(Settings, OnlyTheListReadsTheEnvironment) {
    const std::regex read_env("\\b(getenv|secure_getenv)\\s*\\(");
    const std::regex field("g_settings\\.([a-z0-9_]+)");
    std::set<std::string> used;
    for (const fs::path &p : runner_sources()) {
        std::string s = text_of(p);
        if (p.filename() != "settings.cpp") {
            EXPECT_FALSE(std::regex_search(s, read_env)) << p;
        }
        for (std::sregex_iterator i(s.begin(), s.end(), field), end; i != end; ++i) used.insert((*i)[1]);
    }
    // Every switch of the list is read somewhere: none is declared and dead.
    for (auto &[name, w] : listing()) {
        std::string field_name = name.substr(7);
        for (char &c : field_name) c = (char)tolower((unsigned char)c);
        EXPECT_TRUE(used.count(field_name)) << name << " is in the list but no area reads g_settings." << field_name;
    }
}

TEST(Settings, ListingShowsDefaultsAndTheEnvironment) {
    const struct {
        const char *name, *type, *def, *value, *now;
    } cases[] = {
        {"TARVEL_TRACE_MAX", "num", "200000", "3", "3"},
        {"TARVEL_IOSURFACE", "on", "on", "0", "off"},
        {"TARVEL_SYNTH_POOL", "on", "on", "00", "on"},  // only "0" turns it off
        {"TARVEL_STATS", "flag", "off", "", "on"},      // set at all is on
        {"TARVEL_UMASK", "text", "077", "027", "027"},
        {"TARVEL_BT_ON", "text", "unset", "hello", "hello"},
    };
    std::vector<std::string> unset, env;
    for (auto &c : cases) {
        unset.push_back(c.name);
        env.push_back(std::string(c.name) + "=" + c.value);
    }
    auto before = listing({.unset = unset});
    auto after = listing({.env = env});
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(before.count(c.name));
        EXPECT_EQ(before[c.name].type, c.type);
        EXPECT_EQ(before[c.name].def, c.def);
        EXPECT_EQ(before[c.name].now, c.def);
        EXPECT_EQ(after[c.name].now, c.now);
    }
}

}  // namespace
