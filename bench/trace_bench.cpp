// Command round trip through the protocol tracer: zvte_send_selftest() over zvt_trace to a daemon
// that answers OK, side by side with the same call straight to an identical daemon. Every
// benchmark iteration is one round in which each connection makes the same number of round
// trips, one after the other, in an order that alternates from round to round, so that both meet
// the same state of the machine. The tracer runs as the program it is and writes its text trace
// to a file, as it does in use.
//
// Counters: traced_ns and direct_ns per round trip, added_us the difference (what the tracer
// costs a command; the aim is at most 50 µs), vs_direct the ratio. The benchmark's own time is
// that of the traced round trips alone.

#include <errno.h>
#include <fcntl.h>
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

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "fd_passing.h"
#include "placement.h"
#include "transfer.h"
#include "zvte.h"

namespace zvt_bench {
namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "trace benchmark: %s: %s\n", what, strerror(errno));
    abort();
}

// A daemon for one client, with plain POSIX calls: accepts, passes an event channel with one
// data byte, then answers every 4-byte command word with ZVTE_RESPONSE_OK until end of stream.
class Daemon {
public:
    explicit Daemon(const std::string &path) : path_(path) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address),
                                  sizeof(address)) != 0 || listen(listener_, 1) != 0) {
            fail("daemon listen");
        }
        thread_ = std::thread(&Daemon::serve, this);
    }
    ~Daemon() {
        thread_.join();
        close(listener_);
        unlink(path_.c_str());
    }

private:
    void serve() {
        pin_peer_thread();
        const int command = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int event[2];
        if (command < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, event) != 0) {
            fail("daemon accept");
        }
        if (zvt_send_fds(command, &event[1], 1, 1) != 0) fail("daemon sendmsg");
        close(event[1]);
        const uint32_t ok = ZVTE_RESPONSE_OK;
        uint32_t word;
        while (read_full(command, &word, sizeof(word))) {
            if (!write_full(command, &ok, sizeof(ok))) break;
        }
        close(command);
        close(event[0]);
    }

    std::string path_;
    int listener_ = -1;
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
            execl(ZVT_TRACE_PATH, ZVT_TRACE_PATH, "--listen", listen.c_str(), "--daemon",
                  daemon.c_str(), "--output", output.c_str(), static_cast<char *>(nullptr));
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

// A connection straight to one daemon and one through the tracer to another, in a temporary
// folder that goes with them.
class Setup {
public:
    Setup() {
        signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/zvt-trace-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
        dir_ = pattern;
        // Started before the measured thread is pinned, so that the tracer does not inherit its
        // CPU: it runs wherever the scheduler puts it, as on a device.
        tracer_.reset(new Tracer(dir_ + "/trace.socket", dir_ + "/daemon.socket",
                                 dir_ + "/trace.txt"));
        pin_reader_thread();
        direct_daemon_.reset(new Daemon(dir_ + "/direct.socket"));
        traced_daemon_.reset(new Daemon(dir_ + "/daemon.socket"));
        direct_ = zvte_connect((dir_ + "/direct.socket").c_str());
        traced_ = zvte_connect((dir_ + "/trace.socket").c_str());
        if (direct_ == nullptr || traced_ == nullptr) fail("zvte_connect");
    }
    ~Setup() {
        zvte_close(direct_);
        zvte_close(traced_);
        tracer_.reset();
        direct_daemon_.reset();
        traced_daemon_.reset();
        unlink((dir_ + "/trace.txt").c_str());
        rmdir(dir_.c_str());
    }
    zvte_connection *direct() const { return direct_; }
    zvte_connection *traced() const { return traced_; }

private:
    std::string dir_;
    std::unique_ptr<Daemon> direct_daemon_;
    std::unique_ptr<Daemon> traced_daemon_;
    std::unique_ptr<Tracer> tracer_;
    zvte_connection *direct_ = nullptr;
    zvte_connection *traced_ = nullptr;
};

Setup &setup() {
    static Setup instance;
    return instance;
}

void trace_round_trip(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    constexpr size_t kBatch = 32;
    zvte_connection *const ways[2] = {setup().traced(), setup().direct()};
    double total[2] = {0, 0};
    size_t round = 0;
    bool failed = false;
    for (auto _ : state) {
        double traced_seconds = 0;
        for (size_t step = 0; step < 2 && !failed; ++step) {
            const size_t way = (round + step) % 2;
            const Clock::time_point start = Clock::now();
            for (size_t i = 0; i < kBatch && !failed; ++i) {
                failed = zvte_send_selftest(ways[way]) != 0;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            total[way] += seconds;
            if (way == 0) traced_seconds = seconds;
        }
        if (failed) {
            state.SkipWithError("a round trip failed");
            break;
        }
        state.SetIterationTime(traced_seconds);
        ++round;
    }
    if (failed || round == 0) return;
    const double trips = static_cast<double>(round * kBatch);
    state.SetItemsProcessed(static_cast<int64_t>(round * kBatch));
    state.counters["traced_ns"] = total[0] / trips * 1e9;
    state.counters["direct_ns"] = total[1] / trips * 1e9;
    state.counters["added_us"] = (total[0] - total[1]) / trips * 1e6;
    state.counters["vs_direct"] = total[0] / total[1];
}

BENCHMARK(trace_round_trip)->Name("trace_round_trip")->UseManualTime();

}  // namespace
}  // namespace zvt_bench
