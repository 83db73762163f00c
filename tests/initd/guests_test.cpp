// Guests of the real runner speaking to the init daemon: the runner maps a
// guest's /dev/socket path onto the daemon's socket, and the daemon tells the
// guest's uid from the runner's id file.
#include "area_format.h"
#include "initd_rig.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace initd {
namespace {

TEST(Guests, SetPropertiesThroughTheRunner) {
    guest g = make_guest("guests-props");
    std::filesystem::copy_file(rig::guest("guest_sock_static"), g.root.host("/system/bin/guest_sock_static"));
    running d = start(g);
    const struct {
        const char *uid, *name, *value, *answer;
    } cases[] = {
        {"10057", "debug.tarvel.sock", "yes", "0"},
        {"10057", "ctl.stop", "nothing", "0x18"},  // only system and root may
        {"1000", "ctl.stop", "nothing", "0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.uid) + " " + c.name);
        auto r = rig::run_guest(g.root, {"exe /system/bin/guest_sock_static", std::string("uid ") + c.uid,
                                         "arg setprop", std::string("arg ") + c.name, std::string("arg ") + c.value});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, std::string("setprop ") + c.name + ": " + c.answer + "\n") << r.err;
    }
    EXPECT_EQ(area::read(g.area()).find("debug.tarvel.sock").value, "yes");
}

}  // namespace
}  // namespace initd
