// Pieces shared by the fuzz targets: a daemon peer over socketpairs that plays the fuzz input (the
// socket pairs and reads of the fake daemon in tests/support), a model of the byte stream it
// sends, log capture and descriptor-leak checks.
//
// The peer writes the whole daemon side of an exchange before the library reads, then shuts its
// sending side down, so every exchange runs in one thread and ends: a read past the input sees end
// of stream. What the library sends back is read from the peer's end afterwards and compared byte
// for byte with what the model expects.
#ifndef ZVT_FUZZ_SUPPORT_H
#define ZVT_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zvte.h"

namespace zvt_fuzz {

using Bytes = std::vector<uint8_t>;

// A failed check is a finding: print it and abort, which libFuzzer records as a crash.
[[noreturn]] void fail(const char *file, int line, const std::string &what);
#define FUZZ_CHECK(cond, what)                                            \
    do {                                                                  \
        if (!(cond)) ::zvt_fuzz::fail(__FILE__, __LINE__, (what));        \
    } while (0)
#define FUZZ_CHECK_EQ(actual, expected, what)                                         \
    do {                                                                              \
        const auto actual_value_ = (actual);                                          \
        const auto expected_value_ = (expected);                                      \
        if (!(actual_value_ == expected_value_))                                      \
            ::zvt_fuzz::fail(__FILE__, __LINE__,                                      \
                             std::string(what) + ": got " +                           \
                                 std::to_string(actual_value_) + ", expected " +      \
                                 std::to_string(expected_value_));                    \
    } while (0)

// Blocks larger than this cannot be allocated in the fuzz targets (allocation_ceiling.cpp), so the
// -ENOMEM path of the byte-buffer receive is reached below the library's bound on a block.
constexpr uint64_t kAllocationCeiling = uint64_t{1} << 20;

// One-time set-up: log capture, SIGPIPE ignored.
void initialize();

// Log records written through __android_log_print since the last clear.
struct LogRecord {
    int priority;
    std::string tag;
    std::string message;
};
const std::vector<LogRecord> &log_records();
void clear_log();
// The records must be exactly these error-priority "zvte_socket" messages, in this order.
void expect_socket_errors(const std::vector<std::string> &messages);
// The records must be exactly these, in this order.
void expect_log(const std::vector<LogRecord> &expected);

// Notes the lowest free descriptor when made; expect_none_left() checks that it is free again,
// that is, that nothing opened since is still open.
class DescriptorCheck {
public:
    DescriptorCheck();
    void expect_none_left() const;
private:
    int lowest_free_;
};

// memcmp that accepts an empty range with a null pointer.
bool same_bytes(const void *a, const void *b, size_t n);

// A socketpair whose library end becomes an endpoint; the peer end is plain POSIX.
struct Channel {
    int peer = -1;
    zvte_socket_t *endpoint = nullptr;
    Channel();
    ~Channel();
    // Writes all of bytes from the peer (they must fit in the socket buffer), then shuts the
    // peer's sending side down so that reading past them gives end of stream.
    void play(const uint8_t *bytes, size_t length);
    // Everything the library has written so far.
    Bytes sent_by_library();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
};

// A connection handle over two channels, as zvte_connect would have built it.
struct Connection {
    Channel command;
    Channel event;
    zvte_connection *handle;  // null once something else has closed it
    Connection();
    ~Connection();
};

// The model of the peer's byte stream: what a sequence of exact-length reads receives when the
// stream holds the given bytes and then ends.
class Stream {
public:
    Stream(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    // Models zvte_socket_read of n bytes: 0 with the bytes, or 1 (end of stream) with the part
    // that arrived.
    int read(size_t n, Bytes *got);
    // Models a 32-bit word read.
    int read_u32(uint32_t *value);
    // Models zvte_socket_get_byte_buffer_msg.
    int read_buffer(uint32_t *length, Bytes *got);
    size_t remaining() const { return size_ - pos_; }
    bool at_end() const { return pos_ == size_; }
private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Little-endian wire items.
void put_u32(Bytes *out, uint32_t value);
void put_bytes(Bytes *out, const void *data, size_t length);
uint32_t get_u32(const uint8_t *bytes);
std::string hex(const Bytes &bytes);

}  // namespace zvt_fuzz

#endif  // ZVT_FUZZ_SUPPORT_H
