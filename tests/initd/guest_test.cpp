// Guest programs under the real runner meeting the daemon: a property
// reader waiting on its own mapping of the area is woken by a set.
#include "area_format.h"
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace initd;

TEST(Guest, PropertyWaiterUnderTheRunnerWakes) {
    guest g = make_guest("guest-wait", {{"ro.build.version.release", "14"}}, {"probe_propwait"});
    running d = start(g);
    ASSERT_EQ(setprop(d.sockdir, "wait.me", "0"), 0);
    uint32_t rec = area::read(g.area()).find("wait.me").offset;
    struct row {
        uint32_t offset;  // of the word waited on, in the file
        const char *name, *value;
        std::string said;
    } rows[] = {
        {128 + rec, "wait.me", "changed", "woke=0 changed=1 value=changed"},
        {4, "new.one", "1", "woke=0 changed=1 value="},
    };
    for (const row &r : rows) {
        std::string spec = rig::spec(g.root, "wait.spec",
                                     {"exe /system/bin/probe_propwait", "arg /dev/__properties__",
                                      "arg " + std::to_string(r.offset)});
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execl(rig::runner().c_str(), rig::runner().c_str(), g.root.path.c_str(), spec.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        EXPECT_EQ(read_n(out[0], 6, 30), "ready\n");
        usleep(200000);
        ASSERT_EQ(setprop(d.sockdir, r.name, r.value), 0);
        std::string said = read_n(out[0], SIZE_MAX, 15);
        EXPECT_EQ(said.substr(0, r.said.size()), r.said) << said;
        int st;
        waitpid(pid, &st, 0);
        close(out[0]);
    }
}
