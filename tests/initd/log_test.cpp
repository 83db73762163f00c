// Guest text in the daemon's log: every line that carries a name, a value, a
// path or an argument from the guest carries it with its control characters
// escaped, so that no guest text makes a line of its own.
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace initd;

namespace {
std::string zygote_request(const std::vector<std::string> &args) {
    std::string s = std::to_string(args.size()) + "\n";
    for (const auto &a : args) s += a + "\n";
    return s;
}

std::string be_words(std::initializer_list<uint32_t> w) {
    std::string s;
    for (uint32_t v : w) s += be32(v);
    return s;
}
} // namespace

TEST(Log, GuestTextIsEscapedInEveryLine) {
    guest g = make_guest("log-escapes", {{"ro.build.version.release", "14"}}, {"probe_loop"});
    rig::write_file(g.specdir + "/zygote-child.spec", "exe /system/bin/probe_loop\narg 4000000000\n");
    running d =
        start(g, {.env = {"TARVEL_INITD_VERBOSE=1", "TARVEL_LMKD_VERBOSE=1", "TARVEL_LMKD_FREE=0 0 0"},
                  .runner = true});
    pose(d.sockdir, getpid(), 1000);

    // The property service: a set that fails, one that succeeds (verbose),
    // a control set.
    EXPECT_EQ(setprop(d.sockdir, "bad\nname.", "v\x1b[2J"), 0x10);
    EXPECT_EQ(setprop(d.sockdir, "ok.name", "line\nbreak"), 0);
    EXPECT_EQ(setprop(d.sockdir, "ctl.start", "svc\nx"), 0);

    // The zygote: a command it only answers, an app it refuses, a child
    // zygote, an app it starts.
    int z = connect_to(d.sockdir, 'p', "/dev/socket/zygote");
    EXPECT_EQ(ask(z, zygote_request({"--ver\x1b[2J\r"}), 4), std::string(4, '\0'));
    EXPECT_EQ(ask(z, zygote_request({"--runtime-args", "--nice-name=a\rb", "--setuid=1\x1bx"}), 5).size(),
              5u);
    EXPECT_EQ(ask(z, zygote_request({"--start-child-zygote", "--zygote-socket=s\rx", "--nice-name=c\rz"}), 5)
                  .size(),
              5u);
    std::string a =
        ask(z, zygote_request({"--runtime-args", "--setuid=10057", "--nice-name=an\rapp"}), 5, 30);
    ASSERT_EQ(a.size(), 5u);
    uint32_t app = get_be32(a, 0);
    close(z);

    // lmkd names the app as the zygote does.
    int l = connect_to(d.sockdir, 'p', "/dev/socket/lmkd");
    EXPECT_TRUE(d.wait_for("[initd] lmkd: client connected"));
    send(l, be_words({1, app, 10057, 900, 0, 0}).data(), 24, MSG_NOSIGNAL);

    // The DNS proxy (verbose): a lookup it answers, one it refuses.
    int q = connect_to(d.sockdir, 'p', "/dev/socket/dnsproxyd");
    talk(q, std::string("getaddrinfo ho\nst ^ 4 2 1 0 0") + '\0');
    close(q);
    q = connect_to(d.sockdir, 'p', "/dev/socket/dnsproxyd");
    talk(q, std::string("x\ny 1 2") + '\0');
    close(q);

    const char *lines[] = {
        "setprop bad\\nname.=v\\x1b[2J -> error 0x10",
        "setprop ok.name=line\\nbreak",
        "setprop ctl.start=svc\\nx",
        "no launch spec for service svc\\nx (",
        "zygote: command --ver\\x1b[2J\\r answered with 0",
        "zygote: a\\rb not started: uid 1\\x1bx, gid 1\\x1bx are not numbers",
        "zygote: child zygote c\\rz (socket s\\rx) stands as pid ",
        "zygote: started an\\rapp as pid ",
        "lmkd: an\\rapp (pid ",
        "dns: getaddrinfo ho\\nst ^ -> 8",
        "dns: refused x\\ny",
    };
    // Each expected text lies within one line of the log.
    for (const char *line : lines) EXPECT_TRUE(d.wait_for(line, 30)) << line << "\n" << d.text();
    close(l);
    EXPECT_EQ(d.stop(), 0);
    for (const std::string &line : rig::lines(d.text())) EXPECT_EQ(line.rfind("[initd] ", 0), 0u) << line;
}
