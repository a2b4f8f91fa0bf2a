// Fuzzes connecting: zvte_connect against a daemon (the fake daemon of tests/support and its raw
// descriptor passing, fd_passing.c, both plain POSIX calls) that opens
// each connection with what the input says (ordinary bytes, a descriptor-passing message with
// zero to three descriptors of different kinds, or nothing at all) and then the rest of the input
// as the reply to the first command. The target checks that a connection comes back exactly when
// the first message carries a descriptor and that descriptor is a stream socket (anything else is
// refused with one line), that its event channel is that descriptor's file, that
// the first command reads its response code from what follows, and that no descriptor is left
// open, whichever way it went. A signal that lands while zvte_connect waits for the daemon ends
// that wait as a cancel would, and zvte_connect then fails cleanly: the daemon can deliver one.
//
// Input: the daemon's bytes, then (read from the end) five plan bytes: whether the daemon closes
// at once, how many ordinary bytes precede the descriptor message and whether a signal comes
// first, how many descriptors it carries, their kind, and how many data bytes it has.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fuzzer/FuzzedDataProvider.h>

#include "fake_daemon.h"
#include "fd_passing.h"
#include "fuzz_support.h"

using namespace zvt_fuzz;

namespace {

// Listens from LLVMFuzzerInitialize on; its folder goes when the fuzzer exits normally (the end
// of a run or of a replay). A crash skips this; scripts/test.sh runs everything in a temporary
// folder of its own and removes that.
zvt_test::FakeDaemon g_daemon;

struct Plan {
    bool signal_first;  // a signal reaches the client while it waits for the opening message
    bool close_at_once;
    Bytes before;   // ordinary bytes sent before the descriptor message
    size_t fd_count;
    int fd_kind;    // 0 socket, 1 pipe, 2 /dev/null
    Bytes message;  // the descriptor message's data bytes (at least one)
    Bytes rest;     // everything after it
};

// Opens a descriptor of the planned kind and, for a socket or a pipe, its other end.
void open_passed(int kind, int *passed, int *other) {
    int fds[2];
    *other = -1;
    if (kind == 0) {
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
        *passed = fds[0];
        *other = fds[1];
    } else if (kind == 1) {
        FUZZ_CHECK(pipe(fds) == 0, "pipe");
        *passed = fds[0];
        *other = fds[1];
    } else {
        *passed = open("/dev/null", O_RDWR);
        FUZZ_CHECK(*passed >= 0, "open /dev/null");
    }
}

// Sends bytes until the client goes away (it closes as soon as the opening fails); returns
// false once it has.
bool send_all(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
        FUZZ_CHECK(n > 0, "daemon send");
        done += static_cast<size_t>(n);
    }
    return true;
}

// Set by the handler: the daemon sends nothing until the signal has been handled, so that it
// cannot wake the wait first.
std::atomic<bool> g_signal_handled{false};

void note_signal(int) { g_signal_handled.store(true); }

// Waits until the thread sleeps in poll: the file names the system call only while it is blocked.
void wait_until_polling(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number && number == SYS_poll) return;
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "zvte_connect never waited");
        std::this_thread::yield();
    }
}

// The daemon's side of one connection; leaves the accepted socket in *accepted, half-closed.
void serve(const Plan &plan, const std::vector<int> &passed, int *accepted, std::string *error,
           pthread_t client, pid_t client_tid) {
    const int fd = g_daemon.accept_connection();
    FUZZ_CHECK(fd >= 0, "accept");
    *accepted = fd;
    if (plan.signal_first) {
        wait_until_polling(client_tid);
        g_signal_handled.store(false);
        pthread_kill(client, SIGUSR1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!g_signal_handled.load()) {
            FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "the signal was not handled");
            std::this_thread::yield();
        }
    }
    if (!plan.close_at_once && send_all(fd, plan.before)) {
        const ssize_t sent = zvt_send_message(fd, plan.message.data(), plan.message.size(),
                                              passed.data(), passed.size());
        FUZZ_CHECK(sent == static_cast<ssize_t>(plan.message.size()) ||
                       (sent < 0 && (errno == EPIPE || errno == ECONNRESET)),
                   "daemon sendmsg");
        if (sent < 0) *error = std::string("sendmsg: ") + strerror(errno);
        if (sent > 0 && !send_all(fd, plan.rest)) *error = "client gone";
    }
    FUZZ_CHECK(shutdown(fd, SHUT_WR) == 0, "daemon shutdown");
}

ino_t inode_of(int fd) {
    struct stat st;
    FUZZ_CHECK(fstat(fd, &st) == 0, "fstat");
    return st.st_ino;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(g_daemon.listen_in_temp_folder(4), std::string("listen: ") + strerror(errno));
    // A handler without SA_RESTART: the signal interrupts poll(), as an unrelated signal in the
    // service's process would.
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    FUZZ_CHECK(sigaction(SIGUSR1, &action, nullptr) == 0, "sigaction");
    initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    Plan plan;
    plan.close_at_once = input.ConsumeIntegral<uint8_t>() % 8 == 0;
    const uint8_t before = input.ConsumeIntegral<uint8_t>();
    const size_t before_length = before % 4 == 0 ? 1 : 0;
    plan.signal_first = (before & 0x70) == 0x10;
    plan.fd_count = input.ConsumeIntegral<uint8_t>() % 4;
    plan.fd_kind = input.ConsumeIntegral<uint8_t>() % 3;
    const size_t message_length = 1 + input.ConsumeIntegral<uint8_t>() % 4;
    const Bytes stream = input.ConsumeRemainingBytes<uint8_t>();
    size_t at = 0;
    auto take = [&](size_t n) {
        Bytes out(n, 0);
        for (size_t i = 0; i < n && at < stream.size(); ++i) out[i] = stream[at++];
        return out;
    };
    plan.before = take(before_length);
    plan.message = take(message_length);
    plan.rest.assign(stream.begin() + static_cast<long>(at), stream.end());

    const DescriptorCheck descriptors;
    clear_log();
    std::vector<int> passed, others;
    for (size_t i = 0; i < plan.fd_count; ++i) {
        int fd, other;
        open_passed(plan.fd_kind, &fd, &other);
        passed.push_back(fd);
        if (other != -1) others.push_back(other);
    }
    const ino_t expected_inode = passed.empty() ? 0 : inode_of(passed[0]);

    // libFuzzer's timeout alarm is a signal, and a signal ends a wait with -EINTR just as a cancel
    // does, so zvte_connect would fail when it lands while it waits for the daemon. The alarm is
    // kept off this thread and the daemon's (it goes to libFuzzer's own thread instead).
    sigset_t alarm, saved_mask;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved_mask);

    int accepted = -1;
    std::string daemon_error;
    const pthread_t client = pthread_self();
    const pid_t client_tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread daemon([&] { serve(plan, passed, &accepted, &daemon_error, client, client_tid); });
    zvte_connection *connection = zvte_connect(g_daemon.path().c_str());
    daemon.join();
    for (int fd : passed) close(fd);

    const bool passes_descriptor =
        !plan.signal_first && !plan.close_at_once && plan.before.empty() && plan.fd_count > 0;
    // Only a connected Unix-domain stream socket is taken as the event channel.
    const bool expect_connection = passes_descriptor && plan.fd_kind == 0;
    if (expect_connection != (connection != nullptr)) {
        std::string log;
        for (const LogRecord &r : log_records()) log += " [" + r.message + "]";
        fail(__FILE__, __LINE__,
             std::string(expect_connection ? "zvte_connect failed" : "zvte_connect succeeded") +
                 "; log:" + log + "; daemon: " + daemon_error);
    }
    if (connection != nullptr) {
        FUZZ_CHECK(connection->command_endpoint != nullptr && connection->event_endpoint != nullptr,
                   "both endpoints set");
        FUZZ_CHECK(inode_of(connection->event_endpoint->socket_fd) == expected_inode,
                   "event channel is the first descriptor passed");
        // The descriptor message's other data bytes and the rest precede the response code.
        Bytes replies(plan.message.begin() + 1, plan.message.end());
        replies.insert(replies.end(), plan.rest.begin(), plan.rest.end());
        Stream model(replies.data(), replies.size());
        uint32_t code = 0;
        int expected = model.read_u32(&code);
        std::vector<std::string> log;
        if (expected == 0 && code != ZVTE_RESPONSE_OK) {
            expected = -EIO;
            if (code == ZVTE_RESPONSE_NOT_SUPPORTED) {
                expected = -EOPNOTSUPP;
                log.push_back("zvt_handle_msg_response, Command: 8 not supported by HAL.");
            } else if (code == ZVTE_RESPONSE_FAILURE) {
                log.push_back("zvt_handle_msg_response, Got failure response on HAL command: 8.");
            } else {
                log.push_back("zvt_handle_msg_response, Unknown reponse code: " +
                              std::to_string(static_cast<int32_t>(code)) + " received from HAL.");
            }
        }
        FUZZ_CHECK_EQ(zvte_send_selftest(connection), expected, "first command status");
        expect_socket_errors(log);
        Bytes word(4);
        FUZZ_CHECK(recv(accepted, word.data(), 4, MSG_DONTWAIT) == 4 && get_u32(word.data()) == 8,
                   "command word 8 on the command channel");
        zvte_close(connection);
    } else if (passes_descriptor) {
        expect_socket_errors({"zvte_connect, refused the event channel: not a connected "
                              "Unix-domain stream socket"});
    } else {
        expect_socket_errors({});
    }
    close(accepted);
    for (int fd : others) close(fd);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    descriptors.expect_none_left();
    return 0;
}
