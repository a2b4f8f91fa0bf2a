// The callback binding and the event loop: events from the HAL daemon become calls of ZvtD's
// callback methods, on the Java thread that runs callbackHandlerNative.

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <android/log.h>

#include "connection_slot.h"
#include "conversions.h"
#include "event_cursor.h"
#include "mutex_lock.h"
#include "natives.h"
#include "scoped_resources.h"
#include "zvte_event_transfer.h"

#define LOG_TAG "zentrovia_service"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

using zvt::ConnectionUse;
using zvt::EventCursor;
using zvt::ReceivedBuffer;
using zvt::ScopedByteArrayElements;
using zvt::ScopedLocalRef;

// For the per-event path, which is inlined down to its system calls (EventReader::read).
#define ZVT_INLINE inline __attribute__((always_inline))
// For the failures on that path: their code goes out of the way of the hot one, which then
// spans fewer cache lines between system calls.
#define ZVT_COLD __attribute__((cold, noinline))
#define ZVT_UNLIKELY(condition) __builtin_expect(!!(condition), 0)

constexpr const char *kZvtDClass = "com/zentrovia/system/ZvtD";

// The callback methods of ZvtD, in the order in which they are bound.
enum Callback {
    kNativeCallback,  // must exist; nothing calls it
    kAuthCallback,
    kAuthInfoCallback,
    kIsUserIDValidCallback,
    kSelftestCallback,
    kCheckerboardtestCallback,
    kImagequalitytestCallback,
    kImagecapacitancetestCallback,
    kImageresetpixeltestCallback,
    kAfdcalibrationtestCallback,
    kAfdcalibrationrubberstamptestCallback,
    kAfdrubberstamptestCallback,
    kImageSubscriptionCallback,
    kGetSensorDimensionsCallback,
    kImageInjectRequest,
    kCallbackCount
};

struct CallbackMethod {
    const char *name;
    const char *signature;
};

constexpr CallbackMethod kCallbackMethods[kCallbackCount] = {
    {"nativeCallback", "(III)V"},
    {"nativeAuthCallback", "(IJJ[B)V"},
    {"nativeAuthInfoCallback", "(I)V"},
    {"nativeIsUserIDValidCallback", "(Z)V"},
    {"nativeSelftestCallback", "(I)V"},
    {"nativeCheckerboardtestCallback", "(I)V"},
    {"nativeImagequalitytestCallback", "(I)V"},
    {"nativeImagecapacitancetestCallback", "(I)V"},
    {"nativeImageresetpixeltestCallback", "(I)V"},
    {"nativeAfdcalibrationtestCallback", "(I)V"},
    {"nativeAfdcalibrationrubberstamptestCallback", "(I)V"},
    {"nativeAfdrubberstamptestCallback", "(I)V"},
    {"nativeImageSubscriptionCallback", "([BII[B)V"},
    {"nativeGetSensorDimensionsCallback", "(II)V"},
    {"nativeImageInjectRequest", "(III)[B"},
};

// What the event loop needs across calls: one complete, immutable table per successful binding
// step. The step fills a table of its own and publishes it (release) only when every lookup
// succeeded; the loop takes the published table once per call (acquire) and uses it for the
// whole call, so it never sees a table being written, and a failed step leaves the previous one
// in use.
//
// A published table is never freed: a loop on another thread may still be using it. A step
// whose lookups equal the published table publishes nothing and takes no global reference, so
// repeated binding of the same class costs nothing; only a binding of another class (another
// class loader's ZvtD) adds a table, which keeps the one it replaced reachable through
// `previous`. Every table shares the one global reference to java/lang/Thread.
struct CallbackBinding {
    jclass thread_class;
    jmethodID interrupted;
    jmethodID methods[kCallbackCount];
    const CallbackBinding *previous;
};
std::atomic<const CallbackBinding *> g_binding{nullptr};
// Serialises binding steps between their comparison with the published table and its update.
pthread_mutex_t g_binding_lock = PTHREAD_MUTEX_INITIALIZER;

// Event words the loop handles.
constexpr uint32_t kFirstEvent = ZVTE_CB_AUTHENTICATED;
constexpr uint32_t kLastEvent = ZVTE_CB_AFDRUBBERSTAMPRESULT;

// The status of a handling that could not make or fill a Java byte array.
constexpr int kArrayFailed = -1;

// ---- Payload shapes ----

// The items an event's payload is made of. Each event's shape (kEvents) is stated once: its
// handler reads the payload through it, and a run that ends inside the event leaves the cursor
// at an item of it, from which the next run drops the rest.
enum class Item : uint8_t {
    kByte,    // 1-byte integer
    kWord,    // 32-bit integer
    kLong,    // 64-bit integer
    kBlock,   // length-prefixed byte buffer from the daemon
    kAnswer,  // the library's answer to the daemon: one length-prefixed byte buffer
};

constexpr uint64_t fixedWidth(Item item) {
    return item == Item::kByte ? 1 : item == Item::kWord ? 4 : item == Item::kLong ? 8 : 0;
}

constexpr size_t kLengthWord = sizeof(uint32_t);
constexpr size_t kMaxItems = 4;
// The rest of a cut event is dropped through a buffer of this size.
constexpr size_t kDropChunk = 4096;

class EventReader;
struct EventKind;

// What one handling works with.
struct Turn {
    JNIEnv *env;
    jobject thiz;
    const CallbackBinding &binding;
    const EventKind &kind;
    EventReader &payload;
    jmethodID method() const;
};

struct EventKind {
    uint32_t word;
    const char *name;  // logged at debug priority on arrival
    Item items[kMaxItems];
    uint32_t item_count;
    int (*handle)(Turn &turn);
    Callback callback;
};

jmethodID Turn::method() const { return binding.methods[kind.callback]; }

// One item as read: a fixed-size integer (zero-extended), or a block.
struct ItemValue {
    uint64_t number = 0;
    ReceivedBuffer block;
};

ZVT_COLD void logUnknownEvent(int32_t event) {
    ALOGE("callbackHandlerNative unknown message: %i\n", event);
}

// The refusal of a run on an event channel that is out of step.
ZVT_COLD int refuseOutOfStep(EventCursor::OutOfStep why) {
    if (why == EventCursor::OutOfStep::kRefusedBlock) {
        ALOGE("callbackHandlerNative event channel out of step after a refused block; "
              "release the connection\n");
    } else {
        ALOGE("callbackHandlerNative event channel out of step after a cut injection answer; "
              "release the connection\n");
    }
    return -EIO;
}

// A block whose declared length is over the bound: its bytes stay unread, so the channel is out
// of step from here on.
ZVT_COLD int refuseBlock(EventCursor &cursor, uint32_t length) {
    ALOGE("callbackHandlerNative block of %u bytes refused: longer than %u; release the "
          "connection\n",
          length, kMaxBlockLength);
    cursor.out_of_step = EventCursor::OutOfStep::kRefusedBlock;
    return -EMSGSIZE;
}

// Moves one event's payload item by item in the order of its shape, keeping the connection's
// cursor at the item in progress and counting the bytes of it that have moved, so that a status
// other than 0 leaves the cursor exactly where the event stopped.
class EventReader {
public:
    EventReader(zvte_connection *connection, EventCursor &cursor, const EventKind &kind)
        : connection_(connection), cursor_(cursor), kind_(kind) {}

    // Reads the next items of the shape into values, one after another, until one fails.
    // Inlined down to the system calls, as is readEventWord: with these call levels open across
    // each poll and read, a test-result event cost about 50 ns more in the JVM, spent just after
    // the returns.
    template <typename... Values>
    ZVT_INLINE int read(Values *...values) {
        int status = 0;
        ((status = status == 0 ? next(values) : status), ...);
        return status;
    }

    // Sends the injection answer: the image, or no image when length is 0.
    int answer(const uint8_t *image, uint32_t length) {
        cursor_.empty_answer = length == 0;
        int status = transfer(&length, kLengthWord, true, "zvte_send_inject_image");
        if (status == 0) status = transfer(image, length, true, "zvte_send_inject_image");
        if (status == 0) advance();
        return status;
    }

    // True once every item of the event has moved.
    bool complete() const { return cursor_.item == kind_.item_count; }

    // Moves the rest of a cut event: what the daemon still sends is read and dropped, and an
    // injection request not yet answered gets no image (the image the Java side may have given
    // is gone with the run that was cut).
    int dropRest() {
        while (!complete()) {
            const Item item = kind_.items[cursor_.item];
            int status;
            if (item == Item::kAnswer) {
                status = answerNoImage();
            } else if (item == Item::kBlock) {
                status = dropBlock();
            } else {
                status = dropUntil(fixedWidth(item), "zvte_get_msg");
            }
            if (status != 0) return status;
            advance();
        }
        return 0;
    }

private:
    ZVT_INLINE int next(ItemValue *value) {
        const Item item = kind_.items[cursor_.item];
        if (item == Item::kBlock) return nextBlock(&value->block);
        uint8_t bytes[sizeof(uint64_t)] = {};
        const int status = receive(bytes, fixedWidth(item), "zvte_get_msg");
        if (ZVT_UNLIKELY(status != 0)) return status;
        value->number = decode(item, bytes);
        advance();
        return 0;
    }

    static uint64_t decode(Item item, const uint8_t *bytes) {
        uint8_t byte;
        uint32_t word;
        uint64_t wide;
        switch (item) {
            case Item::kByte: memcpy(&byte, bytes, sizeof(byte)); return byte;
            case Item::kWord: memcpy(&word, bytes, sizeof(word)); return word;
            default: memcpy(&wide, bytes, sizeof(wide)); return wide;
        }
    }

    // As the byte-buffer receive: the length word, then the bytes in an allocation of their own;
    // -ENOMEM when there is no room for them, which leaves them on the channel as the rest of
    // this event.
    int nextBlock(ReceivedBuffer *block) {
        int status = receive(cursor_.length_word, kLengthWord, "zvte_get_byte_buffer_msg");
        if (status != 0) return status;
        const uint32_t length = blockLength();
        if (ZVT_UNLIKELY(length > kMaxBlockLength)) return refuseBlock(cursor_, length);
        if (length != 0) {
            auto *data = static_cast<uint8_t *>(malloc(length));
            if (data == nullptr) return -ENOMEM;
            status = receive(data, length, "zvte_get_byte_buffer_msg");
            if (status != 0) {
                free(data);
                return status;
            }
            block->data = data;
            block->length = length;
        }
        advance();
        return 0;
    }

    uint32_t blockLength() const {
        uint32_t length;
        memcpy(&length, cursor_.length_word, sizeof(length));
        return length;
    }

    int dropBlock() {
        if (cursor_.done < kLengthWord) {
            const int status = transfer(cursor_.length_word + cursor_.done,
                                        kLengthWord - cursor_.done, false,
                                        "zvte_get_byte_buffer_msg");
            if (status != 0) return status;
        }
        return dropUntil(kLengthWord + blockLength(), "zvte_get_byte_buffer_msg");
    }

    // Reads and drops the item's bytes until end of them have moved.
    int dropUntil(uint64_t end, const char *operation) {
        uint8_t sink[kDropChunk];
        while (cursor_.done < end) {
            const uint64_t left = end - cursor_.done;
            const int status =
                transfer(sink, left < kDropChunk ? left : kDropChunk, false, operation);
            if (status != 0) return status;
        }
        return 0;
    }

    // The empty answer can be sent, or finished, at any time; an image answer cut after part
    // of it went out cannot be finished, for its bytes are gone.
    int answerNoImage() {
        if (cursor_.done != 0 && !cursor_.empty_answer) {
            cursor_.out_of_step = EventCursor::OutOfStep::kCutAnswer;
            return refuseOutOfStep(cursor_.out_of_step);
        }
        static const uint8_t kNoImage[kLengthWord] = {};
        cursor_.empty_answer = true;
        return transfer(kNoImage + cursor_.done, kLengthWord - cursor_.done, true,
                        "zvte_send_inject_image");
    }

    // Reads into bytes, counting what moved into the cursor.
    ZVT_INLINE int receive(void *bytes, uint64_t n, const char *operation) {
        size_t moved;
        const int status =
            zvte_event_read(connection_, operation, bytes, static_cast<size_t>(n), &moved);
        cursor_.done += moved;
        return status;
    }

    // Reads into bytes, or (outgoing) writes from them, counting what moved into the cursor.
    int transfer(const void *bytes, uint64_t n, bool outgoing, const char *operation) {
        if (!outgoing) return receive(const_cast<void *>(bytes), n, operation);
        size_t moved;
        const int status = zvte_event_transfer(connection_, operation, const_cast<void *>(bytes),
                                               static_cast<size_t>(n), true, &moved);
        cursor_.done += moved;
        return status;
    }

    ZVT_INLINE void advance() {
        ++cursor_.item;
        cursor_.done = 0;
    }

    zvte_connection *connection_;
    EventCursor &cursor_;
    const EventKind &kind_;
};

// After every call into Java: true when the callback left an exception pending.
bool callbackThrew(JNIEnv *env) { return env->ExceptionCheck(); }

jint asInt(const ItemValue &value) { return static_cast<jint>(static_cast<uint32_t>(value.number)); }

int handleAuthenticated(Turn &turn) {
    ItemValue result, first, second, buffer;
    const int status = turn.payload.read(&result, &first, &second, &buffer);
    if (status != 0) return status;
    JNIEnv *env = turn.env;
    ScopedLocalRef<jbyteArray> array(
        env, zvt::newFilledByteArray(env, buffer.block.data, buffer.block.length));
    if (!array) return kArrayFailed;
    env->CallVoidMethod(turn.thiz, turn.method(), asInt(result), static_cast<jlong>(first.number),
                        static_cast<jlong>(second.number), array.get());
    return 0;
}

int handleAuthenticatedInfo(Turn &turn) {
    ItemValue info;
    const int status = turn.payload.read(&info);
    if (status != 0) return status;
    turn.env->CallVoidMethod(turn.thiz, turn.method(), asInt(info));
    return 0;
}

int handleIsUserIDValid(Turn &turn) {
    ALOGD("%s", "int handleIsUserIDValid(JNIEnv *, jobject)");
    ItemValue valid;
    const int status = turn.payload.read(&valid);
    if (status != 0) return status;
    // Any non-zero byte is true, passed as JNI_TRUE: a VM may hand other values on unchanged.
    turn.env->CallVoidMethod(turn.thiz, turn.method(),
                             valid.number != 0 ? JNI_TRUE : JNI_FALSE);
    return 0;
}

// The Java int of a test result: the result word, with bit 16 for any non-zero qualifier; the
// reset-pixel and AFD results (events 13 to 16) mark qualifier 1 with bit 32 instead.
jint testResultValue(uint32_t event, uint32_t qualifier, uint32_t result) {
    if (qualifier == 0) return static_cast<jint>(result);
    if (event >= ZVTE_CB_RESETPIXELRESULT && qualifier == 1) return static_cast<jint>(result | 32);
    return static_cast<jint>(result | 16);
}

// Every test-result event: a qualifier word and a result word. Inlined into the loop, which
// calls it directly: the commonest events keep no call level open across their reads.
ZVT_INLINE int handleTestResult(Turn &turn) {
    ItemValue qualifier, result;
    const int status = turn.payload.read(&qualifier, &result);
    if (ZVT_UNLIKELY(status != 0)) return status;
    turn.env->CallVoidMethod(turn.thiz, turn.method(),
                             testResultValue(turn.kind.word, static_cast<uint32_t>(qualifier.number),
                                             static_cast<uint32_t>(result.number)));
    return 0;
}

int receiveImageSubscriptionResult(Turn &turn, const char *step) {
    JNIEnv *env = turn.env;
    ItemValue image_state, image_sequence_number, images_blob, dead_pixel_byte_list;

    int status = turn.payload.read(&image_state);
    if (status != 0) {
        ALOGE("%s: zvte_get_msg imageState failed with error: %i", step, status);
        return status;
    }
    status = turn.payload.read(&image_sequence_number);
    if (status != 0) {
        ALOGE("%s: zvte_get_msg imageSequenceNumber failed with error: %i", step, status);
        return status;
    }
    status = turn.payload.read(&images_blob);
    if (status != 0) {
        ALOGE("%s: zvte_get_byte_buffer_msg images_blob failed with error: %i", step, status);
        return status;
    }
    ScopedLocalRef<jbyteArray> images(
        env, zvt::newFilledByteArray(env, images_blob.block.data, images_blob.block.length));
    if (!images) return kArrayFailed;

    status = turn.payload.read(&dead_pixel_byte_list);
    if (status != 0) {
        ALOGE("%s: Failed to read socket data from HAL for dead_pixel_byte_list, error: %i", step,
              status);
        return status;
    }
    ScopedLocalRef<jbyteArray> dead_pixels(
        env, zvt::newFilledByteArray(env, dead_pixel_byte_list.block.data,
                                     dead_pixel_byte_list.block.length));
    if (!dead_pixels) return kArrayFailed;

    env->CallVoidMethod(turn.thiz, turn.method(), images.get(), asInt(image_state),
                        asInt(image_sequence_number), dead_pixels.get());
    return 0;
}

int handleImageSubscriptionResult(Turn &turn) {
    static const char kStep[] = "int handleImageSubscriptionResult(JNIEnv *, jobject)";
    ALOGD("%s: entered", kStep);
    const int status = receiveImageSubscriptionResult(turn, kStep);
    ALOGD("%s: finished", kStep);
    return status;
}

int handleGetSensorDimensionsResult(Turn &turn) {
    static const char kStep[] = "int handleGetSensorDimensionsResult(JNIEnv *, jobject)";
    ALOGD("%s", kStep);
    ItemValue width, height;
    int status = turn.payload.read(&width);
    if (status != 0) {
        ALOGE("%s, Failed to transfer sensor width. %d", kStep, status);
        return status;
    }
    status = turn.payload.read(&height);
    if (status != 0) {
        ALOGE("%s, Failed to transfer sensor height. %d", kStep, status);
        return status;
    }
    turn.env->CallVoidMethod(turn.thiz, turn.method(), asInt(width), asInt(height));
    return 0;
}

int handleImageInjection(Turn &turn) {
    ALOGD("%s", "int handleImageInjection(JNIEnv *, jobject)");
    JNIEnv *env = turn.env;
    ScopedLocalRef<jbyteArray> image(
        env, static_cast<jbyteArray>(env->CallObjectMethod(turn.thiz, turn.method(), 1, 0, 1)));
    // A callback that threw gives no array; the daemon still gets its answer, an empty image,
    // and the pending exception then ends the loop.
    if (callbackThrew(env) || !image) return turn.payload.answer(nullptr, 0);

    const jsize length = env->GetArrayLength(image.get());
    ScopedByteArrayElements elements(env, image.get());
    // Elements the VM cannot supply (an exception is then pending): answered as no image, so
    // that the daemon is not left waiting; the exception ends the loop.
    if (!elements) return turn.payload.answer(nullptr, 0);
    return turn.payload.answer(elements.bytes(), static_cast<uint32_t>(length));
}

// Every event the loop handles, by event word: its name, its payload's shape, its handling.
constexpr EventKind kEvents[] = {
    {ZVTE_CB_AUTHENTICATED, "ZVTE_CB_AUTHENTICATED",
     {Item::kWord, Item::kLong, Item::kLong, Item::kBlock}, 4, handleAuthenticated,
     kAuthCallback},
    {ZVTE_CB_AUTHENTICATED_INFO, "ZVTE_CB_AUTHENTICATED_INFO", {Item::kWord}, 1,
     handleAuthenticatedInfo, kAuthInfoCallback},
    {ZVTE_CB_IS_USER_ID_VALID, "ZVTE_CB_IS_USER_ID_VALID", {Item::kByte}, 1, handleIsUserIDValid,
     kIsUserIDValidCallback},
    {ZVTE_CB_SELFTESTRESULT, "ZVTE_CB_SELFTESTRESULT", {Item::kWord, Item::kWord}, 2, handleTestResult,
     kSelftestCallback},
    {ZVTE_CB_CHECKERBOARDTESTRESULT, "ZVTE_CB_CHECKERBOARDTESTRESULT", {Item::kWord, Item::kWord}, 2,
     handleTestResult, kCheckerboardtestCallback},
    {ZVTE_CB_IMAGEQUALITYTESTRESULT, "ZVTE_CB_IMAGEQUALITYTESTRESULT", {Item::kWord, Item::kWord}, 2,
     handleTestResult, kImagequalitytestCallback},
    {ZVTE_CB_IMAGECAPACITANCETESTRESULT, "ZVTE_CB_IMAGECAPACITANCETESTRESULT", {Item::kWord, Item::kWord}, 2,
     handleTestResult, kImagecapacitancetestCallback},
    {ZVTE_CB_IMAGESUBSCRIPTIONRESULT, "ZVTE_CB_IMAGESUBSCRIPTIONRESULT",
     {Item::kWord, Item::kWord, Item::kBlock, Item::kBlock}, 4, handleImageSubscriptionResult,
     kImageSubscriptionCallback},
    {ZVTE_CB_GETSENSORDIMENSIONSRESULT, "ZVTE_CB_GETSENSORDIMENSIONSRESULT",
     {Item::kByte, Item::kByte}, 2, handleGetSensorDimensionsResult,
     kGetSensorDimensionsCallback},
    {ZVTE_CB_INJECTIMAGE, "ZVTE_CB_INJECTIMAGE", {Item::kAnswer}, 1, handleImageInjection,
     kImageInjectRequest},
    {ZVTE_CB_RESETPIXELRESULT, "ZVTE_CB_RESETPIXELRESULT", {Item::kWord, Item::kWord}, 2, handleTestResult,
     kImageresetpixeltestCallback},
    {ZVTE_CB_AFDCALIBRATIONRESULT, "ZVTE_CB_AFDCALIBRATIONRESULT", {Item::kWord, Item::kWord}, 2, handleTestResult,
     kAfdcalibrationtestCallback},
    {ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT, "ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT",
     {Item::kWord, Item::kWord}, 2, handleTestResult, kAfdcalibrationrubberstamptestCallback},
    {ZVTE_CB_AFDRUBBERSTAMPRESULT, "ZVTE_CB_AFDRUBBERSTAMPRESULT", {Item::kWord, Item::kWord}, 2, handleTestResult,
     kAfdrubberstamptestCallback},
};

constexpr bool eventsInWordOrder() {
    for (size_t i = 0; i < sizeof(kEvents) / sizeof(kEvents[0]); ++i) {
        if (kEvents[i].word != kFirstEvent + i) return false;
        if (kEvents[i].item_count == 0 || kEvents[i].item_count > kMaxItems) return false;
    }
    return sizeof(kEvents) / sizeof(kEvents[0]) == kLastEvent - kFirstEvent + 1;
}
static_assert(eventsInWordOrder(),
              "one entry per event word, in word order, each with one to kMaxItems items");

// The event of a word, or null for a word the loop does not handle (compared unsigned).
const EventKind *eventKind(const EventCursor &cursor) {
    uint32_t word;
    memcpy(&word, cursor.word, sizeof(word));
    if (word < kFirstEvent || word > kLastEvent) return nullptr;
    return &kEvents[word - kFirstEvent];
}

int32_t eventWord(const EventCursor &cursor) {
    int32_t word;
    memcpy(&word, cursor.word, sizeof(word));
    return word;
}

// Reads the event word, or the rest of it, into the cursor.
ZVT_INLINE int readEventWord(zvte_connection *connection, EventCursor &cursor) {
    size_t moved;
    const int status =
        zvte_event_read(connection, "zvte_wait_event", cursor.word + cursor.word_have,
                        sizeof(cursor.word) - cursor.word_have, &moved);
    cursor.word_have += static_cast<uint32_t>(moved);
    return status;
}

// Finishes the event that an earlier run on this connection left cut: reads and drops what the
// daemon still sends of it (an injection request gets no image), then logs the event dropped.
// 0 once the cursor is between events again; otherwise the status that cut this too, with the
// cursor moved on as far as it got.
ZVT_COLD int dropCutEvent(zvte_connection *connection, EventCursor &cursor) {
    if (cursor.out_of_step != EventCursor::OutOfStep::kNo) {
        return refuseOutOfStep(cursor.out_of_step);
    }
    int status = readEventWord(connection, cursor);
    if (status != 0) return status;
    const EventKind *kind = eventKind(cursor);
    if (kind == nullptr) {
        // A word cut inside that is no event: it has no payload, so nothing more is dropped.
        logUnknownEvent(eventWord(cursor));
        cursor.clear();
        return 0;
    }
    EventReader rest(connection, cursor, *kind);
    status = rest.dropRest();
    if (status != 0) return status;
    ALOGE("callbackHandlerNative dropped the rest of cut event %s\n", kind->name);
    cursor.clear();
    return 0;
}

ZVT_COLD int exitWithError(int status) {
    ALOGE("thread exiting with error %i\n", status);
    return status;
}

bool sameLookups(const CallbackBinding &a, const CallbackBinding &b) {
    if (a.interrupted != b.interrupted) return false;
    for (int i = 0; i < kCallbackCount; ++i) {
        if (a.methods[i] != b.methods[i]) return false;
    }
    return true;
}

// Publishes a complete set of lookups, unless the published table holds the same ones already.
// False when the table or the global reference cannot be made: the published table stays.
bool publishBinding(JNIEnv *env, jclass thread, const CallbackBinding &lookups) {
    zvt::MutexLock lock(&g_binding_lock);
    const CallbackBinding *current = g_binding.load(std::memory_order_acquire);
    if (current != nullptr && sameLookups(*current, lookups)) return true;
    CallbackBinding *table = new (std::nothrow) CallbackBinding(lookups);
    if (table == nullptr) return false;
    // java/lang/Thread always names the boot loader's class: one global reference serves every
    // table of the process.
    table->thread_class = current != nullptr ? current->thread_class
                                             : static_cast<jclass>(env->NewGlobalRef(thread));
    if (table->thread_class == nullptr) {
        ALOGE("NewGlobalRef java/lang/Thread failed");
        delete table;
        return false;
    }
    table->previous = current;
    g_binding.store(table, std::memory_order_release);
    return true;
}

}  // namespace

extern "C" JNIEXPORT int init_com_zentrovia_system_ZvtD(JNIEnv *env) {
    ALOGD("%s", "int init_com_zentrovia_system_ZvtD(JNIEnv *)");
    zvt::ScopedLocalRef<jclass> zvtd(env, env->FindClass(kZvtDClass));
    if (!zvtd) {
        ALOGE("FindClass %s failed", kZvtDClass);
        return -1;
    }
    // Declared after zvtd, so that it is dropped first.
    zvt::ScopedLocalRef<jclass> thread(env, env->FindClass("java/lang/Thread"));
    if (!thread) {
        ALOGE("FindClass java/lang/Thread failed");
        return -1;
    }
    // The lookups go into a table of this step's own. The first failed lookup ends the step:
    // its exception is pending, which allows no further lookup, and the published table, if
    // any, stays in use.
    CallbackBinding lookups = {};
    lookups.interrupted = env->GetStaticMethodID(thread.get(), "interrupted", "()Z");
    if (lookups.interrupted == nullptr) {
        ALOGE("GetStaticMethodId interrupted failed\n");
        return -1;
    }
    for (int i = 0; i < kCallbackCount; ++i) {
        const CallbackMethod &method = kCallbackMethods[i];
        lookups.methods[i] = env->GetMethodID(zvtd.get(), method.name, method.signature);
        if (lookups.methods[i] == nullptr) {
            ALOGE("GetMethodID %s failed\n", method.name);
            return -1;
        }
    }
    return publishBinding(env, thread.get(), lookups) ? 0 : -1;
}

namespace zvt {

jint callbackHandlerNative(JNIEnv *env, jobject thiz) {
    ALOGD("%s", "jint callbackHandlerNative(JNIEnv *, jobject)");
    if (env->ExceptionCheck()) return 0;
    // One table for the whole call, whatever a binding step publishes meanwhile.
    const CallbackBinding *binding = g_binding.load(std::memory_order_acquire);
    if (binding == nullptr) {
        ALOGE("callbackHandlerNative callbacks are not bound\n");
        return -1;
    }
    // One connection for the whole run: events and their payloads all come from it, also when
    // it is released and another opened meanwhile. Without one, the first wait fails (-5).
    const ConnectionUse use;
    zvte_connection *const connection = use.get();
    EventCursor unpublished;
    EventCursor &cursor = use.eventCursor() != nullptr ? *use.eventCursor() : unpublished;
    // One native frame for the loop's whole life: every turn deletes the local references and
    // frees the buffers it made before the next one begins.
    for (;;) {
        const jboolean interrupted =
            env->CallStaticBooleanMethod(binding->thread_class, binding->interrupted);
        if (callbackThrew(env) || interrupted) return 0;

        // What an earlier run left of a cut event goes first, so that the next word read is
        // an event word.
        int status = ZVT_UNLIKELY(cursor.insideEvent()) ? dropCutEvent(connection, cursor) : 0;
        if (status == 0) status = readEventWord(connection, cursor);
        if (ZVT_UNLIKELY(status != 0)) return exitWithError(status);

        const EventKind *kind = eventKind(cursor);
        if (ZVT_UNLIKELY(kind == nullptr)) {
            logUnknownEvent(eventWord(cursor));
            cursor.clear();
        } else {
            // The name as it stands: the same record as a "%s" format, without the formatting.
            __android_log_write(ANDROID_LOG_DEBUG, LOG_TAG, kind->name);
            EventReader payload(connection, cursor, *kind);
            Turn turn{env, thiz, *binding, *kind, payload};
            status = kind->handle == handleTestResult ? handleTestResult(turn)
                                                      : kind->handle(turn);
            // An event whose every item has moved is over, whatever became of its callback;
            // one that stopped inside stays in the cursor for the next run.
            if (payload.complete()) cursor.clear();
            if (ZVT_UNLIKELY(status != 0)) return exitWithError(status);
        }
        if (callbackThrew(env)) return 0;
    }
}

}  // namespace zvt
