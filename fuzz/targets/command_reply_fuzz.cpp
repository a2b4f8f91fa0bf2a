// Fuzzes every command's reply items and response code. The daemon peer sends arbitrary bytes on
// the command channel and then closes it; the selected command is issued again and again until
// the stream is used up, each exchange reading on where the last one ended (a legacy upgrade over
// the capacity still reads its identifiers and response code). For each exchange the target
// checks the status, the bytes the library wrote, the reply data stored and the log records
// against a model of the frame.
//
// Input: the daemon's bytes, then (read from the end) a command selector byte and an argument
// byte (capture flags, navigation switch, identifier capacity).

#include <errno.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"

using namespace zvt_fuzz;

namespace {

// Fills output memory before a call; check_record then requires this value in each byte past the
// data that arrived.
constexpr uint8_t kSentinel = 0x5A;
// Bounds the work per input. A run that stops here may leave stream unread, and the final
// comparisons still hold because they cover just the exchanges made.
constexpr size_t kMaxExchanges = 48;
// Size of finger_ids. The capacity is the argument modulo 9, so it runs from 0 to 8 and cannot
// exceed the array.
constexpr uint32_t kMaxIds = 8;

enum class Kind { kPlain, kVerifyUser, kIsUserIdValid, kCapture, kNavigationEnabled,
                  kConfigNavigation, kGetNavigation, kSensorInfo, kPreUpgrade, kUpgrade };

struct Command {
    uint32_t number;
    const char *name;
    Kind kind;
    // Set exactly in the kPlain rows, the one kind whose branch calls through it; elsewhere it is
    // null and exchange names the function itself.
    int (*plain)(zvte_connection *);
};

// The selector is an index into this table, not a command number: index 3 is command 6, since 5 is
// absent. The number is both the word expected on the wire and the one quoted in the expected log
// text.
const Command kCommands[] = {
    {2, "zvte_send_verify_user", Kind::kVerifyUser, nullptr},
    {3, "zvte_send_authenticator_cancel", Kind::kPlain, zvte_send_authenticator_cancel},
    {4, "zvte_send_is_user_id_valid", Kind::kIsUserIdValid, nullptr},
    {6, "zvte_send_capture", Kind::kCapture, nullptr},
    {7, "zvte_send_sensor_test_cancel", Kind::kPlain, zvte_send_sensor_test_cancel},
    {8, "zvte_send_selftest", Kind::kPlain, zvte_send_selftest},
    {9, "zvte_send_checkerboardtest", Kind::kPlain, zvte_send_checkerboardtest},
    {10, "zvte_send_imagequalitytest", Kind::kPlain, zvte_send_imagequalitytest},
    {11, "zvte_send_imagecapacitancetest", Kind::kPlain, zvte_send_imagecapacitancetest},
    {12, "zvte_send_start_imagesubscription", Kind::kPlain, zvte_send_start_imagesubscription},
    {13, "zvte_send_stop_imagesubscription", Kind::kPlain, zvte_send_stop_imagesubscription},
    {14, "zvte_send_get_sensor_dimensions", Kind::kPlain, zvte_send_get_sensor_dimensions},
    {15, "zvte_legacy_db_pre_upgrade", Kind::kPreUpgrade, nullptr},
    {16, "zvte_legacy_db_upgrade", Kind::kUpgrade, nullptr},
    {17, "zvte_send_set_navigation_enabled", Kind::kNavigationEnabled, nullptr},
    {18, "zvte_send_config_navigation", Kind::kConfigNavigation, nullptr},
    {19, "zvte_get_navigation_config", Kind::kGetNavigation, nullptr},
    {20, "zvte_send_start_imageinjection", Kind::kPlain, zvte_send_start_imageinjection},
    {21, "zvte_send_stop_imageinjection", Kind::kPlain, zvte_send_stop_imageinjection},
    {22, "zvte_send_resetpixeltest", Kind::kPlain, zvte_send_resetpixeltest},
    {23, "zvte_send_afdcalibrationtest", Kind::kPlain, zvte_send_afdcalibrationtest},
    {24, "zvte_send_afdcalibrationrubberstamptest", Kind::kPlain,
     zvte_send_afdcalibrationrubberstamptest},
    {25, "zvte_send_afdrubberstamptest", Kind::kPlain, zvte_send_afdrubberstamptest},
    {26, "zvte_get_sensor_info", Kind::kSensorInfo, nullptr},
};
// The selector byte is reduced modulo this count, so adding a row changes which command selector
// bytes from 24 upwards pick in saved inputs.
constexpr size_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);
static_assert(kCommandCount == 24, "every command number from 2 to 26 but 5");

// Arguments that the Java side would pass; the daemon does not choose them.
const uint8_t kBlock[] = {0x01, 0x02, 0x03};
// Four bytes with the terminator. The verify-user command passes length 3 and leaves the
// terminator off the wire; the legacy upgrade is expected to send all four.
const char kString[] = "abc";
const uint8_t kUserId[] = {0x10, 0x20, 0x30, 0x40, 0x50};
constexpr int32_t kUpgradeValue = -2;

// Writes the structure byte by byte (1, 8, 15, ...), so any padding has a known value too. That
// matters because the whole structure is compared on the wire, and differing neighbours reveal
// shifted or swapped bytes.
zvte_navigation_config sample_navigation() {
    zvte_navigation_config config;
    auto *bytes = reinterpret_cast<uint8_t *>(&config);
    for (size_t i = 0; i < sizeof(config); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return config;
}

// The response handler's model: the status for a response code, and its message.
int expect_response(Stream *model, uint32_t number, std::vector<std::string> *log) {
    uint32_t code;
    const int status = model->read_u32(&code);
    // A code that cannot be read in full gives the read's own status and adds no log line.
    if (status != 0) return status;
    switch (code) {
        case ZVTE_RESPONSE_OK:
            return 0;
        case ZVTE_RESPONSE_NOT_SUPPORTED:
            log->push_back("zvt_handle_msg_response, Command: " + std::to_string(number) +
                           " not supported by HAL.");
            return -EOPNOTSUPP;
        case ZVTE_RESPONSE_FAILURE:
            log->push_back("zvt_handle_msg_response, Got failure response on HAL command: " +
                           std::to_string(number) + ".");
            return -EIO;
        default:
            // The code is printed as signed, so 0xFFFFFFFF is expected in the log as -1.
            log->push_back("zvt_handle_msg_response, Unknown reponse code: " +
                           std::to_string(static_cast<int32_t>(code)) + " received from HAL.");
            return -EIO;
    }
}

// Checks a reply record read directly into the caller's memory: what arrived, then untouched.
void check_record(const uint8_t *record, size_t size, const Bytes &arrived, const char *what) {
    // The caller must have filled the record with kSentinel before the library call, and arrived
    // must not be longer than size. A stream that ends inside the record makes arrived shorter,
    // and the remainder must then be untouched.
    FUZZ_CHECK(same_bytes(record, arrived.data(), arrived.size()), what);
    for (size_t i = arrived.size(); i < size; ++i)
        FUZZ_CHECK(record[i] == kSentinel, std::string(what) + ": written past the data");
}

// Runs one exchange of command against the model; returns false once the stream has ended.
bool exchange(const Command &command, uint8_t argument, zvte_connection *handle, Stream *model,
              Bytes *wire, std::vector<std::string> *log) {
    // Expected even when the stream is already used up: the request goes out before any reply is
    // read, so the last exchange also adds its bytes.
    put_u32(wire, command.number);
    int expected = 0;
    int status = 0;
    // Needed just for the upgrade over the capacity, where the status is -EOVERFLOW whether or not
    // the stream ran out while the reply was being dropped.
    bool stream_ended = false;
    switch (command.kind) {
        case Kind::kPlain:
            expected = expect_response(model, command.number, log);
            status = command.plain(handle);
            break;
        case Kind::kVerifyUser:
            put_u32(wire, sizeof(kBlock));
            put_bytes(wire, kBlock, sizeof(kBlock));
            put_u32(wire, 3);
            put_bytes(wire, kString, 3);
            expected = expect_response(model, command.number, log);
            status = zvte_send_verify_user(handle, kBlock, sizeof(kBlock), kString, 3);
            break;
        case Kind::kIsUserIdValid:
            put_u32(wire, sizeof(kUserId));
            put_bytes(wire, kUserId, sizeof(kUserId));
            expected = expect_response(model, command.number, log);
            status = zvte_send_is_user_id_valid(handle, kUserId, sizeof(kUserId));
            break;
        case Kind::kCapture: {
            // Only bit 0 of each flag counts; the other bits must not leak into the word.
            const int first = argument & 0x0F, second = argument >> 4;
            // The second flag lands in bit 1. Argument 0x31 gives first 1 and second 3, hence the
            // word 3; argument 0x2F gives 15 and 2, hence the word 1.
            put_u32(wire, static_cast<uint32_t>((first & 1) | (second & 1) << 1));
            expected = expect_response(model, command.number, log);
            status = zvte_send_capture(handle, first, second);
            break;
        }
        case Kind::kNavigationEnabled:
            put_u32(wire, argument & 1u);
            expected = expect_response(model, command.number, log);
            // The whole argument is passed while the wire expects its low bit, so 2 must be sent
            // as 0 and 3 as 1.
            status = zvte_send_set_navigation_enabled(handle, argument);
            break;
        case Kind::kConfigNavigation: {
            const zvte_navigation_config config = sample_navigation();
            put_bytes(wire, &config, sizeof(config));
            expected = expect_response(model, command.number, log);
            status = zvte_send_config_navigation(handle, &config);
            break;
        }
        case Kind::kGetNavigation: {
            Bytes arrived;
            expected = model->read(sizeof(zvte_navigation_config), &arrived);
            // The record comes ahead of the response code, so a record cut short leaves no code to
            // model and its read status stands.
            if (expected == 0) expected = expect_response(model, command.number, log);
            zvte_navigation_config config;
            memset(&config, kSentinel, sizeof(config));
            status = zvte_get_navigation_config(handle, &config);
            // Checked whatever the status: a complete record followed by a failure code must still
            // have been stored.
            check_record(reinterpret_cast<const uint8_t *>(&config), sizeof(config), arrived,
                         "navigation record");
            break;
        }
        case Kind::kSensorInfo: {
            Bytes arrived;
            expected = model->read(sizeof(zvte_sensor_info), &arrived);
            if (expected == 0) expected = expect_response(model, command.number, log);
            zvte_sensor_info info;
            memset(&info, kSentinel, sizeof(info));
            status = zvte_get_sensor_info(handle, &info);
            check_record(reinterpret_cast<const uint8_t *>(&info), sizeof(info), arrived,
                         "sensor record");
            break;
        }
        case Kind::kPreUpgrade: {
            // Every outcome folds into the 64-bit result, silently.
            Bytes value;
            int64_t expected_result;
            // Without all eight bytes the result is 0. Setting expected to 1 here only makes the
            // return below end the loop.
            if (model->read(8, &value) != 0) {
                expected_result = 0;
                expected = 1;
            } else {
                uint32_t code;
                expected = model->read_u32(&code);
                int64_t sent;
                memcpy(&sent, value.data(), sizeof(sent));
                // Eight bytes holding 5 give 5 when the code is OK and 0 for any other code. If
                // the code itself is cut short, the result is the status of that read.
                expected_result = expected != 0 ? expected : code == ZVTE_RESPONSE_OK ? sent : 0;
            }
            const int64_t result = zvte_legacy_db_pre_upgrade(handle);
            FUZZ_CHECK_EQ(result, expected_result, "pre-upgrade result");
            // Returns before the common status check, because this call has no status apart from
            // its result. A refused command still counts as a complete exchange.
            return expected == 0;
        }
        case Kind::kUpgrade: {
            // Capacity 0 is possible, and then any non-zero count takes the overflow path.
            const uint32_t capacity = argument % (kMaxIds + 1);
            put_u32(wire, sizeof(kBlock));
            put_bytes(wire, kBlock, sizeof(kBlock));
            put_bytes(wire, &kUpgradeValue, sizeof(kUpgradeValue));
            put_u32(wire, sizeof(kString));
            put_bytes(wire, kString, sizeof(kString));

            uint32_t count = 0;
            Bytes ids;
            // The size keeps the capacity passed in if the count or the identifiers cannot be
            // read, or if the count is too large.
            uint32_t expected_size = capacity;
            expected = model->read_u32(&count);
            if (expected == 0) {
                if (count > capacity) {
                    expected = -EOVERFLOW;
                    // The identifiers and the response code are read and dropped.
                    stream_ended = model->read(size_t{count} * 4 + 4, nullptr) != 0;
                } else {
                    expected = model->read(size_t{count} * 4, &ids);
                    if (expected == 0) {
                        // Set before the response code is looked at, so a failure code after
                        // complete identifiers still leaves the new count stored.
                        expected_size = count;
                        expected = expect_response(model, command.number, log);
                    }
                }
            }
            uint32_t finger_ids[kMaxIds];
            memset(finger_ids, kSentinel, sizeof(finger_ids));
            uint32_t size = capacity;
            status = zvte_legacy_db_upgrade(handle, kBlock, sizeof(kBlock), kUpgradeValue,
                                            kString, finger_ids, &size);
            FUZZ_CHECK_EQ(size, expected_size, "stored identifier count");
            // After an overflow ids is empty, so this demands that no identifier was written at
            // all.
            check_record(reinterpret_cast<const uint8_t *>(finger_ids), sizeof(finger_ids), ids,
                         "finger identifiers");
            break;
        }
    }
    FUZZ_CHECK_EQ(status, expected, std::string(command.name) + " status");
    // Status 1 means end of stream. Errors such as -EIO or -EOVERFLOW do not stop the loop, as the
    // reply was consumed whole and the next one starts right after it.
    return expected != 1 && !stream_ended;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    // An empty input yields 0 for both bytes, which runs command 2 with argument 0 against a
    // stream that ends at once.
    const Command &command = kCommands[input.ConsumeIntegral<uint8_t>() % kCommandCount];
    const uint8_t argument = input.ConsumeIntegral<uint8_t>();
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

    // Taken before the connection exists and checked after the inner block has destroyed it, so
    // the connection's own descriptors are not counted as left over.
    const DescriptorCheck descriptors;
    clear_log();
    {
        Connection connection;
        connection.command.play(stream.data(), stream.size());
        // Reads the same bytes as the library but keeps its own position. Both positions carry
        // over between exchanges, so a reply modelled with the wrong length would upset every
        // later one.
        Stream model(stream.data(), stream.size());
        Bytes wire, sent;
        std::vector<std::string> log;
        for (size_t i = 0; i < kMaxExchanges; ++i) {
            const bool more = exchange(command, argument, connection.handle, &model, &wire, &log);
            // Drained after every exchange: small writes fill a socket buffer quickly.
            const Bytes part = connection.command.sent_by_library();
            sent.insert(sent.end(), part.begin(), part.end());
            // Comes after the drain so that the bytes of the final exchange are included in the
            // comparison.
            if (!more) break;
        }
        FUZZ_CHECK(sent == wire, "command channel bytes " + hex(sent) + ", expected " + hex(wire));
        FUZZ_CHECK(connection.event.sent_by_library().empty(), "nothing on the event channel");
        // The log lines gathered over all exchanges are checked together, after the last one.
        expect_socket_errors(log);
    }
    descriptors.expect_none_left();
    return 0;
}
