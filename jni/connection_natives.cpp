// The natives that open and release the connection, stop the event loop and send commands to the
// HAL daemon.

#include <pthread.h>

#include <new>

#include <android/log.h>

#include "connection_slot.h"
#include "mutex_lock.h"
#include "natives.h"
#include "scoped_resources.h"
#include "zvt_protocol.h"

#define LOG_TAG "zentrovia_service"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

constexpr const char *kSocketPath = "/data/zvt/socket";

// Serialises openNative and releaseNative (a connect holds it for its whole wait). Statically
// initialised, so that it is usable whenever the natives are and is never initialised twice.
pthread_mutex_t g_connection_lock = PTHREAD_MUTEX_INITIALIZER;

// Capacity of the finger identifier list that legacyDbUpgradeNative accepts.
constexpr uint32_t kMaxFingerIds = zvt_protocol::kFingerIdCapacity;

// The body of the thirteen natives that send a command without arguments: the result of the
// command reaches Java later as an event, so the native returns 0 whatever the status.
jint sendAlwaysZero(const char *signature, int (*command)(zvte_connection *)) {
    ALOGD("%s", signature);
    command(zvt::ConnectionUse().get());
    return 0;
}

}  // namespace

namespace zvt {

jint openNative(JNIEnv *, jobject) {
    ALOGD("%s", "jint openNative(JNIEnv *, jobject)");
    MutexLock lock(&g_connection_lock);
    if (connectionPublished()) {
        ALOGE("zvte_connect() g_zvte is not NULL");
        return -1;
    }
    zvte_connection *connection = zvte_connect(kSocketPath);
    if (connection != nullptr && !publishConnection(connection)) {
        zvte_close(connection);
        connection = nullptr;
    }
    if (connection == nullptr) {
        ALOGE("zvte_connect() failed");
        return -1;
    }
    return 0;
}

jint releaseNative(JNIEnv *, jobject) {
    ALOGD("%s", "jint releaseNative(JNIEnv *, jobject)");
    MutexLock lock(&g_connection_lock);
    withdrawConnection();
    return 0;
}

jint callbackCancel(JNIEnv *, jobject) {
    zvte_cancel(ConnectionUse().get());
    return 0;
}

jint setNavigationEnabledNative(JNIEnv *, jobject, jboolean enabled) {
    ALOGD("%s", "jint setNavigationEnabledNative(JNIEnv *, jobject, jboolean)");
    return zvte_send_set_navigation_enabled(ConnectionUse().get(), enabled != 0);
}

jint authenticatorCancelNative(JNIEnv *, jobject) {
    ALOGD("%s", "jint authenticatorCancelNative(JNIEnv *)");
    return zvte_send_authenticator_cancel(ConnectionUse().get());
}

jint captureImageNative(JNIEnv *, jobject, jboolean first, jboolean second) {
    ALOGD("%s", "jint captureImageNative(JNIEnv *, jobject, bool, bool)");
    return zvte_send_capture(ConnectionUse().get(), first & 1, second & 1);
}

jint sensorTestCancelNative(JNIEnv *, jobject) {
    ALOGD("%s", "jint sensorTestCancelNative(JNIEnv *)");
    return zvte_send_sensor_test_cancel(ConnectionUse().get());
}

jlong legacyDbPreUpgradeNative(JNIEnv *, jobject) {
    ALOGD("%s\n", "jlong legacyDbPreUpgradeNative(JNIEnv *, jobject)");
    return zvte_legacy_db_pre_upgrade(ConnectionUse().get());
}

// A null array or string (which the Java caller must not pass) is treated like one whose
// contents cannot be had: the same message and result, and no JNI call is made on it.

jint verifyUserNative(JNIEnv *env, jobject, jbyteArray data, jstring text) {
    ALOGD("%s", "jint verifyUserNative(JNIEnv *, jobject, jbyteArray, jstring)");
    // Modified UTF-8 length without a terminator: the string travels without its NUL.
    const jsize text_length = text != nullptr ? env->GetStringUTFLength(text) : 0;
    const jsize data_length = data != nullptr ? env->GetArrayLength(data) : 0;
    ScopedByteArrayElements bytes(env, data);
    if (!bytes) {
        ALOGE("GetByteArrayElements returned NULL");
        return -1;
    }
    ScopedUtfChars chars(env, text);
    if (!chars) {
        ALOGE("GetStringUTFChars returned NULL");
        return -1;
    }
    const int status = zvte_send_verify_user(ConnectionUse().get(), bytes.bytes(),
                                             static_cast<uint32_t>(data_length), chars.c_str(),
                                             static_cast<uint32_t>(text_length));
    bytes.reset();
    chars.reset();
    return status;
}

jint isUserIDValidNative(JNIEnv *env, jobject, jbyteArray userId) {
    const jsize length = userId != nullptr ? env->GetArrayLength(userId) : 0;
    ScopedByteArrayElements bytes(env, userId);
    if (!bytes) {
        ALOGE("GetByteArrayElements returned NULL");
        return -1;
    }
    return zvte_send_is_user_id_valid(ConnectionUse().get(), bytes.bytes(),
                                      static_cast<uint32_t>(length));
}

jintArray legacyDbUpgradeNative(JNIEnv *env, jobject, jbyteArray data, jint value, jstring text) {
    static const char kSignature[] =
        "jintArray legacyDbUpgradeNative(JNIEnv *, jobject, jbyteArray, int, jstring)";
    ALOGD("%s\n", kSignature);
    uint32_t finger_ids[kMaxFingerIds];
    uint32_t size_finger_ids = kMaxFingerIds;

    const jsize data_length = data != nullptr ? env->GetArrayLength(data) : 0;
    ScopedByteArrayElements bytes(env, data);
    if (!bytes) {
        ALOGE("%s GetByteArrayElements returned NULL\n", kSignature);
        return nullptr;
    }
    ScopedUtfChars chars(env, text);
    if (!chars) {
        ALOGE("%s GetStringUTFChars returned NULL\n", kSignature);
        return nullptr;
    }
    const int status = zvte_legacy_db_upgrade(ConnectionUse().get(), bytes.bytes(),
                                              static_cast<uint32_t>(data_length), value,
                                              chars.c_str(), finger_ids, &size_finger_ids);
    jintArray result = nullptr;
    if (status != 0) {
        // More identifiers than the capacity (-EOVERFLOW) included: nothing logged here.
    } else if (size_finger_ids == 0) {
        ALOGE("%s size_finger_ids = 0\n", kSignature);
    } else {
        result = env->NewIntArray(static_cast<jsize>(size_finger_ids));
        if (result == nullptr) {
            ALOGE("NewIntArray(%u) returned NULL\n", size_finger_ids);
        } else {
            env->SetIntArrayRegion(result, 0, static_cast<jsize>(size_finger_ids),
                                   reinterpret_cast<const jint *>(finger_ids));
            if (env->ExceptionCheck()) {
                env->DeleteLocalRef(result);
                result = nullptr;
            }
        }
    }
    bytes.reset();
    chars.reset();
    return result;
}

#define ZVT_DEFINE_ALWAYS_ZERO_NATIVE(name, command) \
    jint name(JNIEnv *, jobject) { return sendAlwaysZero("jint " #name "(JNIEnv *, jobject)", command); }
ZVT_ALWAYS_ZERO_NATIVES(ZVT_DEFINE_ALWAYS_ZERO_NATIVE)
#undef ZVT_DEFINE_ALWAYS_ZERO_NATIVE

}  // namespace zvt
