// The callback binding and the event loop: events from the HAL daemon become calls of ZvtD's
// callback methods, on the Java thread that runs callbackHandlerNative.

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <new>

#include <android/log.h>

#include "connection_slot.h"
#include "conversions.h"
#include "mutex_lock.h"
#include "natives.h"
#include "scoped_resources.h"

#define LOG_TAG "zentrovia_service"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

using zvt::ReceivedBuffer;
using zvt::ScopedByteArrayElements;
using zvt::ScopedLocalRef;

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

// Names logged on arrival, indexed by event word - kFirstEvent.
constexpr const char *kEventNames[] = {
    "ZVTE_CB_AUTHENTICATED",
    "ZVTE_CB_AUTHENTICATED_INFO",
    "ZVTE_CB_IS_USER_ID_VALID",
    "ZVTE_CB_SELFTESTRESULT",
    "ZVTE_CB_CHECKERBOARDTESTRESULT",
    "ZVTE_CB_IMAGEQUALITYTESTRESULT",
    "ZVTE_CB_IMAGECAPACITANCETESTRESULT",
    "ZVTE_CB_IMAGESUBSCRIPTIONRESULT",
    "ZVTE_CB_GETSENSORDIMENSIONSRESULT",
    "ZVTE_CB_INJECTIMAGE",
    "ZVTE_CB_RESETPIXELRESULT",
    "ZVTE_CB_AFDCALIBRATIONRESULT",
    "ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT",
    "ZVTE_CB_AFDRUBBERSTAMPRESULT",
};
static_assert(sizeof(kEventNames) / sizeof(kEventNames[0]) == kLastEvent - kFirstEvent + 1,
              "one name per event word");

// The status of a handling that could not make or fill a Java byte array.
constexpr int kArrayFailed = -1;

// The connection that this thread's run of the loop holds for its whole life: events and their
// payloads all come from one connection, also when it is released and another opened meanwhile.
thread_local zvte_connection *t_connection = nullptr;

// Reads one fixed-size payload item of exactly its own width.
template <typename T>
int readItem(T *item) {
    return zvte_get_msg(t_connection, item, sizeof(*item));
}

int readBuffer(ReceivedBuffer *buffer) {
    return zvte_get_byte_buffer_msg(t_connection, &buffer->data, &buffer->length);
}

// Holds the published connection for one run of the loop and makes it the thread's.
class LoopConnection {
public:
    LoopConnection() : previous_(t_connection) { t_connection = use_.get(); }
    ~LoopConnection() { t_connection = previous_; }
    LoopConnection(const LoopConnection &) = delete;
    LoopConnection &operator=(const LoopConnection &) = delete;

private:
    zvt::ConnectionUse use_;
    zvte_connection *previous_;
};

// After every call into Java: true when the callback left an exception pending.
bool callbackThrew(JNIEnv *env) { return env->ExceptionCheck(); }

int handleAuthenticated(JNIEnv *env, jobject thiz, const CallbackBinding &binding) {
    int32_t result;
    int64_t first;
    int64_t second;
    ReceivedBuffer buffer;
    int status = readItem(&result);
    if (status == 0) status = readItem(&first);
    if (status == 0) status = readItem(&second);
    if (status == 0) status = readBuffer(&buffer);
    if (status != 0) return status;

    ScopedLocalRef<jbyteArray> array(env, zvt::newFilledByteArray(env, buffer.data, buffer.length));
    if (!array) return kArrayFailed;
    env->CallVoidMethod(thiz, binding.methods[kAuthCallback], result, first, second,
                        array.get());
    return 0;
}

int handleAuthenticatedInfo(JNIEnv *env, jobject thiz, const CallbackBinding &binding) {
    int32_t info;
    const int status = readItem(&info);
    if (status != 0) return status;
    env->CallVoidMethod(thiz, binding.methods[kAuthInfoCallback], info);
    return 0;
}

int handleIsUserIDValid(JNIEnv *env, jobject thiz, const CallbackBinding &binding) {
    ALOGD("%s", "int handleIsUserIDValid(JNIEnv *, jobject)");
    uint8_t valid;
    const int status = readItem(&valid);
    if (status != 0) return status;
    // Any non-zero byte is true, passed as JNI_TRUE: a VM may hand other values on unchanged.
    env->CallVoidMethod(thiz, binding.methods[kIsUserIDValidCallback],
                        valid != 0 ? JNI_TRUE : JNI_FALSE);
    return 0;
}

// The events that carry a test result: a qualifier word and a result word.
struct TestResultEvent {
    uint32_t event;
    Callback callback;
};
constexpr TestResultEvent kTestResultEvents[] = {
    {ZVTE_CB_SELFTESTRESULT, kSelftestCallback},
    {ZVTE_CB_CHECKERBOARDTESTRESULT, kCheckerboardtestCallback},
    {ZVTE_CB_IMAGEQUALITYTESTRESULT, kImagequalitytestCallback},
    {ZVTE_CB_IMAGECAPACITANCETESTRESULT, kImagecapacitancetestCallback},
    {ZVTE_CB_RESETPIXELRESULT, kImageresetpixeltestCallback},
    {ZVTE_CB_AFDCALIBRATIONRESULT, kAfdcalibrationtestCallback},
    {ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT, kAfdcalibrationrubberstamptestCallback},
    {ZVTE_CB_AFDRUBBERSTAMPRESULT, kAfdrubberstamptestCallback},
};

// The Java int of a test result: the result word, with bit 16 for any non-zero qualifier; the
// reset-pixel and AFD results (events 13 to 16) mark qualifier 1 with bit 32 instead.
jint testResultValue(uint32_t event, uint32_t qualifier, uint32_t result) {
    if (qualifier == 0) return static_cast<jint>(result);
    if (event >= ZVTE_CB_RESETPIXELRESULT && qualifier == 1) return static_cast<jint>(result | 32);
    return static_cast<jint>(result | 16);
}

int handleTestResult(JNIEnv *env, jobject thiz, const CallbackBinding &binding,
                     const TestResultEvent &test) {
    uint32_t qualifier;
    uint32_t result;
    int status = readItem(&qualifier);
    if (status == 0) status = readItem(&result);
    if (status != 0) return status;
    env->CallVoidMethod(thiz, binding.methods[test.callback],
                        testResultValue(test.event, qualifier, result));
    return 0;
}

int receiveImageSubscriptionResult(JNIEnv *env, jobject thiz, const CallbackBinding &binding,
                                   const char *step) {
    int32_t image_state;
    int32_t image_sequence_number;
    ReceivedBuffer images_blob;
    ReceivedBuffer dead_pixel_byte_list;

    int status = readItem(&image_state);
    if (status != 0) {
        ALOGE("%s: zvte_get_msg imageState failed with error: %i", step, status);
        return status;
    }
    status = readItem(&image_sequence_number);
    if (status != 0) {
        ALOGE("%s: zvte_get_msg imageSequenceNumber failed with error: %i", step, status);
        return status;
    }
    status = readBuffer(&images_blob);
    if (status != 0) {
        ALOGE("%s: zvte_get_byte_buffer_msg images_blob failed with error: %i", step, status);
        return status;
    }
    ScopedLocalRef<jbyteArray> images(
        env, zvt::newFilledByteArray(env, images_blob.data, images_blob.length));
    if (!images) return kArrayFailed;

    status = readBuffer(&dead_pixel_byte_list);
    if (status != 0) {
        ALOGE("%s: Failed to read socket data from HAL for dead_pixel_byte_list, error: %i", step,
              status);
        return status;
    }
    ScopedLocalRef<jbyteArray> dead_pixels(
        env, zvt::newFilledByteArray(env, dead_pixel_byte_list.data, dead_pixel_byte_list.length));
    if (!dead_pixels) return kArrayFailed;

    env->CallVoidMethod(thiz, binding.methods[kImageSubscriptionCallback], images.get(),
                        image_state, image_sequence_number, dead_pixels.get());
    return 0;
}

int handleImageSubscriptionResult(JNIEnv *env, jobject thiz, const CallbackBinding &binding) {
    static const char kStep[] = "int handleImageSubscriptionResult(JNIEnv *, jobject)";
    ALOGD("%s: entered", kStep);
    const int status = receiveImageSubscriptionResult(env, thiz, binding, kStep);
    ALOGD("%s: finished", kStep);
    return status;
}

int handleGetSensorDimensionsResult(JNIEnv *env, jobject thiz, const CallbackBinding &binding) {
    static const char kStep[] = "int handleGetSensorDimensionsResult(JNIEnv *, jobject)";
    ALOGD("%s", kStep);
    uint8_t width;
    uint8_t height;
    int status = readItem(&width);
    if (status != 0) {
        ALOGE("%s, Failed to transfer sensor width. %d", kStep, status);
        return status;
    }
    status = readItem(&height);
    if (status != 0) {
        ALOGE("%s, Failed to transfer sensor height. %d", kStep, status);
        return status;
    }
    env->CallVoidMethod(thiz, binding.methods[kGetSensorDimensionsCallback],
                        static_cast<jint>(width), static_cast<jint>(height));
    return 0;
}

int handleImageInjection(JNIEnv *env, jobject thiz, const CallbackBinding &binding) {
    ALOGD("%s", "int handleImageInjection(JNIEnv *, jobject)");
    ScopedLocalRef<jbyteArray> image(
        env, static_cast<jbyteArray>(env->CallObjectMethod(
                 thiz, binding.methods[kImageInjectRequest], 1, 0, 1)));
    // A callback that threw gives no array; the daemon still gets its answer, an empty image,
    // and the pending exception then ends the loop.
    if (callbackThrew(env) || !image) return zvte_send_inject_image(t_connection, nullptr, 0);

    const jsize length = env->GetArrayLength(image.get());
    ScopedByteArrayElements elements(env, image.get());
    // Elements the VM cannot supply (an exception is then pending): answered as no image, so
    // that the daemon is not left waiting; the exception ends the loop.
    if (!elements) return zvte_send_inject_image(t_connection, nullptr, 0);
    return zvte_send_inject_image(t_connection, elements.bytes(), static_cast<uint32_t>(length));
}

int handleEvent(JNIEnv *env, jobject thiz, const CallbackBinding &binding, uint32_t event) {
    ALOGD("%s", kEventNames[event - kFirstEvent]);
    switch (event) {
        case ZVTE_CB_AUTHENTICATED:
            return handleAuthenticated(env, thiz, binding);
        case ZVTE_CB_AUTHENTICATED_INFO:
            return handleAuthenticatedInfo(env, thiz, binding);
        case ZVTE_CB_IS_USER_ID_VALID:
            return handleIsUserIDValid(env, thiz, binding);
        case ZVTE_CB_IMAGESUBSCRIPTIONRESULT:
            return handleImageSubscriptionResult(env, thiz, binding);
        case ZVTE_CB_GETSENSORDIMENSIONSRESULT:
            return handleGetSensorDimensionsResult(env, thiz, binding);
        case ZVTE_CB_INJECTIMAGE:
            return handleImageInjection(env, thiz, binding);
        default:
            break;
    }
    for (const TestResultEvent &test : kTestResultEvents) {
        if (test.event == event) return handleTestResult(env, thiz, binding, test);
    }
    return 0;  // not reached: every word from kFirstEvent to kLastEvent is handled above
}

int exitWithError(int status) {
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
    const LoopConnection connection;
    // One native frame for the loop's whole life: every turn deletes the local references and
    // frees the buffers it made before the next one begins.
    for (;;) {
        const jboolean interrupted =
            env->CallStaticBooleanMethod(binding->thread_class, binding->interrupted);
        if (callbackThrew(env) || interrupted) return 0;

        int32_t event;
        int status = zvte_wait_event(t_connection, &event);
        if (status != 0) return exitWithError(status);

        const uint32_t word = static_cast<uint32_t>(event);
        if (word < kFirstEvent || word > kLastEvent) {
            ALOGE("callbackHandlerNative unknown message: %i\n", event);
        } else {
            status = handleEvent(env, thiz, *binding, word);
            if (status != 0) return exitWithError(status);
        }
        if (callbackThrew(env)) return 0;
    }
}

}  // namespace zvt
