#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include "fd_passing.h"
#include "watchdog.h"

#include <chrono>
#include <fstream>
#include <mutex>

namespace zvt_test {
namespace {

std::mutex g_log_mutex;
// Null while no LogCapture exists; the logger then drops the record. Read and changed only under
// g_log_mutex.
std::vector<LogRecord> *g_log_records = nullptr;

void capture_logger(const struct __android_logger_data *data, const char *message) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_records == nullptr) return;
    g_log_records->push_back({data->priority, data->tag ? data->tag : "", message});
}

// Reports the current errno, so it has to be called before anything else can overwrite it.
[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "test support: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const LogRecord &record) {
    return out << "{" << record.priority << ", \"" << record.tag << "\", \"" << record.message
               << "\"}";
}

// liblog may hold a lock of its own while it calls the logger, which then takes g_log_mutex: the
// logger is therefore installed and removed without holding g_log_mutex.
LogCapture::LogCapture() {
    {
        // The vector is in place before the logger is installed, so the first record already has
        // somewhere to go.
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_records = new std::vector<LogRecord>();
    }
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(capture_logger);
}

LogCapture::~LogCapture() {
    // The logger is replaced before the vector is deleted. A call that is already on its way into
    // capture_logger then waits for the mutex, finds null and returns.
    __android_log_set_logger(__android_log_stderr_logger);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    delete g_log_records;
    g_log_records = nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep logging.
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

// With only descriptors 0, 1 and 2 open, readdir yields six entries (those three, the two dot
// entries and the directory's own descriptor), and the result is 3.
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
        // The lowest byte goes first: 0x01020304 becomes 04 03 02 01 on a host of either byte
        // order.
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
    if (!send_all(fd, data, length)) fail("send");
}

void write_all(int fd, const Bytes &bytes) { write_all(fd, bytes.data(), bytes.size()); }

Bytes read_exact(int fd, size_t n) {
    Bytes out(n);
    if (!read_full(fd, out.data(), n)) fail("recv");
    return out;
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

// Hands the descriptor to the caller, who must close it; the -1 left behind makes the destructor
// skip it.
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

// The thread must belong to this process, since it is looked up under /proc/self/task. After 10 s
// the test is marked as failed, but the call still returns.
void wait_until_blocked(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        // The state follows the parenthesised command name.
        const size_t close_paren = line.rfind(')');
        // The command name may itself hold parentheses, so the last one counts: in "42 (a) b) S 1"
        // the state is the S two characters after it.
        if (close_paren != std::string::npos && close_paren + 2 < line.size() &&
            line[close_paren + 2] == 'S') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "thread " << tid << " never blocked";
}

std::string temp_path_of_length(size_t length) {
    const std::string prefix = temp_root() + "/zvt-unused-";
    // With /tmp the prefix has 16 characters, so a length of 108 adds 92 of padding. A length
    // below the prefix's returns the prefix alone.
    return prefix + std::string(length > prefix.size() ? length - prefix.size() : 0, 's');
}

TempDir::TempDir() : dir_(make_temp_folder("zvt-test")) {
    if (dir_.empty()) fail("mkdtemp in " + temp_root());
    watchdog_remove_on_expiry(dir_);
}

TempDir::~TempDir() {
    remove_tree(dir_);
    watchdog_forget(dir_);
}

std::string TempDir::path(const std::string &name) const { return dir_ + "/" + name; }

DaemonPeer::DaemonPeer() {
    if (!listen_in_temp_folder()) fail("listen in " + temp_root());
}

zvte_connection *DaemonPeer::connect() {
    bool accepted = false;
    std::thread daemon([&] { accepted = accept_client(); });
    zvte_connection *connection = zvte_connect(path().c_str());
    daemon.join();
    if (!accepted) fail("accepting the client at " + path());
    return connection;
}

// Filled at run time during static initialization, so a static initializer in another source file
// cannot count on finding it ready.
const std::vector<PlainCommand> kPlainCommands = {
    {"zvte_send_authenticator_cancel", zvte_send_authenticator_cancel, 3},
    {"zvte_send_sensor_test_cancel", zvte_send_sensor_test_cancel, 7},
    {"zvte_send_selftest", zvte_send_selftest, 8},
    {"zvte_send_checkerboardtest", zvte_send_checkerboardtest, 9},
    {"zvte_send_imagequalitytest", zvte_send_imagequalitytest, 10},
    {"zvte_send_imagecapacitancetest", zvte_send_imagecapacitancetest, 11},
    {"zvte_send_start_imagesubscription", zvte_send_start_imagesubscription, 12},
    {"zvte_send_stop_imagesubscription", zvte_send_stop_imagesubscription, 13},
    {"zvte_send_get_sensor_dimensions", zvte_send_get_sensor_dimensions, 14},
    {"zvte_send_start_imageinjection", zvte_send_start_imageinjection, 20},
    {"zvte_send_stop_imageinjection", zvte_send_stop_imageinjection, 21},
    {"zvte_send_resetpixeltest", zvte_send_resetpixeltest, 22},
    {"zvte_send_afdcalibrationtest", zvte_send_afdcalibrationtest, 23},
    {"zvte_send_afdcalibrationrubberstamptest", zvte_send_afdcalibrationrubberstamptest, 24},
    {"zvte_send_afdrubberstamptest", zvte_send_afdrubberstamptest, 25},
};

}  // namespace zvt_test
