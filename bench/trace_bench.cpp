// Command round trips and 64 KiB image events through the protocol tracer, side by side with the
// same traffic through a bare relay that this benchmark builds (the same two extra hops: a process
// that accepts the client, connects to the daemon, hands the client an event channel of its own
// and forwards bytes both ways on both channels, decoding nothing) and straight to an identical
// daemon. Every benchmark iteration is one round in which each connection carries the same number
// of items, one after the other, in an order that changes from round to round, so that all meet
// the same state of the machine. The tracer runs as the program it is and writes its text trace
// to a file, as it does in use; with ZVT_BENCH_TRACE_CAPTURE=1 it also writes a capture file.
//
// Counters: traced_ns, relay_ns and direct_ns per item; vs_relay (tracer over relay: what
// decoding and tracing cost, the aim is at most 1.05) and vs_direct. The benchmark's own time is
// that of the traced items alone.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "fake_daemon.h"
#include "fixture.h"
#include "placement.h"
#include "way_order.h"
#include "transfer.h"
#include "zvte.h"

namespace zvt_bench {
namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "trace benchmark: %s: %s\n", what, strerror(errno));
    abort();
}

constexpr uint32_t kImageBytes = 64 * 1024;

// The image event that answers a subscription: event word 10, image state, sequence number, a
// 64 KiB image and an empty dead-pixel list.
std::vector<uint8_t> image_event() {
    const uint32_t head[4] = {ZVTE_CB_IMAGESUBSCRIPTIONRESULT, 1, 7, kImageBytes};
    const uint32_t dead_pixels = 0;
    std::vector<uint8_t> bytes(sizeof(head) + kImageBytes + sizeof(dead_pixels), 0x5A);
    memcpy(bytes.data(), head, sizeof(head));
    memcpy(bytes.data() + sizeof(head) + kImageBytes, &dead_pixels, sizeof(dead_pixels));
    return bytes;
}

// A daemon for one client: the fake daemon of tests/support, which passes the event channel with
// the library's descriptor passing, then answers every 4-byte command word with
// ZVTE_RESPONSE_OK until end of stream; a subscription command (12) is also answered with one
// image event.
class Daemon {
public:
    explicit Daemon(const std::string &path) {
        daemon_.pass_with(pass_with_library);
        if (!daemon_.listen(path, 1)) fail("daemon listen");
        thread_ = std::thread(&Daemon::serve, this);
    }
    ~Daemon() { thread_.join(); }

private:
    void serve() {
        pin_peer_thread();
        if (!daemon_.accept_client()) fail("daemon accept");
        zvt_test::Answers answers(ZVTE_RESPONSE_OK);
        answers.trigger = ZVTE_CMD_START_IMAGESUBSCRIPTION;
        answers.event = image_event();
        answers.event_fd = daemon_.event();
        zvt_test::answer_commands(daemon_.command(), answers);
        daemon_.close_client();
    }

    zvt_test::FakeDaemon daemon_;
    std::thread thread_;
};

// zvt_trace as a child process; stopped with SIGINT, as Ctrl-C stops it.
class Tracer {
public:
    Tracer(const std::string &listen, const std::string &daemon, const std::string &output) {
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            pin_hop_process();
            // ZVT_BENCH_TRACE_CAPTURE=1: it also writes a capture file beside the trace; a path
            // there names the file (a device such as /dev/null too).
            const char *with_capture = getenv("ZVT_BENCH_TRACE_CAPTURE");
            const bool capturing = with_capture != nullptr && strcmp(with_capture, "0") != 0 &&
                                   *with_capture != '\0';
            const std::string capture =
                capturing && *with_capture == '/' ? with_capture : output + ".pcapng";
            execl(ZVT_TRACE_PATH, ZVT_TRACE_PATH, "--listen", listen.c_str(), "--daemon",
                  daemon.c_str(), "--output", output.c_str(),
                  capturing ? "--capture" : static_cast<char *>(nullptr), capture.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // Listening once the trace's first line is there.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(output);
            std::string line;
            if (std::getline(in, line) && line.find("listening on") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fail("zvt_trace did not start");
    }
    ~Tracer() {
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "trace benchmark: zvt_trace ended with status %d\n", status);
        }
    }

private:
    pid_t pid_ = -1;
};

// The bare relay: a child process with the tracer's hops and none of its work. It accepts one
// client, connects to the daemon, takes the daemon's event channel, hands the client the end of
// a socketpair of its own (both with the library's descriptor passing), then forwards whatever
// arrives on any of the four sockets to its partner with plain blocking reads and writes, until
// a side closes. It is forked while the benchmark has no thread yet.
class Relay {
public:
    Relay(const std::string &listen, const std::string &daemon) : path_(listen) {
        const int listener = zvt_test::listen_at(listen, 1);
        if (listener < 0) fail("listen");
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            pin_hop_process();
            _exit(serve(listener, daemon.c_str()));
        }
        close(listener);
    }
    ~Relay() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        unlink(path_.c_str());
    }

private:
    static int serve(int listener, const char *daemon_path) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int daemon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, daemon_path, sizeof(address.sun_path) - 1);
        if (client < 0 || daemon < 0 ||
            connect(daemon, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            return 1;
        const int daemon_events = receive_with_library(daemon);
        const int client_events =
            daemon_events < 0 ? -1 : zvt_test::pass_event_channel(client, pass_with_library);
        if (client_events < 0) return 1;
        // Each socket and the one its bytes go to.
        const int from[4] = {client, daemon, daemon_events, client_events};
        const int to[4] = {daemon, client, client_events, daemon_events};
        pollfd fds[4];
        for (int i = 0; i < 4; ++i) fds[i] = {from[i], POLLIN, 0};
        static unsigned char buffer[256 * 1024];
        for (;;) {
            if (poll(fds, 4, -1) < 0) return 1;
            for (int i = 0; i < 4; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t got = read(from[i], buffer, sizeof(buffer));
                if (got <= 0 || !write_full(to[i], buffer, static_cast<size_t>(got))) return 0;
            }
        }
    }

    std::string path_;
    pid_t pid_ = -1;
};

// A connection straight to one daemon, one through the tracer to another and one through the
// relay to a third, in a temporary folder that goes with them.
class Setup {
public:
    Setup() {
        signal(SIGPIPE, SIG_IGN);
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/zvt-trace-bench-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) fail("mkdtemp");
        dir_ = pattern;
        // Started before the measured thread is pinned, so that the tracer does not inherit its
        // CPU: both hops run on ZVT_BENCH_HOP_CPU when it is set, else wherever the scheduler
        // puts them, as on a device.
        tracer_.reset(new Tracer(dir_ + "/trace.socket", dir_ + "/daemon.socket",
                                 dir_ + "/trace.txt"));
        relay_.reset(new Relay(dir_ + "/relay.socket", dir_ + "/relayed.socket"));
        pin_reader_thread();
        direct_daemon_.reset(new Daemon(dir_ + "/direct.socket"));
        traced_daemon_.reset(new Daemon(dir_ + "/daemon.socket"));
        relayed_daemon_.reset(new Daemon(dir_ + "/relayed.socket"));
        direct_ = zvte_connect((dir_ + "/direct.socket").c_str());
        traced_ = zvte_connect((dir_ + "/trace.socket").c_str());
        relayed_ = zvte_connect((dir_ + "/relay.socket").c_str());
        if (direct_ == nullptr || traced_ == nullptr || relayed_ == nullptr) fail("zvte_connect");
    }
    ~Setup() {
        zvte_close(direct_);
        zvte_close(traced_);
        zvte_close(relayed_);
        tracer_.reset();
        relay_.reset();
        direct_daemon_.reset();
        traced_daemon_.reset();
        relayed_daemon_.reset();
        unlink((dir_ + "/trace.txt").c_str());
        unlink((dir_ + "/trace.txt.pcapng").c_str());
        unlink((dir_ + "/trace.socket.lock").c_str());  // the tracer leaves its lock file
        rmdir(dir_.c_str());
    }
    zvte_connection *direct() const { return direct_; }
    zvte_connection *traced() const { return traced_; }
    zvte_connection *relayed() const { return relayed_; }

private:
    std::string dir_;
    std::unique_ptr<Daemon> direct_daemon_;
    std::unique_ptr<Daemon> traced_daemon_;
    std::unique_ptr<Daemon> relayed_daemon_;
    std::unique_ptr<Tracer> tracer_;
    std::unique_ptr<Relay> relay_;
    zvte_connection *direct_ = nullptr;
    zvte_connection *traced_ = nullptr;
    zvte_connection *relayed_ = nullptr;
};

Setup &setup() {
    static Setup instance;
    return instance;
}

// One command round trip.
bool round_trip(zvte_connection *connection) { return zvte_send_selftest(connection) == 0; }

// One subscription command and the 64 KiB image event it brings, read as the event loop reads it.
bool image_event_trip(zvte_connection *connection) {
    int32_t event;
    uint32_t words[2];
    uint8_t *image = nullptr;
    uint8_t *dead_pixels = nullptr;
    uint32_t image_length = 0;
    uint32_t dead_pixels_length = 0;
    const bool ok = zvte_send_start_imagesubscription(connection) == 0 &&
                    zvte_wait_event(connection, &event) == 0 &&
                    event == ZVTE_CB_IMAGESUBSCRIPTIONRESULT &&
                    zvte_get_msg(connection, words, sizeof(words)) == 0 &&
                    zvte_get_byte_buffer_msg(connection, &image, &image_length) == 0 &&
                    zvte_get_byte_buffer_msg(connection, &dead_pixels, &dead_pixels_length) == 0 &&
                    image_length == kImageBytes && image[kImageBytes - 1] == 0x5A &&
                    dead_pixels_length == 0;
    free(image);
    free(dead_pixels);
    return ok;
}

// The three connections side by side: batch items each per round, in the order of way_at.
template <typename Item>
void side_by_side(benchmark::State &state, size_t batch, Item item) {
    using Clock = std::chrono::steady_clock;
    zvte_connection *const ways[3] = {setup().traced(), setup().relayed(), setup().direct()};
    double total[3] = {0, 0, 0};
    size_t round = 0;
    bool failed = false;
    for (auto _ : state) {
        double traced_seconds = 0;
        for (size_t step = 0; step < 3 && !failed; ++step) {
            const size_t way = way_at(round, step);
            const Clock::time_point start = Clock::now();
            for (size_t i = 0; i < batch && !failed; ++i) failed = !item(ways[way]);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            total[way] += seconds;
            if (way == 0) traced_seconds = seconds;
        }
        if (failed) {
            state.SkipWithError("an item failed");
            break;
        }
        state.SetIterationTime(traced_seconds);
        ++round;
    }
    if (failed || round == 0) return;
    const double items = static_cast<double>(round * batch);
    state.SetItemsProcessed(static_cast<int64_t>(round * batch));
    state.counters["traced_ns"] = total[0] / items * 1e9;
    state.counters["relay_ns"] = total[1] / items * 1e9;
    state.counters["direct_ns"] = total[2] / items * 1e9;
    state.counters["vs_relay"] = total[0] / total[1];
    state.counters["vs_direct"] = total[0] / total[2];
}

void trace_round_trip(benchmark::State &state) { side_by_side(state, 32, round_trip); }
void trace_image_event(benchmark::State &state) { side_by_side(state, 8, image_event_trip); }

BENCHMARK(trace_round_trip)->Name("trace_round_trip")->UseManualTime();
BENCHMARK(trace_image_event)->Name("trace_image_event")->UseManualTime();

}  // namespace
}  // namespace zvt_bench
