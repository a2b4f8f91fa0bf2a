// How the simulator and the tracer claim a socket path, run as the programs they are: the mode
// and owner their socket has whatever the umask, that it appears at the path only finished, the
// lock that lets exactly one of two tools started at once serve, and the folder the simulator
// makes. The peers are plain POSIX calls: lstat, inotify, connect.

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"
#include "watchdog.h"
#include "wire_client.h"

namespace zvt_tools_test {
namespace {

using Args = std::vector<std::string>;
using zvt_test::TempDir;

std::string trace_path() { return ZVT_TRACE_PATH; }

// argv run under the given umask, through the shell.
Args under_umask(const char *mask, const Args &argv) {
    Args out = {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\""};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A plain listening socket at path (the daemon's, for the tracer to copy).
int listen_at(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0)
        << path << ": " << strerror(errno);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

// Whether a plain connect to path is accepted into a listen queue.
bool connects(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// "0600": a mode as chmod takes it.
std::string octal(mode_t mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *folder = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The inotify events of a folder's entries, read once the tool has said it listens: the kernel
// queues each at the moment of the change.
class FolderEvents {
public:
    explicit FolderEvents(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(),
                                    IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                        IN_DELETE | IN_CLOSE_WRITE),
                  0);
    }
    ~FolderEvents() { close(fd_); }
    // "create", "attrib", "moved-to", ... for the entry name, in order.
    std::vector<std::string> of(const std::string &name) {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t got;
        while ((got = read(fd_, buffer, sizeof(buffer))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0) seen_.push_back({event->name, event->mask});
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        std::vector<std::string> out;
        for (const auto &event : seen_) {
            if (event.first != name) continue;
            const uint32_t mask = event.second;
            out.push_back(mask & IN_CREATE        ? "create"
                          : mask & IN_ATTRIB      ? "attrib"
                          : mask & IN_MOVED_TO    ? "moved-to"
                          : mask & IN_MOVED_FROM  ? "moved-from"
                          : mask & IN_DELETE      ? "delete"
                                                  : "close-write");
        }
        return out;
    }

private:
    int fd_;
    std::vector<std::pair<std::string, uint32_t>> seen_;
};

struct ModeCase {
    const char *name;
    bool tracer;
    const char *umask;
    Args options;
    mode_t daemon_mode;  // the tracer's daemon socket: 0 for none
    bool daemon_owned;   // the daemon socket given to uid and gid 65534 (needs root)
    mode_t expected;
};

// Every socket gets its mode whatever the umask (0600 without an option), the tracer the mode
// and owner of the daemon's socket unless --socket-mode says otherwise; and each stands at the
// path only finished: the only event of its name there is the rename into place, never a
// creation followed by a change of mode or owner. The lock file beside it is 0600.
TEST(SocketClaim, EverySocketHasItsModeAndOwnerFromTheStart) {
    const std::vector<ModeCase> cases = {
        {"simulator, umask 000", false, "000", {}, 0, false, 0600},
        {"simulator, --socket-mode 660, umask 000", false, "000", {"--socket-mode", "660"}, 0,
         false, 0660},
        {"simulator, --socket-mode=0646, umask 077", false, "077", {"--socket-mode=0646"}, 0,
         false, 0646},
        {"tracer, no daemon socket, umask 000", true, "000", {}, 0, false, 0600},
        {"tracer, daemon socket 0640", true, "000", {}, 0640, false, 0640},
        {"tracer, daemon socket 0660 of another user", true, "022", {}, 0660, true, 0660},
        {"tracer, --socket-mode 666 over the daemon's 0640", true, "000",
         {"--socket-mode", "666"}, 0640, true, 0666},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.daemon_owned && geteuid() != 0) {
            GTEST_LOG_(INFO) << "skipped without root: " << c.name;
            continue;
        }
        TempDir dir;
        const std::string path = dir.path("tool.socket");
        const std::string daemon = dir.path("daemon.socket");
        int daemon_fd = -1;
        if (c.daemon_mode != 0) {
            daemon_fd = listen_at(daemon);
            ASSERT_EQ(chmod(daemon.c_str(), c.daemon_mode), 0);
            if (c.daemon_owned) {
                ASSERT_EQ(chown(daemon.c_str(), 65534, 65534), 0);
            }
        }
        Args argv = c.tracer ? Args{trace_path(), "--listen", path, "--daemon", daemon}
                             : Args{simulator_path(), "--socket", path};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        FolderEvents events(dir.dir());
        Process tool(under_umask(c.umask, argv));
        ASSERT_TRUE(tool.wait_for_output("listening on " + path, 10)) << tool.err();

        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(octal(info.st_mode), octal(c.expected));
        EXPECT_EQ(info.st_uid, c.daemon_owned ? 65534u : geteuid());
        EXPECT_EQ(info.st_gid, c.daemon_owned ? 65534u : getegid());
        EXPECT_EQ(events.of("tool.socket"), std::vector<std::string>{"moved-to"});
        EXPECT_TRUE(lstat((path + ".lock").c_str(), &info) == 0 && S_ISREG(info.st_mode));
        EXPECT_EQ(octal(info.st_mode), "0600");
        EXPECT_TRUE(connects(path));

        tool.signal(SIGTERM);
        ASSERT_TRUE(tool.wait(10));
        EXPECT_EQ(tool.exit_code(), 0) << tool.err();
        // Its socket is gone, and no private folder stays; the lock file does.
        std::vector<std::string> left = {"tool.socket.lock"};
        if (daemon_fd >= 0) left.insert(left.begin(), "daemon.socket");
        EXPECT_EQ(entries(dir.dir()), left);
        if (daemon_fd >= 0) close(daemon_fd);
    }
}

TEST(SocketClaim, ModesThatAreNoOctalModeAreUsageErrors) {
    for (const bool tracer : {false, true}) {
        for (const char *mode : {"8", "1000", "rw", "0o600", "-600"}) {
            SCOPED_TRACE(std::string(tracer ? "tracer " : "simulator ") + mode);
            TempDir dir;
            const std::string path = dir.path("tool.socket");
            const Args argv =
                tracer ? Args{trace_path(), "--listen", path, "--daemon", dir.path("daemon"),
                              "--socket-mode", mode}
                       : Args{simulator_path(), "--socket", path, "--socket-mode", mode};
            const Finished finished = run(argv);
            EXPECT_EQ(finished.exit_code, 2);
            EXPECT_EQ(finished.err, std::string(tracer ? "zvt_trace" : "zvt_simulator") +
                                        ": --socket-mode takes an octal mode from 0 to 777, "
                                        "not '" + mode + "' (see --help)\n");
            EXPECT_EQ(entries(dir.dir()), std::vector<std::string>{});
        }
    }
}

struct Starter {
    const char *name;
    bool tracer;
};

// Two tools started at once on one path: exactly one serves and the other exits 7, saying
// why, every time. The pairs take turns: two simulators, two tracers, one of each.
TEST(SocketClaim, OfTwoStartedAtOnceExactlyOneServes) {
    constexpr int kTries = 200;
    const std::vector<std::pair<Starter, Starter>> pairs = {
        {{"zvt_simulator", false}, {"zvt_simulator", false}},
        {{"zvt_trace", true}, {"zvt_trace", true}},
        {{"zvt_simulator", false}, {"zvt_trace", true}},
    };
    TempDir dir;
    const std::string path = dir.path("claimed.socket");
    const auto argv = [&](const Starter &starter) {
        return starter.tracer
                   ? Args{trace_path(), "--listen", path, "--daemon", dir.path("no-daemon")}
                   : Args{simulator_path(), "--socket", path};
    };
    for (int i = 0; i < kTries; ++i) {
        const auto &pair = pairs[i % pairs.size()];
        SCOPED_TRACE("try " + std::to_string(i) + ": " + pair.first.name + " and " +
                     pair.second.name);
        Process first(argv(pair.first));
        Process second(argv(pair.second));
        Process *tools[2] = {&first, &second};
        const Starter *starters[2] = {&pair.first, &pair.second};
        int serving = -1;
        for (int k = 0; k < 2; ++k) {
            // Returns once it prints that it listens, or once it has ended without that.
            if (tools[k]->wait_for_output("listening on " + path, 10)) {
                ASSERT_EQ(serving, -1) << "both serve";
                serving = k;
            }
        }
        ASSERT_NE(serving, -1) << "neither serves: " << first.err() << second.err();
        Process &loser = *tools[1 - serving];
        ASSERT_TRUE(loser.wait(10));
        EXPECT_EQ(loser.exit_code(), 7) << loser.err();
        const std::string head =
            std::string(starters[1 - serving]->name) + ": cannot listen on " + path;
        const std::vector<std::string> reasons = {
            head + ": address in use (a daemon is listening there)\n",
            head + ": address in use (a daemon is starting there; " + path + ".lock is held)\n"};
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), loser.err()), reasons.end())
            << loser.err();
        EXPECT_TRUE(connects(path));
        tools[serving]->signal(SIGTERM);
        ASSERT_TRUE(tools[serving]->wait(10));
        EXPECT_EQ(tools[serving]->exit_code(), 0) << tools[serving]->err();
        if (testing::Test::HasFailure()) break;
        zvt_test::watchdog_progress();
    }
    EXPECT_EQ(entries(dir.dir()), std::vector<std::string>{"claimed.socket.lock"});
}

// A missing socket folder is made, with mode 0755 whatever the umask, as a daemon makes its run
// folder; its parents are not (the wire test's usage cases), and an existing folder keeps its
// mode.
TEST(SocketClaim, TheSimulatorMakesItsSocketFolder) {
    for (const char *mask : {"000", "077"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        TempDir dir;
        const std::string folder = dir.path("run");
        const std::string path = folder + "/socket";
        Process simulator(under_umask(mask, {simulator_path(), "--socket", path}));
        ASSERT_TRUE(simulator.wait_for_output("listening on " + path, 10)) << simulator.err();
        struct stat info;
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(octal(info.st_mode), "0755");
        {
            WireClient client(path);
            ASSERT_TRUE(client.connected());
            client.send(zvt_test::words({8}));
            EXPECT_EQ(client.read(client.command(), 4), zvt_test::words({0x00C03D06}));
        }
        simulator.signal(SIGTERM);
        ASSERT_TRUE(simulator.wait(10));
        EXPECT_EQ(simulator.exit_code(), 0) << simulator.err();
        EXPECT_EQ(entries(folder), std::vector<std::string>{"socket.lock"});

        ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
        Process again(under_umask(mask, {simulator_path(), "--socket", path}));
        ASSERT_TRUE(again.wait_for_output("listening on " + path, 10)) << again.err();
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(octal(info.st_mode), "0750") << "an existing folder was changed";
        again.signal(SIGTERM);
        ASSERT_TRUE(again.wait(10));
        EXPECT_EQ(again.exit_code(), 0) << again.err();
    }
}

}  // namespace
}  // namespace zvt_tools_test
