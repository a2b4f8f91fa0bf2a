// The socket transport against plain POSIX peers: creation and its failures, cancellable waits,
// exact-length transfers, descriptor passing.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"
#include "zvte_socket.h"

using namespace zvt_test;

namespace {

// Asserts at scope end that no descriptor was left open or closed by the code in the scope.
class NoDescriptorLeak {
public:
    // The count is taken here and compared in the destructor. Objects declared after the check are
    // destroyed first, so descriptors they still own do not count as leaks.
    NoDescriptorLeak() : before_(open_fd_count()) {}
    ~NoDescriptorLeak() { EXPECT_EQ(open_fd_count(), before_) << "descriptors leaked"; }
private:
    int before_;
};

// A passed descriptor arrives under a different number, so identity is judged by device and inode,
// which differ between two separate sockets. If either fstat fails the answer is false, so a
// closed descriptor matches nothing.
bool same_open_file(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// O_NONBLOCK is a file status flag read with F_GETFL; close-on-exec is a descriptor flag and needs
// F_GETFD, which the tests call directly.
int status_flags(int fd) { return fcntl(fd, F_GETFL); }

// A path of exactly length characters inside dir.
std::string path_of_length(const TempDir &dir, size_t length) {
    std::string path = dir.path("");
    // length must be at least the size of the directory prefix: the subtraction is unsigned and
    // would otherwise wrap to a huge count.
    path.append(length - path.size(), 'p');
    return path;
}

// An endpoint whose socket is one end of a socketpair; the other end is the peer.
struct WrappedPair {
    // Declared before endpoint because members are initialised in declaration order and the
    // endpoint is built from this pair.
    SocketPair pair;
    zvte_socket_t *endpoint;
    // release_a gives the descriptor up to the endpoint, whose delete closes it.
    WrappedPair() : endpoint(zvte_socket_from_sockfd(pair.release_a())) {}
    ~WrappedPair() { zvte_socket_delete(endpoint); }
    int peer() const { return pair.b; }
};

}  // namespace

TEST(SocketPath, LongestPathIsAcceptedAndOneMoreIsRefused) {
    TempDir dir;
    // On Linux sun_path holds 108 bytes, so 107 characters plus the terminating null fill it
    // exactly.
    const std::string longest = path_of_length(dir, 107);
    {
        NoDescriptorLeak check;
        zvte_socket_t *listener = zvte_socket_unix_create(longest.c_str());
        ASSERT_NE(listener, nullptr);
        // Connecting succeeds before any accept, because the kernel queues the connection on the
        // listening socket. That lets one thread play both sides.
        zvte_socket_t *client = zvte_socket_unix_connect(longest.c_str());
        ASSERT_NE(client, nullptr);
        zvte_socket_delete(client);
        zvte_socket_delete(listener);
    }

    // With 108 characters no byte is left for the terminating null.
    const std::string too_long = path_of_length(dir, 108);
    using Create = zvte_socket_t *(*)(const char *);
    // Both functions share one signature, so the same expectations run against each, with a fresh
    // log and descriptor count per turn.
    for (Create create : {Create{zvte_socket_unix_create}, Create{zvte_socket_unix_connect}}) {
        LogCapture log;
        NoDescriptorLeak check;
        // Cleared so that the EOVERFLOW seen below must come from this call and not from an
        // earlier one.
        errno = 0;
        EXPECT_EQ(create(too_long.c_str()), nullptr);
        EXPECT_EQ(errno, EOVERFLOW);
        EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error("socket path too long")});
    }
}

TEST(SocketCreate, ListenerIsNonBlockingAndReplacesAStaleSocketFile) {
    TempDir dir;
    const std::string path = dir.path("stale.sock");
    zvte_socket_t *first = zvte_socket_unix_create(path.c_str());
    ASSERT_NE(first, nullptr);
    zvte_socket_delete(first);  // leaves the socket file behind

    // bind refuses a path that already exists, so this second create on the same path can succeed
    // only if the leftover file is removed first.
    zvte_socket_t *listener = zvte_socket_unix_create(path.c_str());
    ASSERT_NE(listener, nullptr);
    // F_GETFL also returns the access mode and other bits, so the flag is masked out before the
    // comparison.
    EXPECT_EQ(status_flags(listener->socket_fd) & O_NONBLOCK, O_NONBLOCK);
    // Neither end of the cancel pipe blocks: a full pipe must not hang a cancel, and an empty one
    // tells a waiter that another waiter took the byte.
    EXPECT_EQ(status_flags(listener->cancel_read_fd) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(status_flags(listener->cancel_write_fd) & O_NONBLOCK, O_NONBLOCK);

    // A plain POSIX client can reach it.
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(client);
    zvte_socket_delete(listener);
}

TEST(SocketCreate, FailuresLogAndLeaveNothingOpen) {
    TempDir dir;
    struct Case {
        const char *what;
        zvte_socket_t *(*create)(const char *);
        std::string path;
        // The number in the message is the negated errno: -2 is ENOENT, which both cases provoke,
        // once through a missing directory and once through a missing file.
        std::string message;
    } cases[] = {
        {"bind in a missing directory", zvte_socket_unix_create, dir.path("missing/x.sock"),
         "failed to bind socket -2\n"},
        {"connect to no file", zvte_socket_unix_connect, dir.path("absent.sock"),
         "failed to connect socket -2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        NoDescriptorLeak check;
        EXPECT_EQ(c.create(c.path.c_str()), nullptr);
        EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error(c.message)});
    }

    // A socket file with nobody listening refuses the connection.
    const std::string dead = dir.path("dead.sock");
    // Create followed by delete leaves a socket file that no process listens on. Connecting to it
    // gives ECONNREFUSED (111), unlike the ENOENT of an absent file.
    zvte_socket_delete(zvte_socket_unix_create(dead.c_str()));
    LogCapture log;
    NoDescriptorLeak check;
    EXPECT_EQ(zvte_socket_unix_connect(dead.c_str()), nullptr);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error("failed to connect socket -111\n")});
}

TEST(SocketAccept, WithoutPendingConnectionFailsAtOnce) {
    TempDir dir;
    zvte_socket_t *listener = zvte_socket_unix_create(dir.path("l.sock").c_str());
    ASSERT_NE(listener, nullptr);
    LogCapture log;
    {
        // This scope ends before the listener is deleted. The listener was already open at the
        // first count, so closing it inside the scope would make the second count one too low.
        NoDescriptorLeak check;
        EXPECT_EQ(zvte_socket_accept(listener), nullptr);
    }
    EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error("accept failed\n")});
    zvte_socket_delete(listener);
}

TEST(SocketAccept, WaitsInPollAndAcceptsABlockingSocket) {
    TempDir dir;
    const std::string path = dir.path("l.sock");
    zvte_socket_t *listener = zvte_socket_unix_create(path.c_str());
    ASSERT_NE(listener, nullptr);
    zvte_socket_t *client = zvte_socket_unix_connect(path.c_str());
    ASSERT_NE(client, nullptr);
    // The client's connection is already queued, so the wait ends at once and returns the ready
    // events themselves, not a zero status.
    EXPECT_EQ(zvte_socket_poll(listener, POLLIN), POLLIN);
    zvte_socket_t *accepted = zvte_socket_accept(listener);
    ASSERT_NE(accepted, nullptr);
    // The listener's non-blocking mode does not carry over to the accepted socket. This differs
    // from zvte_socket_from_sockfd, which switches the socket it wraps to non-blocking.
    EXPECT_EQ(status_flags(accepted->socket_fd) & O_NONBLOCK, 0);

    const uint32_t word = 0x01020304;
    // Four bytes fit in the socket buffer, so the write finishes before anyone reads and no second
    // thread is needed.
    EXPECT_EQ(zvte_socket_write(client, &word, 4), 0);
    uint32_t got = 0;
    EXPECT_EQ(zvte_socket_read(accepted, &got, 4), 0);
    EXPECT_EQ(got, word);
    zvte_socket_delete(accepted);
    zvte_socket_delete(client);
    zvte_socket_delete(listener);
}

// No descriptor the transport opens may outlive an exec of the process: the listener, the
// connected endpoint and the accepted one, each with its socket and both ends of its cancel pipe.
TEST(SocketCreate, EveryDescriptorOfACreatedEndpointIsCloseOnExec) {
    TempDir dir;
    const std::string path = dir.path("l.sock");
    zvte_socket_t *listener = zvte_socket_unix_create(path.c_str());
    ASSERT_NE(listener, nullptr);
    zvte_socket_t *client = zvte_socket_unix_connect(path.c_str());
    ASSERT_NE(client, nullptr);
    zvte_socket_t *accepted = zvte_socket_accept(listener);
    ASSERT_NE(accepted, nullptr);
    const struct {
        const char *what;
        const zvte_socket_t *endpoint;
    } cases[] = {{"zvte_socket_unix_create", listener},
                 {"zvte_socket_unix_connect", client},
                 {"zvte_socket_accept", accepted}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing for equality also catches a failed fcntl, since -1 is not FD_CLOEXEC.
        EXPECT_EQ(fcntl(c.endpoint->socket_fd, F_GETFD), FD_CLOEXEC) << "socket";
        EXPECT_EQ(fcntl(c.endpoint->cancel_read_fd, F_GETFD), FD_CLOEXEC) << "cancel read end";
        EXPECT_EQ(fcntl(c.endpoint->cancel_write_fd, F_GETFD), FD_CLOEXEC) << "cancel write end";
    }
    zvte_socket_delete(accepted);
    zvte_socket_delete(client);
    zvte_socket_delete(listener);
}

TEST(SocketWrap, TakesTheDescriptorOverInEveryCase) {
    // Declared before the pair, so the pair's remaining end is closed before the final count.
    NoDescriptorLeak check;
    EXPECT_EQ(zvte_socket_from_sockfd(-1), nullptr);
    zvte_socket_delete(nullptr);

    SocketPair pair;
    // The number is kept because the endpoint is gone by the time the last check asks whether this
    // descriptor is still open.
    const int fd = pair.release_a();
    zvte_socket_t *endpoint = zvte_socket_from_sockfd(fd);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->socket_fd, fd);
    EXPECT_EQ(status_flags(fd) & O_NONBLOCK, O_NONBLOCK);
    zvte_socket_delete(endpoint);
    // Nothing may open a descriptor between the delete and this call: the kernel hands out the
    // lowest free number and could reuse this one.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "delete closes the wrapped socket";
}

TEST(SocketTransfer, ReadsAndWritesExactBytes) {
    WrappedPair w;
    const Bytes sent = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(zvte_socket_write(w.endpoint, sent.data(), sent.size()), 0);
    EXPECT_EQ(read_exact(w.peer(), sent.size()), sent);
    // Nothing follows the seven bytes, so the write adds no framing of its own after the payload.
    EXPECT_EQ(read_available(w.peer()), Bytes{});

    write_all(w.peer(), sent);
    Bytes got(sent.size());
    EXPECT_EQ(zvte_socket_read(w.endpoint, got.data(), got.size()), 0);
    EXPECT_EQ(got, sent);
}

TEST(SocketTransfer, AssemblesAnItemThatArrivesInPieces) {
    WrappedPair w;
    std::thread peer([&] {
        // Single bytes with pauses between them make the reader meet a partly arrived item, so one
        // read call that returns early is not enough.
        for (uint8_t b = 0; b < 8; ++b) {
            write_all(w.peer(), Bytes{b});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Bytes got(8);
    EXPECT_EQ(zvte_socket_read(w.endpoint, got.data(), got.size()), 0);
    peer.join();
    EXPECT_EQ(got, (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(SocketTransfer, WritesMoreThanTheSocketHoldsAtOnce) {
    WrappedPair w;
    Bytes big(4 << 20);
    // The pattern repeats only every 256 bytes because 7 is odd: index 37 gives 259, stored as 3.
    // Lost or shifted chunks therefore show up in the comparison unless the shift is a multiple of
    // 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    Bytes received;
    // The peer has to drain while the write runs; with no reader the write would wait for room
    // indefinitely.
    std::thread peer([&] { received = read_exact(w.peer(), big.size()); });
    EXPECT_EQ(zvte_socket_write(w.endpoint, big.data(), big.size()), 0);
    peer.join();
    EXPECT_EQ(received, big);
}

TEST(SocketTransfer, PeerClosingMidItemGivesOneAndKeepsWhatArrived) {
    WrappedPair w;
    write_all(w.peer(), Bytes{0xAA, 0xBB});
    // Bytes already queued stay readable after the peer closes, so the reader gets 0xAA and 0xBB
    // first and the end of the stream after them.
    close(w.pair.release_b());
    uint8_t got[4] = {0, 0, 0, 0};
    // The result 1 separates an early end of stream from a complete item (0) and from an error or
    // cancel (negative).
    EXPECT_EQ(zvte_socket_read(w.endpoint, got, 4), 1);
    EXPECT_EQ(got[0], 0xAA);
    EXPECT_EQ(got[1], 0xBB);
}

TEST(SocketTransfer, WriteToAClosedPeerGivesEpipeWithoutSignal) {
    // The default disposition would kill the process if SIGPIPE were raised.
    struct sigaction previous;
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    // The old disposition is saved and put back at the end, so later tests in this process are
    // unaffected.
    sigaction(SIGPIPE, &default_action, &previous);

    WrappedPair w;
    close(w.pair.release_b());
    const uint32_t word = 8;
    EXPECT_EQ(zvte_socket_write(w.endpoint, &word, 4), -EPIPE);

    SocketPair pair;
    zvte_socket_t *endpoint = zvte_socket_from_sockfd(pair.release_a());
    close(pair.release_b());
    // Descriptor 0 is only something to pass; the closed peer decides the result.
    EXPECT_EQ(zvte_socket_send_fd(endpoint, 0), -EPIPE);
    zvte_socket_delete(endpoint);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SocketTransfer, ZeroLengthNeitherWaitsNorConsumesACancel) {
    WrappedPair w;
    ASSERT_EQ(zvte_socket_cancel(w.endpoint), 0);
    // A null buffer is accepted when the length is zero. With a cancel already pending, a call
    // that entered the wait would return -EINTR here.
    EXPECT_EQ(zvte_socket_read(w.endpoint, nullptr, 0), 0);
    EXPECT_EQ(zvte_socket_write(w.endpoint, nullptr, 0), 0);
    EXPECT_EQ(read_available(w.peer()), Bytes{});
    uint8_t byte;
    EXPECT_EQ(zvte_socket_read(w.endpoint, &byte, 1), -EINTR) << "the cancel is still pending";
}

TEST(SocketTransfer, InvalidDescriptorReportsOtherCondition) {
    // poll reports POLLNVAL only: neither the readiness asked for nor a cancel.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Duplicating and closing yields a number that was valid a moment ago and is now unused, while
    // the pipe stays open to serve as a working cancel pipe.
    const int closed = dup(pipe_fds[0]);
    close(closed);
    // Built by hand to hold a dead socket descriptor, so it is never passed to zvte_socket_delete;
    // the pipe ends are closed directly below.
    zvte_socket_t endpoint = {closed, pipe_fds[0], pipe_fds[1]};
    uint8_t byte;
    EXPECT_EQ(zvte_socket_poll(&endpoint, POLLIN), 16);
    EXPECT_EQ(zvte_socket_read(&endpoint, &byte, 1), 16);
    EXPECT_EQ(zvte_socket_write(&endpoint, &byte, 1), 16);
    // Read and write pass the poll result through unchanged, but here it becomes -1, because a
    // positive value would look like a received descriptor.
    EXPECT_EQ(zvte_socket_recv_fd(&endpoint), -1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(SocketCancel, PendingCancelEndsTheNextWaitWithoutConsumingData) {
    WrappedPair w;
    write_all(w.peer(), Bytes{0x42});
    ASSERT_EQ(zvte_socket_cancel(w.endpoint), 0);
    uint8_t byte = 0;
    // Data and cancel are both ready, and the cancel wins. The byte stays in the socket for the
    // second read.
    EXPECT_EQ(zvte_socket_read(w.endpoint, &byte, 1), -EINTR);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(zvte_socket_read(w.endpoint, &byte, 1), 0);
    EXPECT_EQ(byte, 0x42);
}

TEST(SocketCancel, NCancelsEndNWaits) {
    WrappedPair w;
    const int n = 3;
    for (int i = 0; i < n; ++i) ASSERT_EQ(zvte_socket_cancel(w.endpoint), 0);
    uint8_t byte;
    for (int i = 0; i < n; ++i) {
        // Each wait takes exactly one cancel. Three cancels end waits 0, 1 and 2; a fourth left
        // over would make the read below fail with -EINTR.
        EXPECT_EQ(zvte_socket_poll(w.endpoint, POLLIN), -EINTR) << "wait " << i;
    }
    write_all(w.peer(), Bytes{7});
    EXPECT_EQ(zvte_socket_read(w.endpoint, &byte, 1), 0);
    EXPECT_EQ(byte, 7);
}

TEST(SocketCancel, FullCancelPipeFailsInsteadOfBlocking) {
    WrappedPair w;
    // Cancels that nobody consumes fill the pipe; the one that no longer fits must return.
    std::atomic<bool> done{false};
    // Plain integers are enough: the canceller alone writes them while it runs, and they are read
    // here only after the join.
    int accepted = 0, status = 0;
    // The loop also stops after 1 << 22 (4194304) accepted cancels, so a cancel that never fails
    // ends with status 0 and the -EAGAIN check reports it.
    std::thread canceller([&] {
        while ((status = zvte_socket_cancel(w.endpoint)) == 0 && accepted < (1 << 22)) ++accepted;
        done = true;
    });
    // A blocked cancel would never set done, so the wait is bounded to turn a hang into a reported
    // failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done) << "zvte_socket_cancel blocked on a full pipe";
    canceller.join();
    EXPECT_EQ(status, -EAGAIN);
    EXPECT_GT(accepted, 0);
    // Every accepted cancel is still pending and ends one wait.
    for (int i = 0; i < accepted; ++i) ASSERT_EQ(zvte_socket_poll(w.endpoint, POLLIN), -EINTR);
    write_all(w.peer(), Bytes{3});
    // POLLIN rather than -EINTR shows that the pipe is empty again: the number of waits ended
    // equals the number of cancels accepted.
    EXPECT_EQ(zvte_socket_poll(w.endpoint, POLLIN), POLLIN);
}

TEST(SocketCancel, EndsAWaitInProgress) {
    WrappedPair w;
    pid_t waiter_tid = 0;
    std::atomic<bool> started{false};
    int status = 0;
    std::thread waiter([&] {
        waiter_tid = current_tid();
        // Set after waiter_tid is written: this atomic store publishes the plain thread id to the
        // main thread, which reads it only once started is true.
        started = true;
        uint8_t byte;
        status = zvte_socket_read(w.endpoint, &byte, 1);
    });
    while (!started) std::this_thread::yield();
    // Cancelling earlier would leave a pending cancel for a wait not yet begun, which is a
    // different case from interrupting a sleeping thread.
    wait_until_blocked(waiter_tid);
    EXPECT_EQ(zvte_socket_cancel(w.endpoint), 0);
    waiter.join();
    EXPECT_EQ(status, -EINTR);
    // The cancel byte was consumed: the next wait proceeds normally.
    write_all(w.peer(), Bytes{1});
    uint8_t byte;
    EXPECT_EQ(zvte_socket_read(w.endpoint, &byte, 1), 0);
}

class DescriptorPassing : public ::testing::Test {
protected:
    WrappedPair w;
};

TEST_F(DescriptorPassing, SendFdGivesThePeerTheSameOpenFile) {
    SocketPair passed;
    ASSERT_EQ(zvte_socket_send_fd(w.endpoint, passed.a), 0);

    // On a stream socket a descriptor travels with at least one byte of ordinary data, so there
    // must be room to receive one.
    uint8_t byte;
    iovec data = {&byte, 1};
    // The kernel writes cmsghdr structures into this buffer, so it needs their alignment; 64 bytes
    // leave room for more than the one descriptor expected.
    alignas(cmsghdr) uint8_t control[64];
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ASSERT_EQ(recvmsg(w.peer(), &msg, 0), 1);
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(cmsg, nullptr);
    EXPECT_EQ(cmsg->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(cmsg->cmsg_type, SCM_RIGHTS);
    // This length means exactly one int follows the header, so a single descriptor was passed.
    EXPECT_EQ(cmsg->cmsg_len, CMSG_LEN(sizeof(int)));
    int received;
    // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
    memcpy(&received, CMSG_DATA(cmsg), sizeof(int));
    EXPECT_TRUE(same_open_file(received, passed.a));
    EXPECT_EQ(fcntl(passed.a, F_GETFD), 0) << "the sender keeps its own copy";
    close(received);
}

TEST_F(DescriptorPassing, RecvFdTakesThePassedDescriptor) {
    SocketPair passed;
    send_fds(w.peer(), {passed.a});
    const int fd = zvte_socket_recv_fd(w.endpoint);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(same_open_file(fd, passed.a));
    EXPECT_EQ(read_available(w.peer()), Bytes{}) << "nothing else was sent";
    uint8_t byte;
    write_all(w.peer(), Bytes{9});
    // If the byte that carried the descriptor were still queued, this read would return it instead
    // of 9.
    EXPECT_EQ(zvte_socket_read(w.endpoint, &byte, 1), 0) << "the data byte was consumed with it";
    EXPECT_EQ(byte, 9);
    close(fd);
}

TEST_F(DescriptorPassing, SecondDescriptorIsClosedAndTheFirstHandedOut) {
    SocketPair first, second;
    // Counted after both pairs are open, so only what the receive adds can change it.
    const int before = open_fd_count();
    send_fds(w.peer(), {first.a, second.a});
    const int fd = zvte_socket_recv_fd(w.endpoint);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(same_open_file(fd, first.a));
    // Receiving installs both descriptors in this process; a count of before + 1 shows that the
    // second was closed and not just ignored.
    EXPECT_EQ(open_fd_count(), before + 1) << "only the handed-out descriptor is new";
    close(fd);
}

TEST_F(DescriptorPassing, CredentialsAreNotTakenForADescriptor) {
    // With SO_PASSCRED the kernel puts the sender's credentials first; their first word is the
    // sender's pid, which must not be handed out as a descriptor.
    const int on = 1;
    ASSERT_EQ(setsockopt(w.endpoint->socket_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
    SocketPair passed;
    const int before = open_fd_count();
    send_fds(w.peer(), {passed.a});
    EXPECT_EQ(zvte_socket_recv_fd(w.endpoint), -1);
    // The call refuses the whole message, so the descriptor that came with it must not stay open
    // either.
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DescriptorPassing, RecvFdFailures) {
    {
        NoDescriptorLeak check;
        write_all(w.peer(), Bytes{1, 2, 3});
        EXPECT_EQ(zvte_socket_recv_fd(w.endpoint), -1) << "ordinary data without a descriptor";
        ASSERT_EQ(zvte_socket_cancel(w.endpoint), 0);
        // A cancel keeps its own result, so a caller can tell it from the -1 of a message without
        // a descriptor.
        EXPECT_EQ(zvte_socket_recv_fd(w.endpoint), -EINTR);
    }
    close(w.pair.release_b());
    // Drains what the three-byte message may have left, so that the last call meets the end of the
    // stream and not ordinary data.
    read_available(w.endpoint->socket_fd);
    // Starts after the peer's end is closed, since that close would otherwise change the count.
    NoDescriptorLeak check;
    EXPECT_EQ(zvte_socket_recv_fd(w.endpoint), -1) << "peer closed";
}
