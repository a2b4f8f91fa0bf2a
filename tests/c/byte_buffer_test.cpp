// Length-prefixed byte buffers against a POSIX peer: exact frames, ownership of the received
// block, and every failure leaving a null buffer.

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "test_support.h"
#include "zvte_socket.h"

using namespace zvt_test;

namespace {

// Sends and receives byte buffers through one endpoint while the test plays the other side with
// raw bytes. The fixture gives one end of a socket pair to the endpoint and keeps the other as
// peer(), so sending tests read the wire there and receiving tests write hand-built frames there.
// A received block belongs to the test, which frees it; TearDown deletes only the endpoint.
class ByteBuffer : public ::testing::Test {
protected:
    SocketPair pair;
    zvte_socket_t *endpoint = nullptr;
    uint8_t *buffer = reinterpret_cast<uint8_t *>(&buffer);  // not null: must be overwritten
    // A marker value, so that a length the call did not store cannot pass for the 3 or 0 a test
    // expects.
    uint32_t length = 0xDEADBEEF;

    void SetUp() override { endpoint = zvte_socket_from_sockfd(pair.release_a()); }
    void TearDown() override {
        zvte_socket_delete(endpoint);
    }
    int peer() const { return pair.b; }
};

}  // namespace

TEST_F(ByteBuffer, SendsLengthWordThenTheBytes) {
    struct Case {
        Bytes data;
    } cases[] = {{{}}, {{0x61, 0x62, 0x63}}, {Bytes(65536, 0x5A)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.size());
        // The largest frame is 65540 bytes and may not fit in the socket's buffer; a write on this
        // thread could then block with nobody reading.
        std::thread writer([&] {
            EXPECT_EQ(zvte_socket_write_byte_buffer_msg(endpoint, c.data.data(),
                                                        static_cast<uint32_t>(c.data.size())),
                      0);
        });
        const Bytes wire = read_exact(peer(), 4 + c.data.size());
        writer.join();
        EXPECT_EQ(wire, concat({words({static_cast<uint32_t>(c.data.size())}), c.data}));
        EXPECT_EQ(read_available(peer()), Bytes{});
    }
}

TEST_F(ByteBuffer, NullDataWithZeroLengthSendsTheZeroWordOnly) {
    EXPECT_EQ(zvte_socket_write_byte_buffer_msg(endpoint, nullptr, 0), 0);
    EXPECT_EQ(read_available(peer()), words({0}));
}

TEST_F(ByteBuffer, ReceivesExactlyTheBytesWithNoTerminator) {
    // Both frames are queued at once: a first read that took a byte too many or too few would
    // misread the zero length word.
    write_all(peer(), concat({words({3}), Bytes{0x61, 0x62, 0x63}, words({0})}));
    ASSERT_EQ(zvte_socket_get_byte_buffer_msg(endpoint, &buffer, &length), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x61, 0x62, 0x63}));
    free(buffer);  // the caller owns exactly `length` bytes; ASan checks the size

    // A zero length allocates nothing.
    EXPECT_EQ(zvte_socket_get_byte_buffer_msg(endpoint, &buffer, &length), 0);
    // The pointer still held the freed block before this call, so null proves it was overwritten.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(ByteBuffer, ReceivesALargeBufferArrivingInPieces) {
    Bytes data(1 << 20);
    // Mixing in the higher bits makes neighbouring 256-byte stretches differ: index 2 gives 2,
    // index 258 gives 3.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    std::thread writer([&] { write_all(peer(), concat({words({1u << 20}), data})); });
    ASSERT_EQ(zvte_socket_get_byte_buffer_msg(endpoint, &buffer, &length), 0);
    writer.join();
    EXPECT_EQ(length, 1u << 20);
    EXPECT_EQ(Bytes(buffer, buffer + length), data);
    free(buffer);
}

TEST_F(ByteBuffer, NullPlaceForThePointerIsRefusedAndConsumesNothing) {
    write_all(peer(), words({3}));
    EXPECT_EQ(zvte_socket_get_byte_buffer_msg(endpoint, nullptr, &length), -EINVAL);
    uint32_t word = 0;
    EXPECT_EQ(zvte_socket_read(endpoint, &word, 4), 0);
    EXPECT_EQ(word, 3u);
}

TEST_F(ByteBuffer, FailuresLeaveANullBuffer) {
    struct Case {
        const char *what;
        Bytes sent;
        bool cancel;
        int status;
    } cases[] = {
        {"peer closes inside the length word", {0x10, 0x00}, false, 1},
        {"peer closes inside the data", concat({words({8}), Bytes{1, 2, 3}}), false, 1},
        {"cancelled while waiting for the data", concat({words({8}), Bytes{1, 2, 3}}), true, -EINTR},
        {"cancelled before the length word", {}, true, -EINTR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair p;
        zvte_socket_t *ep = zvte_socket_from_sockfd(p.release_a());
        write_all(p.b, c.sent);
        std::thread other;
        if (c.cancel) {
            const pid_t tid = current_tid();
            other = std::thread([ep, tid] {
                // Cancelling only once the test thread blocks lets it take the bytes already sent,
                // so the data case is cut after the length word.
                wait_until_blocked(tid);
                zvte_socket_cancel(ep);
            });
        } else {
            // Bytes written before the close are still delivered; only then does the reader see
            // end of stream, reported as 1.
            close(p.release_b());
        }
        uint8_t *buf = reinterpret_cast<uint8_t *>(&buf);
        uint32_t len = 0;
        EXPECT_EQ(zvte_socket_get_byte_buffer_msg(ep, &buf, &len), c.status);
        EXPECT_EQ(buf, nullptr);  // the partial block was released (ASan reports a leak otherwise)
        // The canceller uses ep, so it must finish before the endpoint is deleted.
        if (other.joinable()) other.join();
        zvte_socket_delete(ep);
    }
}

// The receive believes a declared length only up to the build's bound: one just over it, or far
// over, is refused after the length word, with nothing allocated and the block's bytes unread.
TEST_F(ByteBuffer, ALengthOverTheBoundIsRefusedAfterItsLengthWord) {
    constexpr uint32_t kBound = ZVT_MAX_BLOCK_BYTES;
    for (const uint32_t declared : {kBound + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(declared);
        SocketPair p;
        zvte_socket_t *ep = zvte_socket_from_sockfd(p.release_a());
        write_all(p.b, concat({words({declared}), Bytes{1, 2, 3}}));
        LogCapture log;
        uint8_t *buf = reinterpret_cast<uint8_t *>(&buf);
        uint32_t len = 0;
        EXPECT_EQ(zvte_socket_get_byte_buffer_msg(ep, &buf, &len), -EMSGSIZE);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(len, declared);
        EXPECT_EQ(log.records(),
                  std::vector<LogRecord>{socket_error(
                      "zvte_socket_get_byte_buffer_msg, block of " + std::to_string(declared) +
                      " bytes refused: longer than " + std::to_string(kBound))});
        EXPECT_EQ(read_available(ep->socket_fd), (Bytes{1, 2, 3})) << "the block's bytes were read";
        zvte_socket_delete(ep);
    }
}

TEST_F(ByteBuffer, ALengthAtTheBoundIsTaken) {
    const Bytes data(ZVT_MAX_BLOCK_BYTES, 0xA5);
    std::thread writer([&] { write_all(peer(), concat({words({ZVT_MAX_BLOCK_BYTES}), data})); });
    ASSERT_EQ(zvte_socket_get_byte_buffer_msg(endpoint, &buffer, &length), 0);
    writer.join();
    EXPECT_EQ(length, static_cast<uint32_t>(ZVT_MAX_BLOCK_BYTES));
    EXPECT_EQ(Bytes(buffer, buffer + length), data);
    free(buffer);
}

namespace {

// The process's resident set, in bytes.
size_t resident_bytes() {
    FILE *statm = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (statm == nullptr || fscanf(statm, "%lu %lu", &size, &resident) != 2) ADD_FAILURE();
    if (statm != nullptr) fclose(statm);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// A daemon that declares 2^31 - 1 bytes and streams four times the bound behind the length word
// cannot grow the process: the receive holds no more than the bound at any moment.
TEST_F(ByteBuffer, AStreamedBlockOverTheBoundDoesNotGrowTheProcess) {
    constexpr size_t kBound = ZVT_MAX_BLOCK_BYTES;
    const size_t before = resident_bytes();
    // The writer samples the resident set after every chunk that went out, while the library
    // holds whatever it has taken of them.
    std::atomic<size_t> peak{before};
    std::thread writer([&] {
        write_all(peer(), words({0x7FFFFFFFu}));
        const Bytes chunk(1 << 20, 0x5A);
        for (size_t sent = 0; sent < 4 * kBound;) {
            const ssize_t step = send(peer(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (step <= 0) return;
            sent += static_cast<size_t>(step);
            peak = std::max(peak.load(), resident_bytes());
        }
        shutdown(peer(), SHUT_WR);
    });
    EXPECT_EQ(zvte_socket_get_byte_buffer_msg(endpoint, &buffer, &length), -EMSGSIZE);
    EXPECT_EQ(buffer, nullptr);
    // The writer ends once the library's end is gone.
    zvte_socket_delete(endpoint);
    endpoint = nullptr;
    writer.join();
    const size_t grown = peak - before;
    EXPECT_LT(grown, kBound) << "resident set grew by " << grown << " bytes";
}

TEST_F(ByteBuffer, SendToAClosedPeerFails) {
    close(pair.release_b());
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(zvte_socket_write_byte_buffer_msg(endpoint, data, 2), -EPIPE);
}
