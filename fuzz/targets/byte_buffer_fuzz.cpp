// Fuzzes the socket transport's receiving side: exact-length reads and length-prefixed byte
// buffers from a peer that sends arbitrary bytes and then closes. Every buffer received is sent
// back with zvte_socket_write_byte_buffer_msg, and the peer checks the bytes on the wire.
//
// Input: the bytes the peer sends, followed by the operations (read from the end): the last byte
// is the number of operations, each operation one byte before it (and a count byte for a read).

#include <errno.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "zvte_socket_internal.h"

using namespace zvt_fuzz;

namespace {

// kOperationCount is the modulus that maps an input byte to an operation, so new operations go
// before it.
enum Operation : uint8_t { kBuffer, kRead, kNullPlace, kOperationCount };

constexpr uint8_t kSentinel = 0xA5;

// Checks both sides of the boundary: the first arrived.size() bytes must match the model, and the
// rest up to capacity must still hold the sentinel the caller filled in.
void check_prefix(const uint8_t *dst, size_t capacity, const Bytes &arrived, const char *what) {
    FUZZ_CHECK(same_bytes(dst, arrived.data(), arrived.size()), what);
    for (size_t i = arrived.size(); i < capacity; ++i)
        FUZZ_CHECK(dst[i] == kSentinel, std::string(what) + ": byte past the data written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<uint8_t> operations;
    const size_t count = input.ConsumeIntegral<uint8_t>() % 32;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t op = input.ConsumeIntegral<uint8_t>() % kOperationCount;
        operations.push_back(op);
        if (op == kRead) operations.push_back(input.ConsumeIntegral<uint8_t>());
    }
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

    const DescriptorCheck descriptors;
    clear_log();
    // The log lines of the blocks refused for their length, in order.
    std::vector<std::string> refusals;
    {
        Channel channel;
        channel.play(stream.data(), stream.size());
        Stream model(stream.data(), stream.size());
        Bytes echoed, wire;

        for (size_t i = 0; i < operations.size(); ++i) {
            switch (operations[i]) {
                case kBuffer: {
                    uint32_t expected_length = 0;
                    Bytes expected;
                    const int expected_status = model.read_buffer(&expected_length, &expected);
                    if (expected_status == -EMSGSIZE) {
                        refusals.push_back("zvte_socket_get_byte_buffer_msg, block of " +
                                           std::to_string(expected_length) +
                                           " bytes refused: longer than " +
                                           std::to_string(kMaxBlockLength));
                    }

                    uint8_t *buffer = reinterpret_cast<uint8_t *>(&channel);  // not null
                    uint32_t length;
                    memset(&length, kSentinel, sizeof(length));
                    const int status =
                        zvte_socket_get_byte_buffer_msg(channel.endpoint, &buffer, &length);
                    FUZZ_CHECK_EQ(status, expected_status, "byte buffer status");
                    const bool owned = status == 0 && length != 0;
                    FUZZ_CHECK(owned == (buffer != nullptr), "buffer pointer set exactly when owned");
                    if (status == 0 || status == -ENOMEM || status == -EMSGSIZE)
                        FUZZ_CHECK_EQ(length, expected_length, "byte buffer length");
                    if (owned) {
                        FUZZ_CHECK(Bytes(buffer, buffer + length) == expected, "byte buffer data");
                    }
                    if (status == 0) {
                        FUZZ_CHECK_EQ(zvte_socket_write_byte_buffer_msg(channel.endpoint, buffer,
                                                                        length),
                                      0, "echo");
                        put_u32(&echoed, length);
                        put_bytes(&echoed, expected.data(), expected.size());
                        const Bytes part = channel.sent_by_library();
                        wire.insert(wire.end(), part.begin(), part.end());
                    }
                    free(buffer);
                    break;
                }
                case kRead: {
                    const size_t n = operations[++i];
                    Bytes expected;
                    const int expected_status = model.read(n, &expected);
                    uint8_t dst[256];
                    memset(dst, kSentinel, sizeof(dst));
                    FUZZ_CHECK_EQ(zvte_socket_read(channel.endpoint, dst, n), expected_status,
                                  "read status");
                    check_prefix(dst, sizeof(dst), expected, "read destination");
                    break;
                }
                case kNullPlace: {
                    uint32_t length = 7;
                    FUZZ_CHECK_EQ(zvte_socket_get_byte_buffer_msg(channel.endpoint, nullptr,
                                                                  &length),
                                  -EINVAL, "null buffer place");
                    FUZZ_CHECK_EQ(length, 7u, "length untouched");
                    break;
                }
            }
        }
        FUZZ_CHECK(wire == echoed, "echoed buffers on the wire: " + hex(wire));
    }
    expect_socket_errors(refusals);
    descriptors.expect_none_left();
    return 0;
}
