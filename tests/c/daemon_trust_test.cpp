// What zvte_connect believes of its daemon: the process listening at the path and the one at the
// other end of the passed event channel must run as a trusted uid, and the passed descriptor
// must be a connected Unix-domain stream socket. Everything else is refused with one log line
// and nothing left open.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "fd_passing.h"
#include "test_support.h"
#include "zvte.h"

using namespace zvt_test;

namespace {

constexpr uid_t kOtherUid = 65534;  // nobody
const char kNotAStream[] =
    "zvte_connect, refused the event channel: not a connected Unix-domain stream socket";

// Listens at path, accepts one client and passes it the descriptor that make() returns (which
// the daemon then closes), then waits until the client has gone.
class PassingDaemon {
public:
    explicit PassingDaemon(std::function<int()> make)
        : path_(dir_.path("d.sock")), listener_(listen_at(path_)) {
        if (listener_ == -1) ADD_FAILURE() << "cannot listen at " << path_;
        thread_ = std::thread([this, make] {
            const int command = accept(listener_, nullptr, nullptr);
            if (command == -1) return;
            const int passed = make();
            if (passed < 0 || zvt_send_fds(command, &passed, 1, 'Z') != 0) {
                ADD_FAILURE() << "cannot pass the descriptor: " << strerror(errno);
            }
            if (passed >= 0) close(passed);
            char byte;
            while (read(command, &byte, 1) > 0) {
            }
            close(command);
        });
    }
    ~PassingDaemon() {
        thread_.join();
        close(listener_);
    }
    const std::string &path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    int listener_;
    std::thread thread_;
};

int pair_end(int type) {
    int fds[2];
    if (socketpair(AF_UNIX, type, 0, fds) != 0) return -1;
    close(fds[0]);
    return fds[1];
}

}  // namespace

TEST(DaemonTrust, EveryOtherKindOfEventChannelIsRefused) {
    TempDir files;
    const std::string file = files.path("plain-file");
    const int writer = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const Bytes content = words({6, 0, 1});
    ASSERT_EQ(write(writer, content.data(), content.size()), 12);
    close(writer);
    struct Case {
        const char *what;
        std::function<int()> make;
    } cases[] = {
        {"a pipe", [] {
             int fds[2];
             if (pipe(fds) != 0) return -1;
             close(fds[1]);
             return fds[0];
         }},
        {"a regular file", [&] { return open(file.c_str(), O_RDONLY | O_CLOEXEC); }},
        {"/dev/zero", [] { return open("/dev/zero", O_RDONLY | O_CLOEXEC); }},
        {"a folder", [&] { return open(files.dir().c_str(), O_RDONLY | O_DIRECTORY); }},
        {"an eventfd", [] { return eventfd(0, EFD_CLOEXEC); }},
        {"a datagram socket", [] { return pair_end(SOCK_DGRAM); }},
        {"a sequenced-packet socket", [] { return pair_end(SOCK_SEQPACKET); }},
        {"an unconnected Unix-domain stream socket",
         [] { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }},
        {"an Internet stream socket",
         [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = open_fd_count();
        {
            PassingDaemon daemon(c.make);
            LogCapture log;
            errno = 0;
            EXPECT_EQ(zvte_connect(daemon.path().c_str()), nullptr);
            EXPECT_EQ(errno, EPROTOTYPE);
            EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error(kNotAStream)});
        }
        // The daemon's descriptors are gone with it: what is left open is the library's.
        EXPECT_EQ(open_fd_count(), before);
    }
}

namespace {

// A daemon in a child process: it listens at path as root or as kOtherUid, makes the event
// channel's pair as root or as kOtherUid, passes one end to the client, and stays until the
// client has gone. Between fork and exit the child makes system calls only.
class DaemonProcess {
public:
    DaemonProcess(const std::string &path, bool listen_as_other, bool pair_as_other) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            _exit(serve(address, listen_as_other, pair_as_other, ready[1]));
        }
        close(ready[1]);
        char byte;
        listening_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~DaemonProcess() {
        if (pid_ <= 0) return;
        int status;
        waitpid(pid_, &status, 0);
    }
    bool listening() const { return listening_; }

private:
    static bool become_other() {
        return setgroups(0, nullptr) == 0 && setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
               setresuid(kOtherUid, kOtherUid, kOtherUid) == 0;
    }

    static int serve(const sockaddr_un &address, bool listen_as_other, bool pair_as_other,
                     int ready) {
        if (listen_as_other && !become_other()) return 2;
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener, 1) != 0) {
            return 3;
        }
        if (write(ready, "L", 1) != 1) return 4;
        const int command = accept(listener, nullptr, nullptr);
        if (command == -1) return 5;
        if (pair_as_other && !listen_as_other && !become_other()) return 6;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 7;
        if (zvt_send_fds(command, &pair[1], 1, 'Z') != 0) return 8;
        char byte;
        while (read(command, &byte, 1) > 0) {
        }
        return 0;
    }

    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace

TEST(DaemonTrust, ADaemonOfAnotherUidIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "starting a daemon of another uid needs root";
    // The socket's folder belongs to the other uid, which listens there in some cases.
    TempDir dir;
    const std::string folder = dir.path("run");
    ASSERT_EQ(chmod(dir.dir().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), kOtherUid, kOtherUid), 0);
    const std::string path = folder + "/d.sock";
#ifdef ZVT_TRUSTED_DAEMON_UID
    const bool other_trusted = ZVT_TRUSTED_DAEMON_UID == kOtherUid;
#else
    const bool other_trusted = false;
#endif
    const std::string other = std::to_string(kOtherUid);
    struct Case {
        const char *what;
        bool listen_as_other;
        bool pair_as_other;
        std::string refusal;  // "" when the connection is made
    } cases[] = {
        {"listener and channel of root", false, false, ""},
        {"listener of another uid", true, true,
         "zvte_connect, refused the daemon at " + path + ": peer uid " + other +
             " is not trusted"},
        {"listener of root, channel made by another uid", false, true,
         "zvte_connect, refused the event channel: peer uid " + other + " is not trusted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        DaemonProcess daemon(path, c.listen_as_other, c.pair_as_other);
        ASSERT_TRUE(daemon.listening()) << "the daemon could not listen at " << path;
        const int before = open_fd_count();
        LogCapture log;
        errno = 0;
        zvte_connection *connection = zvte_connect(path.c_str());
        if (c.refusal.empty() || other_trusted) {
            EXPECT_NE(connection, nullptr);
            EXPECT_EQ(log.records(), std::vector<LogRecord>{});
            zvte_close(connection);
        } else {
            EXPECT_EQ(connection, nullptr);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error(c.refusal)});
        }
        EXPECT_EQ(open_fd_count(), before);
    }
    unlink(path.c_str());
}
