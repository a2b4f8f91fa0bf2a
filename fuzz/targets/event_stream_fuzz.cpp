// Fuzzes the event channel primitives over an arbitrary event stream. The daemon peer sends the
// input on the event channel and then closes it; the target reads it the way the event loop does
// (the event word, then that event's payload items in order, byte buffers included) through
// zvte_wait_event, zvte_get_msg and zvte_get_byte_buffer_msg, answers every injection request
// with zvte_send_inject_image, and checks each value, each status and the answers on the wire
// against a model of the framing. It ends, as the loop does, on the first non-zero status.
//
// Input: the event stream as the daemon sends it.

#include <errno.h>

#include "fuzz_support.h"
#include "zvte_socket_internal.h"

using namespace zvt_fuzz;

namespace {

constexpr size_t kMaxEvents = 4096;

// One payload item of an event: a fixed-size item of width 1, 4 or 8, or a byte buffer (0).
using Items = std::vector<uint8_t>;
constexpr uint8_t kBuffer = 0;

Items payload_of(uint32_t event) {
    switch (event) {
        case ZVTE_CB_AUTHENTICATED: return {4, 8, 8, kBuffer};
        case ZVTE_CB_AUTHENTICATED_INFO: return {4};
        case ZVTE_CB_IS_USER_ID_VALID: return {1};
        case ZVTE_CB_IMAGESUBSCRIPTIONRESULT: return {4, 4, kBuffer, kBuffer};
        case ZVTE_CB_GETSENSORDIMENSIONSRESULT: return {1, 1};
        case ZVTE_CB_INJECTIMAGE: return {};
        default: return {4, 4};  // the qualifier word and the result word of a test
    }
}

bool handled(uint32_t event) {
    return event >= ZVTE_CB_AUTHENTICATED && event <= ZVTE_CB_AFDRUBBERSTAMPRESULT;
}

// The k-th answer to an injection request: k % 4 bytes, no image at all for 0.
Bytes injected_image(size_t k) {
    Bytes image;
    for (size_t i = 0; i < k % 4; ++i) image.push_back(static_cast<uint8_t>(0xC0 + k + i));
    return image;
}

// The log lines of the blocks refused for their length, in order.
std::vector<std::string> refusals;

// The one log line of a block refused for its declared length.
std::string refusal(uint32_t length) {
    return "zvte_socket_get_byte_buffer_msg, block of " + std::to_string(length) +
           " bytes refused: longer than " + std::to_string(kMaxBlockLength);
}

// Reads one item through the primitives and checks it against the model; returns the status.
int read_item(zvte_connection *handle, Stream *model, uint8_t width) {
    if (width == kBuffer) {
        uint32_t expected_length = 0;
        Bytes expected;
        const int expected_status = model->read_buffer(&expected_length, &expected);
        if (expected_status == -EMSGSIZE) refusals.push_back(refusal(expected_length));
        uint8_t *buffer = reinterpret_cast<uint8_t *>(model);  // not null before the call
        uint32_t length = 0;
        const int status = zvte_get_byte_buffer_msg(handle, &buffer, &length);
        FUZZ_CHECK_EQ(status, expected_status, "zvte_get_byte_buffer_msg status");
        FUZZ_CHECK((status == 0 && length != 0) == (buffer != nullptr),
                   "buffer pointer set exactly when owned");
        if (status == 0) {
            FUZZ_CHECK_EQ(length, expected_length, "buffer length");
            if (buffer != nullptr)
                FUZZ_CHECK(Bytes(buffer, buffer + length) == expected, "buffer data");
        }
        free(buffer);
        return status;
    }
    Bytes expected;
    const int expected_status = model->read(width, &expected);
    uint8_t item[8];
    memset(item, 0xEE, sizeof(item));
    const int status = zvte_get_msg(handle, item, width);
    FUZZ_CHECK_EQ(status, expected_status, "zvte_get_msg status");
    FUZZ_CHECK(same_bytes(item, expected.data(), expected.size()), "payload item");
    for (size_t i = expected.size(); i < sizeof(item); ++i)
        FUZZ_CHECK(item[i] == 0xEE, "zvte_get_msg wrote past the item");
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const DescriptorCheck descriptors;
    clear_log();
    refusals.clear();
    {
        Connection connection;
        connection.event.play(data, size);
        Stream model(data, size);
        Bytes answers, sent;
        size_t injections = 0;
        int status = 0;
        for (size_t turn = 0; turn < kMaxEvents && status == 0; ++turn) {
            uint32_t expected_word = 0;
            const int expected_status = model.read_u32(&expected_word);
            int32_t word = 0;
            status = zvte_wait_event(connection.handle, &word);
            FUZZ_CHECK_EQ(status, expected_status, "zvte_wait_event status");
            if (status != 0) break;
            FUZZ_CHECK_EQ(static_cast<uint32_t>(word), expected_word, "event word");
            if (!handled(static_cast<uint32_t>(word))) continue;

            for (uint8_t width : payload_of(static_cast<uint32_t>(word))) {
                status = read_item(connection.handle, &model, width);
                if (status != 0) break;
            }
            if (status == 0 && word == ZVTE_CB_INJECTIMAGE) {
                const Bytes image = injected_image(injections++);
                status = zvte_send_inject_image(connection.handle,
                                                image.empty() ? nullptr : image.data(),
                                                static_cast<uint32_t>(image.size()));
                FUZZ_CHECK_EQ(status, 0, "zvte_send_inject_image");
                put_u32(&answers, static_cast<uint32_t>(image.size()));
                put_bytes(&answers, image.data(), image.size());
                const Bytes part = connection.event.sent_by_library();
                sent.insert(sent.end(), part.begin(), part.end());
            }
        }
        // Only end of stream, a buffer too large to allocate or one over the bound stops a stream
        // that is not used up.
        FUZZ_CHECK(status == 1 || status == -ENOMEM || status == -EMSGSIZE || status == 0,
                   "final status");
        if (status == 1) FUZZ_CHECK(model.at_end(), "end of stream before the input was read");
        FUZZ_CHECK(sent == answers, "injection answers " + hex(sent) + ", expected " + hex(answers));
        FUZZ_CHECK(connection.command.sent_by_library().empty(), "nothing on the command channel");
    }
    expect_socket_errors(refusals);
    descriptors.expect_none_left();
    return 0;
}
