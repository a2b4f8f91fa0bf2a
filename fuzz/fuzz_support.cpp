#include "fuzz_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/log.h>

#include "fake_daemon.h"
#include "zvte_handle.h"
#include "zvte_socket_internal.h"

// Sanitizer settings that belong to the targets themselves, so that the CI run and a long local
// run behave alike: every sanitizer report ends the run.
extern "C" const char *__asan_default_options() {
    return "detect_leaks=1:abort_on_error=1:strict_string_checks=1";
}
// UBSan by default prints a report and carries on, so halt_on_error is what turns one into a stop.
extern "C" const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

namespace zvt_fuzz {
namespace {

std::vector<LogRecord> g_records;

void capture(const struct __android_logger_data *data, const char *message) {
    g_records.push_back({data->priority, data->tag ? data->tag : "", message});
}

// dup returns the lowest unused number, and closing it at once leaves the table unchanged. If 0 to
// 5 are open the answer is 6; should something then stay open on 6, the next probe gives 7.
int lowest_free_fd() {
    const int fd = dup(STDERR_FILENO);
    if (fd < 0) fail(__FILE__, __LINE__, "dup");
    close(fd);
    return fd;
}

}  // namespace

void fail(const char *file, int line, const std::string &what) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    abort();
}

void initialize() {
    // The minimum priority is lowered so that records of low priority also reach capture() instead
    // of being filtered out first.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(capture);
    // The library's writes use MSG_NOSIGNAL; the peer's own sends do too. A stray SIGPIPE would
    // still end the process, so it is ignored and shows up as -EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
}

const std::vector<LogRecord> &log_records() { return g_records; }
void clear_log() { g_records.clear(); }

namespace {
std::string describe(const std::vector<LogRecord> &records) {
    std::string out;
    for (const LogRecord &r : records)
        out += "[" + std::to_string(r.priority) + " " + r.tag + " " + r.message + "]";
    return out;
}
}  // namespace

// Both lists are compared as rendered text, so a failure can print the two in full.
void expect_log(const std::vector<LogRecord> &expected) {
    const std::string got = describe(g_records), want = describe(expected);
    FUZZ_CHECK(got == want, "log records " + got + ", expected " + want);
}

void expect_socket_errors(const std::vector<std::string> &messages) {
    std::vector<LogRecord> expected;
    for (const std::string &m : messages) expected.push_back({6, "zvte_socket", m});
    expect_log(expected);
}

DescriptorCheck::DescriptorCheck() : lowest_free_(lowest_free_fd()) {}

void DescriptorCheck::expect_none_left() const {
    FUZZ_CHECK_EQ(lowest_free_fd(), lowest_free_, "lowest free descriptor");
}

bool same_bytes(const void *a, const void *b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

Channel::Channel() {
    int library;
    FUZZ_CHECK(zvt_test::open_channel(&peer, &library), "socketpair");
    endpoint = zvte_socket_from_sockfd(library);
    FUZZ_CHECK(endpoint != nullptr, "zvte_socket_from_sockfd");
}

Channel::~Channel() {
    zvte_socket_delete(endpoint);
    if (peer != -1) close(peer);
}

void Channel::play(const uint8_t *bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        // Nothing drains the other end while this single thread sends, so a blocking send on a
        // full buffer would hang. MSG_DONTWAIT makes that a failed check instead, and the loop
        // covers partial sends.
        const ssize_t n = send(peer, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        FUZZ_CHECK(n > 0, std::string("peer send: ") + strerror(errno));
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(shutdown(peer, SHUT_WR) == 0, "peer shutdown");
}

Bytes Channel::sent_by_library() { return zvt_test::read_available(peer); }

Connection::Connection() {
    handle = zvte_connection_new(command.endpoint, event.endpoint);
    FUZZ_CHECK(handle != nullptr, "zvte_connection_new");
}

Connection::~Connection() {
    // The channels own the endpoints here and delete them; the handle gives them up first.
    if (handle == nullptr) return;
    // Member channels are destroyed after this body runs, so both pointers must be cleared before
    // zvte_close.
    handle->command_endpoint = nullptr;
    handle->event_endpoint = nullptr;
    zvte_close(handle);
}

// With 3 bytes left, read(4) hands over those 3, moves to the end and returns 1. A read of 0 bytes
// succeeds even at the end.
int Stream::read(size_t n, Bytes *got) {
    const size_t take = n < remaining() ? n : remaining();
    if (got != nullptr) got->assign(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return take == n ? 0 : 1;
}

// On a short read *value keeps its old content, yet the partial bytes are used up.
int Stream::read_u32(uint32_t *value) {
    Bytes got;
    const int status = read(4, &got);
    if (status == 0) *value = get_u32(got.data());
    return status;
}

int Stream::read_buffer(uint32_t *length, Bytes *got) {
    got->clear();
    const int status = read_u32(length);
    if (status != 0) return status;
    if (*length == 0) return 0;
    // A declared length over the library's bound is refused after its length word; below it,
    // one the allocator cannot give is -ENOMEM, its bytes left unread.
    if (*length > kMaxBlockLength) return -EMSGSIZE;
    if (*length > kAllocationCeiling) return -ENOMEM;
    const int data_status = read(*length, got);
    if (data_status != 0) got->clear();
    return data_status;
}

void put_u32(Bytes *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_bytes(Bytes *out, const void *data, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + length);
}

uint32_t get_u32(const uint8_t *bytes) {
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

std::string hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace zvt_fuzz
