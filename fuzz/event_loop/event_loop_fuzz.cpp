// Fuzzes the event loop, callbackHandlerNative, over an arbitrary event stream from the daemon,
// including the answers to injection requests, in a JNI environment of our own (test_jni.h) that
// can also make single JNI calls fail: Thread.interrupted() true, a callback that throws, a byte
// array that cannot be created or filled, elements that cannot be supplied. A model of the loop
// predicts, from the same bytes and faults, every callback with its arguments, the status, the
// pending exception, every log record and the answers on the wire; the target checks all of them,
// and that no local reference, array elements, buffer or descriptor is left over.
//
// Input: the event stream, then (read from the end) five fault bytes: interrupted at turn, callback
// that throws, NewByteArray that fails, array copy that fails (each "none" below 128), and the
// injection answer (no array, an array of 0 to 15 bytes, or elements that cannot be supplied).

#include <errno.h>

#include <android/log.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "connection_slot.h"
#include "natives.h"
#include "fuzz_support.h"
#include "test_jni.h"
#include "zvte_socket_internal.h"

extern "C" int init_com_zentrovia_system_ZvtD(JNIEnv *env);

using namespace zvt_fuzz;
using zvt_test::CallbackCall;
using zvt_test::Faults;
using zvt_test::TestJni;

namespace {

// The model builds its expected log records from this tag and the two step prefixes below, so they
// have to agree with the loop's log text character for character.
const char kTag[] = "zentrovia_service";
const char kSubscriptionStep[] = "int handleImageSubscriptionResult(JNIEnv *, jobject)";
const char kDimensionsStep[] = "int handleGetSensorDimensionsResult(JNIEnv *, jobject)";

// Indexed by event word minus ZVTE_CB_AUTHENTICATED, so the names must stay in the numeric order
// of the events without a gap. The range check in run() keeps the index inside the table.
const char *const kEventNames[] = {
    "ZVTE_CB_AUTHENTICATED", "ZVTE_CB_AUTHENTICATED_INFO", "ZVTE_CB_IS_USER_ID_VALID",
    "ZVTE_CB_SELFTESTRESULT", "ZVTE_CB_CHECKERBOARDTESTRESULT", "ZVTE_CB_IMAGEQUALITYTESTRESULT",
    "ZVTE_CB_IMAGECAPACITANCETESTRESULT", "ZVTE_CB_IMAGESUBSCRIPTIONRESULT",
    "ZVTE_CB_GETSENSORDIMENSIONSRESULT", "ZVTE_CB_INJECTIMAGE", "ZVTE_CB_RESETPIXELRESULT",
    "ZVTE_CB_AFDCALIBRATIONRESULT", "ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT",
    "ZVTE_CB_AFDRUBBERSTAMPRESULT"};

// Names the callback for the events that handle() leaves to its default case. The default here
// stands for the last event of the range, which holds because run() has already turned away words
// outside it.
const char *test_callback(uint32_t event) {
    switch (event) {
        case 6: return "nativeSelftestCallback";
        case 7: return "nativeCheckerboardtestCallback";
        case 8: return "nativeImagequalitytestCallback";
        case 9: return "nativeImagecapacitancetestCallback";
        case 13: return "nativeImageresetpixeltestCallback";
        case 14: return "nativeAfdcalibrationtestCallback";
        case 15: return "nativeAfdcalibrationrubberstamptestCallback";
        default: return "nativeAfdrubberstamptestCallback";
    }
}

// What the loop is expected to do with a stream and faults, written from its description.
class LoopModel {
public:
    LoopModel(const uint8_t *data, size_t size, const Faults &faults)
        : stream_(data, size), faults_(faults) {}

    // Returns the status the loop should give: 0 when it is interrupted or an exception is pending
    // after an event, otherwise the status of the step that failed. The failing status is looked
    // at before the exception, so an array that cannot be created ends in -1 with the exit record,
    // whereas a callback that throws ends in 0 without one.
    int run() {
        debug("jint callbackHandlerNative(JNIEnv *, jobject)");
        for (;;) {
            // The count is raised before the comparison, so turns are numbered from 1 and an index
            // of 0 means no interruption. With index 1 the loop ends before it has read a single
            // word.
            if (++turns_ == faults_.interrupted_at_turn) return 0;
            uint32_t word;
            int status = stream_.read_u32(&word);
            if (status != 0) return exit_with(status);
            // An unknown word costs its own four bytes and one error record. Nothing is known of a
            // payload, so the next four bytes are taken as the next event word. The word is logged
            // as signed: 0xFFFFFFFF appears as -1.
            if (word < ZVTE_CB_AUTHENTICATED || word > ZVTE_CB_AFDRUBBERSTAMPRESULT) {
                error("callbackHandlerNative unknown message: " +
                      std::to_string(static_cast<int32_t>(word)) + "\n");
            } else {
                debug(kEventNames[word - ZVTE_CB_AUTHENTICATED]);
                status = handle(word);
                if (status != 0) return exit_with(status);
            }
            // Reached after unknown words too, but it matters after a callback: the event was
            // handled with status 0, and the pending exception alone stops the loop.
            if (exception_) return 0;
        }
    }

    std::vector<CallbackCall> calls;
    std::vector<LogRecord> log;
    Bytes answers;
    bool exception() const { return exception_; }

private:
    void debug(const std::string &m) { log.push_back({ANDROID_LOG_DEBUG, kTag, m}); }
    void error(const std::string &m) { log.push_back({ANDROID_LOG_ERROR, kTag, m}); }

    int exit_with(int status) {
        error("thread exiting with error " + std::to_string(status) + "\n");
        return status;
    }

    // The call is recorded before the fault is applied, so a callback that throws still appears in
    // calls, as it does in the test environment. The injection request counts here like the other
    // callbacks, which keeps the two countings in step.
    void call(const char *name, std::vector<int64_t> values,
              std::vector<std::vector<int8_t>> arrays = {}) {
        calls.push_back({name, std::move(values), std::move(arrays)});
        if (++callbacks_ == faults_.callback_throws_at) exception_ = true;
    }

    // A new Java array filled with bytes: 0, or -1 when it cannot be created or filled.
    int new_array(const Bytes &bytes, std::vector<int8_t> *array) {
        // Creation is counted for empty arrays as well. A failure here leaves both an exception
        // and an error record, while a failed copy below leaves the exception alone.
        if (++new_arrays_ == faults_.new_array_fails_at) {
            exception_ = true;
            error("NewByteArray(" + std::to_string(bytes.size()) + ") returned NULL\n");
            return -1;
        }
        // Empty buffers do not count as copies, because SetByteArrayRegion in the test environment
        // returns on length 0 before it counts. For buffers of 0 and then 5 bytes, the second one
        // is copy number 1.
        if (!bytes.empty() && ++copies_ == faults_.array_copy_fails_at) {
            exception_ = true;
            return -1;
        }
        array->assign(bytes.begin(), bytes.end());
        return 0;
    }

    // The word is sign-extended, since Java receives it as an int: 0xFFFFFFFF on the wire is
    // expected as -1.
    int read_int(int64_t *value) {
        uint32_t word;
        const int status = stream_.read_u32(&word);
        *value = static_cast<int32_t>(word);
        return status;
    }

    int read_long(int64_t *value) {
        Bytes bytes;
        const int status = stream_.read(8, &bytes);
        // Copying the eight bytes keeps the sender's byte order as it is and asks for no alignment
        // of the buffer.
        if (status == 0) memcpy(value, bytes.data(), 8);
        return status;
    }

    int read_byte(int64_t *value) {
        Bytes bytes;
        const int status = stream_.read(1, &bytes);
        // The byte stays unsigned, so a sensor width of 200 is expected in Java as 200 and not as
        // -56.
        if (status == 0) *value = bytes[0];
        return status;
    }

    int read_buffer(Bytes *bytes) {
        uint32_t length;
        const int status = stream_.read_buffer(&length, bytes);
        if (status == -EMSGSIZE) {
            error("callbackHandlerNative block of " + std::to_string(length) +
                  " bytes refused: longer than " + std::to_string(kMaxBlockLength) +
                  "; release the connection\n");
        }
        return status;
    }

    // Consumes one event's payload and predicts its effects. A non-zero result means a read failed
    // or an array could not be made, and run() then logs the exit. A callback that throws still
    // gives 0 here, with exception_ telling run() to stop.
    int handle(uint32_t event) {
        int64_t a = 0, b = 0, c = 0;
        Bytes first, second;
        std::vector<int8_t> array_a, array_b;
        int status = 0;
        switch (event) {
            case ZVTE_CB_AUTHENTICATED:
                // The fields are read in wire order and the chain stops at the first failure, so
                // nothing after a failed field is taken from the stream and no array is created.
                if ((status = read_int(&a)) != 0 || (status = read_long(&b)) != 0 ||
                    (status = read_long(&c)) != 0 || (status = read_buffer(&first)) != 0)
                    return status;
                if (new_array(first, &array_a) != 0) return -1;
                call("nativeAuthCallback", {a, b, c}, {array_a});
                return 0;
            case ZVTE_CB_AUTHENTICATED_INFO:
                if ((status = read_int(&a)) != 0) return status;
                call("nativeAuthInfoCallback", {a});
                return 0;
            case ZVTE_CB_IS_USER_ID_VALID:
                debug("int handleIsUserIDValid(JNIEnv *, jobject)");
                if ((status = read_byte(&a)) != 0) return status;
                // Any non-zero byte reaches Java as JNI_TRUE.
                call("nativeIsUserIDValidCallback", {a != 0 ? JNI_TRUE : JNI_FALSE});
                return 0;
            case ZVTE_CB_IMAGESUBSCRIPTIONRESULT:
                debug(std::string(kSubscriptionStep) + ": entered");
                // The status is held over the next record because "finished" is logged for a
                // failed step as well.
                status = subscription();
                debug(std::string(kSubscriptionStep) + ": finished");
                return status;
            case ZVTE_CB_GETSENSORDIMENSIONSRESULT:
                debug(kDimensionsStep);
                // The step's record has to come before the exit record that run() adds, so one
                // failed read gives two error records in this order.
                if ((status = read_byte(&a)) != 0) {
                    error(std::string(kDimensionsStep) + ", Failed to transfer sensor width. " +
                          std::to_string(status));
                    return status;
                }
                if ((status = read_byte(&b)) != 0) {
                    error(std::string(kDimensionsStep) + ", Failed to transfer sensor height. " +
                          std::to_string(status));
                    return status;
                }
                call("nativeGetSensorDimensionsCallback", {a, b});
                return 0;
            case ZVTE_CB_INJECTIMAGE: {
                debug("int handleImageInjection(JNIEnv *, jobject)");
                // This event has no payload in the stream; the three arguments are constants.
                call("nativeImageInjectRequest", {1, 0, 1});
                Bytes image;
                // The request is answered in each case. After a throw, a null array or elements
                // that cannot be supplied, the image stays empty and the answer is a zero length
                // word with status 0; a pending exception stops the loop only afterwards. With
                // inject_length 3 the answer is the length 3 followed by A0 A1 A2.
                if (!exception_ && !faults_.inject_null) {
                    if (faults_.inject_elements_fail) {
                        exception_ = true;
                    } else {
                        for (unsigned i = 0; i < faults_.inject_length; ++i)
                            image.push_back(static_cast<uint8_t>(0xA0 + i));
                    }
                }
                put_u32(&answers, static_cast<uint32_t>(image.size()));
                put_bytes(&answers, image.data(), image.size());
                return 0;
            }
            default: {
                int64_t qualifier, result;
                if ((status = read_int(&qualifier)) != 0 || (status = read_int(&result)) != 0)
                    return status;
                int64_t value = result;
                // The qualifier decides which bit is merged into the result. For result 3,
                // qualifier 0 leaves 3; qualifier 1 gives 35 from the reset pixel event onwards
                // and 19 for the earlier tests; any other qualifier gives 19. The merge is done
                // unsigned and turned back to 32 signed bits, so a negative result stays negative.
                if (qualifier == 1 && event >= ZVTE_CB_RESETPIXELRESULT) {
                    value = static_cast<int32_t>(static_cast<uint32_t>(result) | 32u);
                } else if (qualifier != 0) {
                    value = static_cast<int32_t>(static_cast<uint32_t>(result) | 16u);
                }
                call(test_callback(event), {value});
                return 0;
            }
        }
    }

    int subscription() {
        const std::string step = kSubscriptionStep;
        int64_t state, sequence;
        Bytes images, dead_pixels;
        std::vector<int8_t> images_array, dead_pixels_array;
        int status;
        if ((status = read_int(&state)) != 0) {
            error(step + ": zvte_get_msg imageState failed with error: " + std::to_string(status));
            return status;
        }
        if ((status = read_int(&sequence)) != 0) {
            error(step + ": zvte_get_msg imageSequenceNumber failed with error: " +
                  std::to_string(status));
            return status;
        }
        if ((status = read_buffer(&images)) != 0) {
            error(step + ": zvte_get_byte_buffer_msg images_blob failed with error: " +
                  std::to_string(status));
            return status;
        }
        // The first array is made before the second buffer is read. If it fails, the dead pixel
        // bytes stay unread and no record about them is expected, so the two steps cannot be
        // swapped.
        if (new_array(images, &images_array) != 0) return -1;
        if ((status = read_buffer(&dead_pixels)) != 0) {
            error(step + ": Failed to read socket data from HAL for dead_pixel_byte_list, error: " +
                  std::to_string(status));
            return status;
        }
        if (new_array(dead_pixels, &dead_pixels_array) != 0) return -1;
        // Scalars and arrays are kept in separate lists, each in argument order. The Java
        // signature has the images first and the dead pixels last, with the two numbers between
        // them, and still compares equal to this.
        call("nativeImageSubscriptionCallback", {state, sequence},
             {images_array, dead_pixels_array});
        return 0;
    }

    Stream stream_;
    Faults faults_;
    bool exception_ = false;
    // All start at 0 and are raised before they are compared, which makes the fault indexes count
    // from 1.
    unsigned turns_ = 0, callbacks_ = 0, new_arrays_ = 0, copies_ = 0;
};

// Created once and kept for the life of the process, because the library's callback binding holds
// on to global references made through it.
TestJni *g_jni = nullptr;
// Set only while a run's Connection exists. drain_answers() uses it without a check, so it must be
// set before the loop starts.
Channel *g_event_channel = nullptr;
Bytes g_answers;

// Called by the test environment before each injection answer is written: the peer reads what
// is on the wire so far, as a daemon would, so that the loop never waits on a full socket.
void drain_answers() {
    const Bytes part = g_event_channel->sent_by_library();
    g_answers.insert(g_answers.end(), part.begin(), part.end());
}

// Maps 128 to 1 and 255 to 128; bytes below 128 give 0, which no counter matches.
unsigned fault_index(uint8_t byte) { return byte < 128 ? 0 : byte - 127u; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initialize();
    g_jni = new TestJni();
    // A start without faults comes first, so that no injected failure can disturb the binding
    // below.
    g_jni->start(Faults{}, nullptr);
    FUZZ_CHECK(init_com_zentrovia_system_ZvtD(g_jni->env()) == 0, "callback binding");
    FUZZ_CHECK(!g_jni->exception_pending() && g_jni->live_local_refs() == 0,
               "the binding step leaves no exception and no local reference");
    // Binding the same class again takes no further global reference.
    const size_t globals = g_jni->live_global_refs();
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(init_com_zentrovia_system_ZvtD(g_jni->env()) == 0, "repeated callback binding");
    }
    FUZZ_CHECK(g_jni->live_global_refs() == globals && g_jni->live_local_refs() == 0,
               "a repeated binding step leaves no further reference");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    Faults faults;
    faults.interrupted_at_turn = fault_index(input.ConsumeIntegral<uint8_t>());
    faults.callback_throws_at = fault_index(input.ConsumeIntegral<uint8_t>());
    faults.new_array_fails_at = fault_index(input.ConsumeIntegral<uint8_t>());
    faults.array_copy_fails_at = fault_index(input.ConsumeIntegral<uint8_t>());
    const uint8_t inject = input.ConsumeIntegral<uint8_t>();
    // The low two bits choose the kind of answer and the next four the length. For example 13
    // gives remainder 1, so an array is returned, with length 13 / 4 % 16 = 3. An input that has
    // run out of bytes yields 0 here, which means no array.
    faults.inject_null = inject % 4 == 0;
    faults.inject_elements_fail = inject % 4 == 3;
    faults.inject_length = inject / 4 % 16;
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

    // Created before the connection and asked after the inner block has closed it, so that the
    // connection's own descriptors are gone by the time of the check.
    const DescriptorCheck descriptors;
    clear_log();
    {
        Connection connection;
        connection.event.play(stream.data(), stream.size());
        g_event_channel = &connection.event;
        g_answers.clear();
        g_jni->start(faults, drain_answers);

        LoopModel model(stream.data(), stream.size(), faults);
        const int expected = model.run();

        FUZZ_CHECK(zvt::publishConnection(connection.handle), "publishConnection");
        const jint status = zvt::callbackHandlerNative(g_jni->env(), g_jni->zvtd());
        // The channels delete the endpoints: the slot closes a handle that has given them up.
        connection.handle->command_endpoint = nullptr;
        connection.handle->event_endpoint = nullptr;
        zvt::withdrawConnection();
        // The slot has closed the handle by now, so the pointer is cleared before the Connection
        // is destroyed.
        connection.handle = nullptr;
        // The hook runs before an answer is written, so the last answer is still on the wire when
        // the loop returns and has to be collected here.
        drain_answers();

        FUZZ_CHECK_EQ(status, expected, "callbackHandlerNative status");
        const auto &calls = g_jni->calls();
        // The common part is compared before the counts, so that the first differing callback is
        // reported with its arguments instead of a bare difference in number.
        for (size_t i = 0; i < calls.size() && i < model.calls.size(); ++i) {
            FUZZ_CHECK(calls[i] == model.calls[i], "callback " + std::to_string(i) + ": " +
                                                       describe(calls[i]) + ", expected " +
                                                       describe(model.calls[i]));
        }
        FUZZ_CHECK_EQ(calls.size(), model.calls.size(), "callback count");
        FUZZ_CHECK_EQ(g_jni->exception_pending(), model.exception(), "exception pending");
        FUZZ_CHECK_EQ(g_jni->live_local_refs(), size_t{0}, "local references left");
        FUZZ_CHECK_EQ(g_jni->outstanding_elements(), size_t{0}, "array elements not released");
        expect_log(model.log);
        FUZZ_CHECK(g_answers == model.answers, "injection answers " + hex(g_answers) +
                                                   ", expected " + hex(model.answers));
        FUZZ_CHECK(connection.command.sent_by_library().empty(), "nothing on the command channel");
        g_event_channel = nullptr;
    }
    descriptors.expect_none_left();
    return 0;
}
