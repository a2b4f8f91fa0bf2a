/*
 * Runs programs as children of the test and gathers what they print. Process forks and execs, then
 * a reader thread drains both pipes into strings guarded by a mutex, while the calling thread
 * reaps the child and sleeps on a condition variable for output. run wraps this for programs that
 * end by themselves; Simulator wraps it for one that keeps running, waiting for its listening line
 * at the start and checking its exit code at the end.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zvt_tools_test {
namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "test process: %s: %s\n", what, strerror(errno));
    abort();
}

void make_pipe(int fds[2]) {
    if (pipe(fds) != 0) fail("pipe");
    // Close-on-exec keeps these descriptors out of the executed program. The dup2 copies made in
    // the child don't inherit the flag, so standard output and error survive the exec.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

}  // namespace

Process::Process(const std::vector<std::string> &argv) {
    int out_pipe[2], err_pipe[2];
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    std::vector<char *> args;
    // The pointer array is built before the fork because allocating memory in the child is not
    // async-signal-safe. It points into argv, which outlives the execv call.
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec. The child dies with the test, even
        // when the test crashes before it could stop it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come, so the child
        // checks for a new parent itself.
        if (getppid() != parent) _exit(127);
        // A blocked signal mask and ignored signals both pass through exec; left alone, they could
        // make the program deaf to the SIGTERM a test sends.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal_number : {SIGINT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGCHLD}) {
            ::signal(signal_number, SIG_DFL);
        }
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    // The reader sees end of file only once every write end is closed, including the parent's own.
    close(out_pipe[1]);
    close(err_pipe[1]);
    reader_ = std::thread(&Process::collect, this, out_pipe[0], err_pipe[0]);
}

Process::~Process() {
    // wait(0) reaps a child that has already ended. The reader must be joined before the members
    // it uses are destroyed.
    if (!wait(0)) {
        signal(SIGKILL);
        wait(10);
    }
    if (reader_.joinable()) reader_.join();
}

void Process::signal(int signal_number) {
    // Once the child is reaped, the system may give its pid to an unrelated process, so nothing is
    // sent any more.
    if (!reaped_) kill(pid_, signal_number);
}

// Runs on the reader thread. Draining both pipes together keeps the child from blocking on a full
// one while the other is being read.
void Process::collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
            grew_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    output_done_ = true;
    grew_.notify_all();
}

// Polls for the exit every 2 ms, then waits for the reader to finish. The output gets 5 seconds
// beyond the deadline, so wait(10) can take about 15. Calling it again after the exit goes
// straight to the output check. reaped_ and the exit results are not under the mutex, so they
// belong to the calling thread.
bool Process::wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    while (!reaped_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_until(lock, deadline + std::chrono::seconds(5), [&] { return output_done_; });
}

bool Process::wait_for_output(const std::string &text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    std::unique_lock<std::mutex> lock(mutex_);
    // Finished output also ends the wait, so a program that dies early doesn't use up the timeout;
    // the second search then tells whether the text did arrive.
    return grew_.wait_until(lock, deadline, [&] {
        return out_.find(text) != std::string::npos || output_done_;
    }) && out_.find(text) != std::string::npos;
}

// Reports only what wait has seen: a child that ended unnoticed still counts as running here.
bool Process::exited() const { return reaped_; }

std::string Process::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

Finished run(const std::vector<std::string> &argv, double seconds) {
    Process process(argv);
    if (!process.wait(seconds)) {
        process.signal(SIGKILL);
        process.wait(10);
        // -2 sets a timeout apart from the -1 of a program ended by a signal.
        return {-2, process.out(), process.err() + "[killed after the timeout]"};
    }
    return {process.exit_code(), process.out(), process.err()};
}

Simulator::Simulator(const std::vector<std::string> &options) {
    std::string pattern = zvt_test::temp_root() + "/zvt-tools-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) fail("mkdtemp");
    dir_ = pattern;
    socket_ = dir_ + "/socket";
    std::vector<std::string> argv = {simulator_path(), "--socket", socket_};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = new Process(argv);
    if (!process_->wait_for_output("listening on " + socket_, 10)) {
        fprintf(stderr, "the simulator did not start: %s%s\n", process_->out().c_str(),
                process_->err().c_str());
    }
}

Simulator::~Simulator() {
    // A crash, a sanitizer report or a hang in the simulator fails the test that ran it.
    if (!stop(SIGTERM)) {
        ADD_FAILURE() << "the simulator did not stop on SIGTERM";
    } else if (process_->exit_code() != 0) {
        ADD_FAILURE() << "the simulator ended with exit code " << process_->exit_code()
                      << ", signal " << process_->term_signal() << ": " << process_->err();
    }
    // Deleting the process first ends the child and joins the reader before its directory is
    // removed.
    delete process_;
    zvt_test::remove_tree(dir_);
}

bool Simulator::wait_for_log(const std::string &text, double seconds) {
    return process_->wait_for_output(text, seconds);
}

// Checks the shape only, where 'd' stands for a digit: month 99 would pass.
bool is_log_timestamp(const std::string &text) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (text.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> Simulator::log_lines() const {
    std::vector<std::string> lines;
    const std::string out = process_->out();
    const std::string prefix = "zvt_simulator: ";
    size_t start = out.find('\n');  // after "listening on ..."
    while (start != std::string::npos && start + 1 < out.size()) {
        const size_t end = out.find('\n', start + 1);
        // A last line still without its newline is left out, as the simulator may be in the middle
        // of writing it.
        if (end == std::string::npos) break;
        std::string line = out.substr(start + 1, end - start - 1);
        // A line without its timestamp stays whole, so that a comparison shows it.
        if (line.compare(0, prefix.size(), prefix) == 0 &&
            is_log_timestamp(line.substr(prefix.size()))) {
            // Drops 40 characters: 15 of prefix and 25 of timestamp.
            line = line.substr(prefix.size() + kLogTimestampWidth);
        }
        lines.push_back(line);
        start = end;
    }
    return lines;
}

bool Simulator::stop(int signal_number) {
    // Lets the destructor call this again after a test has stopped the simulator itself.
    if (process_->exited()) return true;
    process_->signal(signal_number);
    return process_->wait(10);
}

std::string simulator_path() { return ZVT_SIMULATOR_PATH; }
std::string zvtctl_path() { return ZVTCTL_PATH; }

}  // namespace zvt_tools_test
