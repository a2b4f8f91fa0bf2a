#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include "fd_passing.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace zvt_test {
namespace {

std::mutex g_log_mutex;
std::vector<LogRecord> *g_log_records = nullptr;

void capture_logger(const struct __android_logger_data *data, const char *message) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_records == nullptr) return;
    g_log_records->push_back({data->priority, data->tag ? data->tag : "", message});
}

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "test support: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const LogRecord &record) {
    return out << "{" << record.priority << ", \"" << record.tag << "\", \"" << record.message
               << "\"}";
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_records = new std::vector<LogRecord>();
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(capture_logger);
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    __android_log_set_logger(__android_log_stderr_logger);
    delete g_log_records;
    g_log_records = nullptr;
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return *g_log_records;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_records->clear();
}

LogRecord socket_error(const std::string &message) {
    return {ANDROID_LOG_ERROR, "zvte_socket", message};
}

int open_fd_count() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) fail("opendir /proc/self/fd");
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

Bytes words(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t value : values) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

void write_all(int fd, const void *data, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (length > 0) {
        const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0) fail("send");
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

void write_all(int fd, const Bytes &bytes) { write_all(fd, bytes.data(), bytes.size()); }

Bytes read_available(int fd) {
    Bytes out;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

Bytes read_exact(int fd, size_t n) {
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = recv(fd, out.data() + done, n - done, 0);
        if (got <= 0) fail("recv");
        done += static_cast<size_t>(got);
    }
    return out;
}

bool read_full(int fd, void *dst, size_t n) {
    auto *bytes = static_cast<uint8_t *>(dst);
    while (n > 0) {
        const ssize_t got = read(fd, bytes, n);
        if (got <= 0) return false;
        bytes += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

SocketPair::SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair");
    a = fds[0];
    b = fds[1];
}

SocketPair::~SocketPair() {
    if (a != -1) close(a);
    if (b != -1) close(b);
}

int SocketPair::release_a() {
    const int fd = a;
    a = -1;
    return fd;
}

int SocketPair::release_b() {
    const int fd = b;
    b = -1;
    return fd;
}

void send_fds(int socket, const std::vector<int> &fds) {
    if (zvt_send_fds(socket, fds.data(), fds.size(), 'Z') != 0) fail("sendmsg");
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void wait_until_blocked(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        // The state follows the parenthesised command name.
        const size_t close_paren = line.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < line.size() &&
            line[close_paren + 2] == 'S') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "thread " << tid << " never blocked";
}

std::string temp_root() {
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

TempDir::TempDir() {
    std::string pattern = temp_root() + "/zvt-test-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) fail("mkdtemp in " + temp_root());
    dir_ = pattern;
}

TempDir::~TempDir() { remove_tree(dir_); }

std::string TempDir::path(const std::string &name) const { return dir_ + "/" + name; }

int listen_at(const std::string &path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1) return -1;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

DaemonPeer::DaemonPeer() : path_(dir_.path("daemon.sock")) {
    listen_fd_ = listen_at(path_);
    if (listen_fd_ == -1) fail("listen at " + path_);
}

DaemonPeer::~DaemonPeer() {
    close_command();
    close_event();
    close(listen_fd_);
}

zvte_connection *DaemonPeer::connect() {
    std::thread daemon([this] {
        command_fd_ = accept(listen_fd_, nullptr, nullptr);
        if (command_fd_ == -1) fail("accept");
        SocketPair channel;
        send_fds(command_fd_, {channel.b});
        event_fd_ = channel.release_a();
    });
    zvte_connection *connection = zvte_connect(path_.c_str());
    daemon.join();
    return connection;
}

void DaemonPeer::close_command() {
    if (command_fd_ != -1) close(command_fd_);
    command_fd_ = -1;
}

void DaemonPeer::close_event() {
    if (event_fd_ != -1) close(event_fd_);
    event_fd_ = -1;
}

}  // namespace zvt_test

// ---- Watchdog ----
// Every test of a program linked with this support gets a bound far below ctest's: a test that
// runs longer than ZVT_TEST_WATCHDOG_SECONDS (default 20) ends the program with a message naming
// the test and, for each thread, the system call and kernel function it is blocked in.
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

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog() {
        const char *text = getenv("ZVT_TEST_WATCHDOG_SECONDS");
        seconds_ = text != nullptr && atoi(text) > 0 ? atoi(text) : 20;
        thread_ = std::thread([this] { watch(); });
    }

private:
    void OnTestStart(const ::testing::TestInfo &info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        running_ = true;
    }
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
        fprintf(stderr, "watchdog: %s did not finish within %d s; its threads wait in:\n",
                name_.c_str(), seconds_);
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (dirent *entry = readdir(tasks)) {
                if (entry->d_name[0] == '.' || atoi(entry->d_name) == current_tid()) continue;
                const std::string task = std::string("/proc/self/task/") + entry->d_name;
                const std::string syscall = read_first_line(task + "/syscall");
                fprintf(stderr, "  thread %s: %s in the kernel's %s\n", entry->d_name,
                        syscall_name(syscall.substr(0, syscall.find(' '))).c_str(),
                        read_first_line(task + "/wchan").c_str());
            }
            closedir(tasks);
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

const bool g_watchdog_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}();

}  // namespace
}  // namespace zvt_test
