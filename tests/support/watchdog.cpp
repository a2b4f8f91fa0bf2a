// The watchdog of every GoogleTest program that links it: a test that runs longer than
// ZVT_TEST_WATCHDOG_SECONDS (default 20) ends the program with a message naming the test and, for
// each thread, the system call and kernel function it is blocked in. Before the program ends it
// kills every process it started (children and their children), so that nothing it left behind
// keeps running or holds the output pipes that ctest waits on, and then removes the temporary
// folders the tests still hold (watchdog_remove_on_expiry), which no destructor removes then.
//
// It is installed by a static initializer, so it is compiled into each test program (see
// watchdog.cmake) rather than archived, where nothing would pull it in.

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "watchdog.h"

namespace zvt_test {
namespace {

std::string read_first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The name of a system call a blocked test thread may be in, else its number.
std::string syscall_name(const std::string &number) {
    static const struct {
        long number;
        const char *name;
    } kNames[] = {
#ifdef SYS_poll
        {SYS_poll, "poll"},
#endif
        {SYS_ppoll, "ppoll"},           {SYS_read, "read"},       {SYS_write, "write"},
        {SYS_recvfrom, "recvfrom"},     {SYS_recvmsg, "recvmsg"}, {SYS_sendto, "sendto"},
        {SYS_sendmsg, "sendmsg"},       {SYS_accept, "accept"},   {SYS_connect, "connect"},
        {SYS_wait4, "wait4"},           {SYS_futex, "futex"},     {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
    };
    char *end = nullptr;
    const long value = strtol(number.c_str(), &end, 10);
    if (end == number.c_str()) return number.empty() ? "running" : number;
    for (const auto &entry : kNames) {
        if (entry.number == value) return entry.name;
    }
    return "system call " + number;
}

// Every process below this one, parents before their children, read from each /proc entry's
// parent field.
std::vector<pid_t> descendants() {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
            if (pid <= 0) continue;
            // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
            const std::string stat = read_first_line(std::string("/proc/") + entry->d_name + "/stat");
            const size_t close_paren = stat.rfind(')');
            if (close_paren == std::string::npos || close_paren + 4 >= stat.size()) continue;
            const pid_t parent = static_cast<pid_t>(atoi(stat.c_str() + close_paren + 4));
            children[parent].push_back(pid);
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> next = {getpid()};
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        for (pid_t child : children[pid]) {
            found.push_back(child);
            next.push_back(child);
        }
    }
    return found;
}

// The folders to remove when the watchdog ends the program. Made on first use, so that a folder
// registered during static initialisation finds it.
struct Leftovers {
    std::mutex mutex;
    std::set<std::string> paths;
};
Leftovers &leftovers() {
    static Leftovers *const instance = new Leftovers;
    return *instance;
}

// Removes one entry, deepest first; the walk goes on past one that cannot be removed, and the
// folder still there afterwards is named.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog() {
        const char *text = getenv("ZVT_TEST_WATCHDOG_SECONDS");
        seconds_ = text != nullptr && atoi(text) > 0 ? atoi(text) : 20;
        thread_ = std::thread([this] { watch(); });
    }

    void OnTestStart(const ::testing::TestInfo &info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        running_ = true;
    }
    void progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    }

private:
    void OnTestEnd(const ::testing::TestInfo &) override {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    // The thread ends with the tests, so that nothing of it is left when the program exits.
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            if (running_ && std::chrono::steady_clock::now() > deadline_) expire();
        }
    }

    [[noreturn]] void expire() {
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        fprintf(stderr, "watchdog: %s did not finish within %d s; its threads wait in:\n",
                name_.c_str(), seconds_);
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (dirent *entry = readdir(tasks)) {
                if (entry->d_name[0] == '.' || atoi(entry->d_name) == self) continue;
                const std::string task = std::string("/proc/self/task/") + entry->d_name;
                const std::string syscall = read_first_line(task + "/syscall");
                fprintf(stderr, "  thread %s: %s in the kernel's %s\n", entry->d_name,
                        syscall_name(syscall.substr(0, syscall.find(' '))).c_str(),
                        read_first_line(task + "/wchan").c_str());
            }
            closedir(tasks);
        }
        // Stopped first, so that none of them starts another process meanwhile.
        const std::vector<pid_t> started = descendants();
        for (pid_t pid : started) kill(pid, SIGSTOP);
        for (pid_t pid : started) {
            const std::string name = read_first_line("/proc/" + std::to_string(pid) + "/comm");
            if (kill(pid, SIGKILL) == 0) {
                fprintf(stderr, "watchdog: killed process %d (%s), which the test started\n",
                        static_cast<int>(pid), name.c_str());
            }
        }
        // Then what the tests made: no process of theirs is left to make more meanwhile.
        {
            Leftovers &left = leftovers();
            std::lock_guard<std::mutex> hold(left.mutex);
            for (const std::string &path : left.paths) {
                nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
                struct stat st;
                fprintf(stderr, lstat(path.c_str(), &st) == 0
                                    ? "watchdog: could not remove %s, which the test made\n"
                                    : "watchdog: removed %s, which the test made\n",
                        path.c_str());
            }
        }
        fprintf(stderr, "[  FAILED  ] %s (watchdog)\n", name_.c_str());
        fflush(stderr);
        _exit(1);
    }

    int seconds_ = 20;
    std::thread thread_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::mutex mutex_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    bool running_ = false;
};

Watchdog *const g_watchdog = [] {
    auto *watchdog = new Watchdog;
    ::testing::UnitTest::GetInstance()->listeners().Append(watchdog);
    return watchdog;
}();

}  // namespace

void watchdog_progress() { g_watchdog->progress(); }

void watchdog_remove_on_expiry(const std::string &path) {
    Leftovers &left = leftovers();
    std::lock_guard<std::mutex> hold(left.mutex);
    left.paths.insert(path);
}

void watchdog_forget(const std::string &path) {
    Leftovers &left = leftovers();
    std::lock_guard<std::mutex> hold(left.mutex);
    left.paths.erase(path);
}

}  // namespace zvt_test
