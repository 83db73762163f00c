// The zygote front end and the services: requests spoken on the zygote
// sockets from the host, apps and services started as real runner processes
// on real guest programs.
#include "area_format.h"
#include "common/fnv1a.h"
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace initd;

namespace {
// Makes a guest with two probe programs and the launch specs the daemon reads from specdir.
// zygote-child.spec is the base for each app's spec, and svc-NAME.spec is looked up when a service
// NAME is started. probe_info reports and exits, while probe_loop with its huge count keeps
// running until it is killed.
guest zygote_guest(const std::string &name) {
    guest g = make_guest(name, {{"ro.build.version.release", "14"}}, {"probe_info", "probe_loop"});
    // This text ends without a newline, yet StartsAppsAsRunnerProcesses expects the uid line after
    // it to stand on a line of its own in the finished spec.
    rig::write_file(g.specdir + "/zygote-child.spec", "exe /system/bin/probe_info\nenv FROM_BASE=1");
    rig::write_file(g.specdir + "/svc-short.spec", "exe /system/bin/probe_info\nuid 1000\n");
    rig::write_file(g.specdir + "/svc-long.spec", "exe /system/bin/probe_loop\narg 4000000000\n");
    rig::write_file(g.specdir + "/svc-aidl-foo.spec", "exe /system/bin/probe_info\n");
    return g;
}

int zygote(const running &d, const std::string &name = "/dev/socket/zygote", char kind = 'p') {
    return connect_to(d.sockdir, kind, name);
}

// Frames one request as the argument count on a line, then one argument per line: {"--a", "--b"}
// becomes "2\n--a\n--b\n". An argument must not hold a newline, or the count would no longer match
// the lines.
std::string request(const std::vector<std::string> &args) {
    std::string s = std::to_string(args.size()) + "\n";
    for (const auto &a : args) s += a + "\n";
    return s;
}

// The pid of a 5-byte app answer, -2 when the answer has another form.
long pid_of(const std::string &a) {
    // The answer is a big-endian 32-bit pid and a zero byte, so 00 00 04 d2 00 gives 1234. The
    // cast to int32_t turns ff ff ff ff into -1, the daemon's refusal, which stays distinct from
    // -2 for a malformed or short answer.
    return a.size() == 5 && a[4] == 0 ? (int32_t)get_be32(a, 0) : -2;
}

// Gone or a zombie nobody reaps here.
bool dead(pid_t pid) {
    // The program name in stat stands in parentheses and may itself hold spaces or a ')', so the
    // state letter is found from the last ')': in "7 (a) b) Z 1" it is two characters further on.
    std::string stat = rig::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return stat.empty() || (p != std::string::npos && stat[p + 2] == 'Z');
}

std::string prop(const guest &g, const std::string &name) {
    return area::read(g.area()).find(name).value;
}
} // namespace

// Each row gets a connection of its own, so that one closed for a bad count cannot affect the next
// row.
TEST(Zygote, ProtocolAnswers) {
    guest g = zygote_guest("zygote-protocol");
    running d = start(g, {.runner = true});
    pose(d.sockdir, getpid(), 1000);
    // The length 4 is given because the literal starts with NUL bytes and would otherwise end at
    // once. It counts the 9 characters of "arm64-v8a", so a whole answer is 13 bytes.
    const std::string abi = std::string("\0\0\0\x09", 4) + "arm64-v8a";
    struct row {
        std::vector<std::string> pieces; // written one after another
        std::string answer;
        bool closes;
    } rows[] = {
        {{"1\n--query-abi-list\n"}, abi, false},
        {{"2\n--version\n--other\n"}, std::string(4, '\0'), false},
        {{"1\n--query-abi-list\n1\n--query-abi-list\n"}, abi + abi, false},
        {{"2\n", "--query-", "abi-list\n--x", "\n"}, std::string(4, '\0'), false},
        {{"0\n"}, "", true},
        {{"1025\n"}, "", true},
        {{"x1\n--query-abi-list\n"}, "", true},
    };
    // In the fourth row the pieces join to a request of two arguments, --query-abi-list and --x.
    // It gets four zero bytes instead of the ABI list, and only once the final newline has
    // arrived.
    for (const row &r : rows) {
        int fd = zygote(d);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < r.pieces.size(); i++) {
            send(fd, r.pieces[i].data(), r.pieces[i].size(), MSG_NOSIGNAL);
            if (i + 1 < r.pieces.size()) {
                EXPECT_EQ(read_n(fd, 1, 0.2), "") << "answered before the last line";
            }
        }
        EXPECT_EQ(read_n(fd, r.answer.size(), 5), r.answer) << r.pieces[0];
        // An expected close may take up to 5 seconds; a connection that should stay open is
        // watched for just 0.2, since that wait always runs to its end.
        EXPECT_EQ(closed_by_peer(fd, r.closes ? 5 : 0.2), r.closes) << r.pieces[0];
        close(fd);
    }
    EXPECT_TRUE(d.wait_for("[initd] zygote: command --version answered with 0"));
}

TEST(Zygote, OnlySystemGuestsAndEightConnections) {
    guest g = zygote_guest("zygote-callers");
    running d = start(g, {.runner = true});
    // pose sets the uid the daemon takes this process to have, so it must come before each
    // connect. Connections under -1 and 10000 are closed, while 0 below and 1000 in the other
    // tests are served.
    for (long uid : {-1L, 10000L}) {
        pose(d.sockdir, getpid(), uid);
        int fd = zygote(d);
        EXPECT_TRUE(closed_by_peer(fd)) << uid;
        close(fd);
    }
    EXPECT_TRUE(d.wait_for("zygote: connection from pid " + std::to_string(getpid()) + " refused"));
    pose(d.sockdir, getpid(), 0);
    std::vector<int> held;
    // All eight stay open while the ninth connects, because the limit is on connections held at
    // the same time.
    for (int i = 0; i < 8; i++) held.push_back(zygote(d));
    int ninth = zygote(d);
    EXPECT_TRUE(closed_by_peer(ninth));
    close(ninth);
    for (int fd : held) {
        // Asked only after the ninth was turned away, so this also shows that the refusal left the
        // earlier connections working. 13 is the 4-byte length plus 9 characters.
        EXPECT_EQ(ask(fd, "1\n--query-abi-list\n", 13).size(), 13u) << "the eight are served";
        close(fd);
    }
}

TEST(Zygote, StartsAppsAsRunnerProcesses) {
    guest g = zygote_guest("zygote-apps");
    // "example" is only a part of the name com.example_app_x, yet both settings reach that app.
    // The second app, plain, does not match, and its error log must hold no "[sys] " line.
    running d =
        start(g, {.env = {"TARVEL_APP_ENV=example:FOO=bar", "TARVEL_TRACE_APP=example"}, .runner = true});
    pose(d.sockdir, getpid(), 1000);
    int fd = zygote(d);
    // The literal is split because a hex escape takes every hex digit that follows: "\x01control"
    // would read the c as part of the number.
    std::string ctl = std::string("--arg=with\x01") + "control";
    std::string big(3000, 'b');
    std::vector<std::string> args = {
        "--runtime-args", "--setuid=10057", "--setgid=10058", "--nice-name=com.example app/x", ctl, big};
    long pid = pid_of(ask(fd, request(args), 5, 30));
    ASSERT_GT(pid, 0);
    std::string p = std::to_string(pid);
    EXPECT_TRUE(d.wait_for("[initd] zygote: started com.example_app_x as pid " + p +
                           " (uid 10057), log zygote-1.err"));
    ASSERT_TRUE(d.wait_for("[initd] zygote: process " + p + " exited, status 0", 60)) << d.text();

    // The spec carries the argument with a control byte and the 3000-byte one as argx lines in
    // hex, high digit first, so byte 0x01 is written "01". The loops use unsigned char to keep the
    // table index from going negative.
    std::string hex_ctl, hex_big;
    for (unsigned char c : ctl) hex_ctl += "0123456789abcdef"[c >> 4], hex_ctl += "0123456789abcdef"[c & 15];
    for (unsigned char c : big) hex_big += "0123456789abcdef"[c >> 4], hex_big += "0123456789abcdef"[c & 15];
    // The order matters: the base spec, the ids, the cleaned name, the marker argument, then the
    // request's own arguments. The space and slash become underscores only in the added
    // --nice-name; the caller's copy passes through unchanged.
    EXPECT_EQ(
        rig::read_file(g.logdir + "/zygote-1.spec"),
        "exe /system/bin/probe_info\nenv FROM_BASE=1\nuid 10057 10058\narg --nice-name=com.example_app_x\n"
        "arg tarvel.ZygoteChild\narg --runtime-args\narg --setuid=10057\narg --setgid=10058\n"
        "arg --nice-name=com.example app/x\nargx " +
            hex_ctl + "\nargx " + hex_big + "\n");
    // What the runner told the guest program: only the runner answers getuid with the spec's uid.
    std::string out = rig::read_file(g.logdir + "/zygote-1.out");
    // argc is 9: the program, the two arguments the daemon adds and the six of the request. That
    // puts the control-byte argument, fifth in the request, at argv[7].
    for (const std::string &line :
         {std::string("argc=9"), std::string("argv[0]=/system/bin/probe_info"),
          std::string("argv[2]=tarvel.ZygoteChild"), std::string("argv[7]=--arg=with\\x01control"),
          std::string("uid=10057 euid=10057 gid=10058 egid=10058")})
        EXPECT_TRUE(rig::has_line(out, line)) << line << "\n" << out;
    EXPECT_NE(out.find("=FOO=bar\n"), std::string::npos) << out;
    EXPECT_NE(out.find("=FROM_BASE=1\n"), std::string::npos) << out;
    EXPECT_NE(rig::read_file(g.logdir + "/zygote-1.err").find("[sys] "), std::string::npos)
        << "traced by name";

    // No --setuid=: uid 0 in the spec, "?" in the log; an argument too long
    // for a spec line is refused.
    pid = pid_of(ask(fd, request({"--runtime-args", "--nice-name=plain"}), 5, 30));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(d.wait_for("[initd] zygote: started plain as pid " + std::to_string(pid) +
                           " (uid ?), log zygote-2.err"));
    EXPECT_NE(rig::read_file(g.logdir + "/zygote-2.spec").find("\nuid 0 0\narg --nice-name=plain\n"),
              std::string::npos);
    ASSERT_TRUE(d.wait_for("[initd] zygote: process " + std::to_string(pid) + " exited, status 0", 60));
    EXPECT_EQ(rig::read_file(g.logdir + "/zygote-2.err").find("[sys] "), std::string::npos);
    EXPECT_EQ(pid_of(ask(fd, request({"--runtime-args", std::string(20000, 'l')}), 5, 30)), -1);
    // "1x" is not a whole number, so the request is refused. It goes over the same connection as
    // the refusal before it, which shows that a -1 answer does not end the connection.
    EXPECT_EQ(pid_of(ask(fd, request({"--setuid=1x", "--nice-name=bad"}), 5, 30)), -1);
    close(fd);
}

TEST(Zygote, ChildZygoteServesItsOwnSocket) {
    guest g = zygote_guest("zygote-child");
    running d = start(g, {.runner = true});
    pose(d.sockdir, getpid(), 1000);
    int fd = zygote(d);
    // The pid belongs to a process that merely stands for the child zygote; the daemon itself
    // answers on the new socket, as the ABI query further down shows.
    long pid = pid_of(ask(
        fd,
        request({"--start-child-zygote", "--zygote-socket=webview_zygote_1", "--nice-name=webview_zygote"}),
        5));
    ASSERT_GT(pid, 0);
    char entry[32];
    // The socket's file name is the letter a and the 64-bit FNV-1a hash of the 16-character name
    // as 16 hex digits, 17 characters in all.
    snprintf(entry, sizeof entry, "a%016llx", (unsigned long long)tarvel_fnv1a64("webview_zygote_1", 16));
    EXPECT_TRUE(rig::exists(d.sockdir + "/" + entry));
    EXPECT_TRUE(
        d.wait_for("[initd] zygote: child zygote webview_zygote (socket webview_zygote_1) stands as pid " +
                   std::to_string(pid) + "; its requests are served here"));
    int child = zygote(d, "webview_zygote_1", 'a');
    ASSERT_GE(child, 0);
    EXPECT_EQ(ask(child, "1\n--query-abi-list\n", 13), std::string("\0\0\0\x09", 4) + "arm64-v8a");
    close(child);
    // Without a socket name there is no child zygote.
    EXPECT_EQ(pid_of(ask(fd, request({"--start-child-zygote"}), 5)), -1);
    kill(pid, SIGKILL);
    EXPECT_TRUE(d.wait_for("[initd] zygote: child zygote " + std::to_string(pid) + " gone, status 0x9"));
    EXPECT_TRUE(eventually([&] { return !rig::exists(d.sockdir + "/" + entry); }));
    close(fd);
}

TEST(Zygote, NativeZygoteRunsInsteadOfTheSocket) {
    guest g = zygote_guest("zygote-native");
    rig::write_file(g.specdir + "/zygote.spec", "exe /system/bin/probe_loop\narg 4000000000\n");
    running d = start(g, {.env = {"TARVEL_ZYGOTE=native", "TARVEL_ZYGOTE_TRACE=5"}, .runner = true});
    ASSERT_TRUE(d.wait_for("[initd] zygote: the real zygote runs as pid "));
    EXPECT_FALSE(rig::exists(g.root.host("/dev/socket/zygote")));
    // 12 is the length of "runs as pid ", so the text starts at the digits, and atoi stops at the
    // first character after them.
    std::string line = d.text().substr(d.text().find("runs as pid ") + 12);
    pid_t zygote_pid = atoi(line.c_str());
    // Its reports go to zygote-main.err; the trace switch limits the trace.
    EXPECT_TRUE(eventually(
        [&] {
            return rig::read_file(g.logdir + "/zygote-main.err").find("[sys] trace limit of 5 calls") !=
                   std::string::npos;
        },
        30))
        << rig::read_file(g.logdir + "/zygote-main.err");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(alive(zygote_pid)) << "the stop handler leaves the real zygote alone";
    // The daemon's stop leaves this process running, so the test has to end it itself, or the
    // looping probe would outlive the test.
    kill(zygote_pid, SIGKILL);
}

TEST(Services, ControlPropertiesStartAndStopServices) {
    guest g = zygote_guest("services");
    running d = start(g, {.runner = true});
    pose(d.sockdir, getpid(), 1000);
    ASSERT_EQ(setprop(d.sockdir, "ctl.start", "short"), 0);
    ASSERT_TRUE(d.wait_for("[initd] started service short as pid "));
    ASSERT_TRUE(d.wait_for("[initd] service short (pid ", 60));
    EXPECT_TRUE(d.wait_for(") exited, status 0"));
    EXPECT_EQ(prop(g, "init.svc.short"), "stopped");
    EXPECT_TRUE(
        rig::has_line(rig::read_file(g.logdir + "/svc-short.out"), "uid=1000 euid=1000 gid=1000 egid=1000"));

    ASSERT_EQ(setprop(d.sockdir, "ctl.start", "missing"), 0);
    EXPECT_TRUE(d.wait_for("[initd] no launch spec for service missing (" + g.specdir +
                           "/svc-missing.spec): not started"));
    ASSERT_EQ(setprop(d.sockdir, "ctl.stop", "missing"), 0);
    // Offset 0 means that the property is not in the area: neither starting nor stopping a service
    // without a spec creates its init.svc entry, though both setprop calls return 0.
    EXPECT_EQ(area::read(g.area()).find("init.svc.missing").offset, 0u);

    ASSERT_EQ(setprop(d.sockdir, "ctl.start", "long"), 0);
    ASSERT_TRUE(d.wait_for("[initd] started service long as pid "));
    EXPECT_EQ(prop(g, "init.svc.long"), "running");
    ASSERT_EQ(setprop(d.sockdir, "ctl.stop", "long"), 0);
    EXPECT_TRUE(d.wait_for(") exited, status 0x9"));
    EXPECT_TRUE(eventually([&] { return prop(g, "init.svc.long") == "stopped"; }));

    // A slash in the interface name becomes a hyphen, so aidl/foo starts svc-aidl-foo.spec. For
    // aidl/a/default no service starts, and the log must not mention aidl-a at all.
    ASSERT_EQ(setprop(d.sockdir, "ctl.interface_start", "aidl/a/default"), 0);
    ASSERT_EQ(setprop(d.sockdir, "ctl.interface_start", "aidl/foo"), 0);
    EXPECT_TRUE(d.wait_for("[initd] started service aidl-foo as pid "));
    EXPECT_EQ(d.count("aidl-a"), 0);
    // The three are short, long and aidl-foo.
    EXPECT_EQ(d.count("started service"), 3);
}

TEST(Services, WithoutARunnerNothingStarts) {
    guest g = zygote_guest("services-alone");
    running d = start(g);
    pose(d.sockdir, getpid(), 1000);
    ASSERT_EQ(setprop(d.sockdir, "ctl.start", "short"), 0);
    EXPECT_TRUE(d.wait_for("setprop ctl.start=short"));
    // The daemon is stopped before the log is counted, so a line written late cannot slip past the
    // check for zero.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.count("started service") + d.count("no launch spec"), 0);
    EXPECT_EQ(area::read(g.area()).find("init.svc.short").offset, 0u);
}

TEST(Services, StopKillsEveryChildAndExitsZero) {
    guest g = zygote_guest("services-stop");
    // Replaces the base spec, whose probe_info would exit by itself, with a looping program, so
    // that the app is still alive when the daemon is stopped.
    rig::write_file(g.specdir + "/zygote-child.spec", "exe /system/bin/probe_loop\narg 4000000000\n");
    running d = start(g, {.runner = true});
    pose(d.sockdir, getpid(), 1000);
    ASSERT_EQ(setprop(d.sockdir, "ctl.start", "long"), 0);
    int fd = zygote(d);
    long app = pid_of(ask(fd, request({"--runtime-args", "--nice-name=spinner"}), 5, 30));
    long child = pid_of(ask(fd, request({"--start-child-zygote", "--zygote-socket=cz"}), 5));
    close(fd);
    ASSERT_GT(app, 0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(d.wait_for("[initd] started service long as pid "));
    std::string line = d.text().substr(d.text().find("started service long as pid ") + 28);
    pid_t svc = atoi(line.c_str());
    // The app must have survived the closing of the connection that asked for it. Seeing all three
    // alive here also ties their deaths below to the stop.
    EXPECT_TRUE(alive(svc) && alive(app) && alive(child));
    EXPECT_EQ(d.stop(), 0);
    // Polled, and a zombie counts as dead, because once the daemon has gone nothing in this test
    // reaps its children.
    for (pid_t p : {svc, (pid_t)app, (pid_t)child}) EXPECT_TRUE(eventually([&] { return dead(p); })) << p;
}
