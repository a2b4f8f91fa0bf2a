// The event loop: whole events from the HAL daemon, read by the HAL client's event reader, become
// calls of ZvtD's callback methods on the Java thread that runs callbackHandlerNative.

#include <errno.h>
#include <stdint.h>

#include <android/log.h>

#include "callback_binding.h"
#include "connection_slot.h"
#include "conversions.h"
#include "natives.h"
#include "scoped_resources.h"
#include "zvte_event_reader.h"

#define LOG_TAG "zentrovia_service"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

using zvt::ScopedByteArrayElements;
using zvt::ScopedLocalRef;
using zvt_protocol::Delivery;

// The status of a handling that could not make or fill a Java byte array.
constexpr int kArrayFailed = -1;

// What one handling works with.
struct Turn {
    JNIEnv *env;
    jobject thiz;
    jmethodID method;
    const zvt_protocol::Event &event;
    EventReader &payload;
};

// After every call into Java: true when the callback left an exception pending.
bool callbackThrew(JNIEnv *env) { return env->ExceptionCheck(); }

jint asInt(const EventValue &value) {
    return static_cast<jint>(static_cast<uint32_t>(value.number));
}

jbyteArray newArray(JNIEnv *env, const EventValue &block) {
    return zvt::newFilledByteArray(env, block.data, block.length);
}

int handleAuthenticated(Turn &turn) {
    EventValue result, first, second, buffer;
    const int status = turn.payload.read(&result, &first, &second, &buffer);
    if (status != 0) return status;
    ScopedLocalRef<jbyteArray> array(turn.env, newArray(turn.env, buffer));
    if (!array) return kArrayFailed;
    turn.env->CallVoidMethod(turn.thiz, turn.method, asInt(result),
                             static_cast<jlong>(first.number), static_cast<jlong>(second.number),
                             array.get());
    return 0;
}

int handleAuthenticatedInfo(Turn &turn) {
    EventValue info;
    const int status = turn.payload.read(&info);
    if (status != 0) return status;
    turn.env->CallVoidMethod(turn.thiz, turn.method, asInt(info));
    return 0;
}

int handleIsUserIDValid(Turn &turn) {
    ALOGD("%s", "int handleIsUserIDValid(JNIEnv *, jobject)");
    EventValue valid;
    const int status = turn.payload.read(&valid);
    if (status != 0) return status;
    // Any non-zero byte is true, passed as JNI_TRUE: a VM may hand other values on unchanged.
    turn.env->CallVoidMethod(turn.thiz, turn.method, valid.number != 0 ? JNI_TRUE : JNI_FALSE);
    return 0;
}

// The Java int of a test result: the result word, with bit 16 for any non-zero qualifier; the
// reset-pixel and AFD results (events 13 to 16) mark qualifier 1 with bit 32 instead.
jint testResultValue(uint32_t event, uint32_t qualifier, uint32_t result) {
    if (qualifier == 0) return static_cast<jint>(result);
    if (event >= ZVTE_CB_RESETPIXELRESULT && qualifier == 1) return static_cast<jint>(result | 32);
    return static_cast<jint>(result | 16);
}

// Every test-result event: a qualifier word and a result word.
int handleTestResult(Turn &turn) {
    EventValue qualifier, result;
    const int status = turn.payload.read(&qualifier, &result);
    if (status != 0) return status;
    turn.env->CallVoidMethod(turn.thiz, turn.method,
                             testResultValue(turn.event.word,
                                             static_cast<uint32_t>(qualifier.number),
                                             static_cast<uint32_t>(result.number)));
    return 0;
}

int receiveImageSubscriptionResult(Turn &turn, const char *step) {
    JNIEnv *env = turn.env;
    EventValue image_state, image_sequence_number, images_blob, dead_pixel_byte_list;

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
    ScopedLocalRef<jbyteArray> images(env, newArray(env, images_blob));
    if (!images) return kArrayFailed;

    status = turn.payload.read(&dead_pixel_byte_list);
    if (status != 0) {
        ALOGE("%s: Failed to read socket data from HAL for dead_pixel_byte_list, error: %i", step,
              status);
        return status;
    }
    ScopedLocalRef<jbyteArray> dead_pixels(env, newArray(env, dead_pixel_byte_list));
    if (!dead_pixels) return kArrayFailed;

    env->CallVoidMethod(turn.thiz, turn.method, images.get(), asInt(image_state),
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
    EventValue width, height;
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
    turn.env->CallVoidMethod(turn.thiz, turn.method, asInt(width), asInt(height));
    return 0;
}

int handleImageInjection(Turn &turn) {
    ALOGD("%s", "int handleImageInjection(JNIEnv *, jobject)");
    JNIEnv *env = turn.env;
    ScopedLocalRef<jbyteArray> image(
        env, static_cast<jbyteArray>(env->CallObjectMethod(turn.thiz, turn.method, 1, 0, 1)));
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

// Delivers one event whose word has been read: its payload, then its callback.
int deliver(Turn &turn) {
    switch (turn.event.delivery) {
        case Delivery::kTestResult: return handleTestResult(turn);
        case Delivery::kAuthentication: return handleAuthenticated(turn);
        case Delivery::kAuthenticationInfo: return handleAuthenticatedInfo(turn);
        case Delivery::kValidity: return handleIsUserIDValid(turn);
        case Delivery::kImages: return handleImageSubscriptionResult(turn);
        case Delivery::kDimensions: return handleGetSensorDimensionsResult(turn);
        case Delivery::kInjection: return handleImageInjection(turn);
    }
    return -EIO;
}

// What the event reader reports on the way, logged as it happens.
void logUnknownEvent(int32_t event) { ALOGE("callbackHandlerNative unknown message: %i\n", event); }

void logDroppedEvent(const zvt_protocol::Event &event) {
    ALOGE("callbackHandlerNative dropped the rest of cut event %s\n", event.constant);
}

void logOutOfStep(zvte_event_place::OutOfStep why) {
    if (why == zvte_event_place::OutOfStep::kRefusedBlock) {
        ALOGE("callbackHandlerNative event channel out of step after a refused block; "
              "release the connection\n");
    } else {
        ALOGE("callbackHandlerNative event channel out of step after a cut injection answer; "
              "release the connection\n");
    }
}

void logRefusedBlock(uint32_t length) {
    ALOGE("callbackHandlerNative block of %u bytes refused: longer than %u; release the "
          "connection\n",
          length, kMaxBlockLength);
}

constexpr EventReport kReport = {logDroppedEvent, logUnknownEvent, logOutOfStep, logRefusedBlock};

int exitWithError(int status) {
    ALOGE("thread exiting with error %i\n", status);
    return status;
}

}  // namespace

namespace zvt {

jint callbackHandlerNative(JNIEnv *env, jobject thiz) {
    ALOGD("%s", "jint callbackHandlerNative(JNIEnv *, jobject)");
    if (env->ExceptionCheck()) return 0;
    // One table for the whole call, whatever a binding step publishes meanwhile.
    const CallbackBinding *binding = publishedBinding();
    if (binding == nullptr) {
        ALOGE("callbackHandlerNative callbacks are not bound\n");
        return -1;
    }
    // One connection for the whole run: events and their payloads all come from it, also when
    // it is released and another opened meanwhile. Without one, the first wait fails (-5).
    const ConnectionUse use;
    EventReader events(use.get(), kReport);
    // One native frame for the loop's whole life: every turn deletes the local references and
    // frees the buffers it made before the next one begins.
    for (;;) {
        const jboolean interrupted =
            env->CallStaticBooleanMethod(binding->thread_class, binding->interrupted);
        if (callbackThrew(env) || interrupted) return 0;

        // What an earlier run left of a cut event goes first, so that the word read next is an
        // event word.
        int status = events.next();
        if (status != 0) return exitWithError(status);

        const zvt_protocol::Event *event = events.event();
        if (event == nullptr) {
            logUnknownEvent(events.word());
        } else {
            // The name as it stands: the same record as a "%s" format, without the formatting.
            __android_log_write(ANDROID_LOG_DEBUG, LOG_TAG, event->constant);
            Turn turn{env, thiz, binding->method(*event), *event, events};
            status = deliver(turn);
            // An event whose every item has moved is over, whatever became of its callback;
            // one that stopped inside stays where it stopped for the next run.
            if (events.complete()) events.finish();
            if (status != 0) return exitWithError(status);
        }
        if (callbackThrew(env)) return 0;
    }
}

}  // namespace zvt
