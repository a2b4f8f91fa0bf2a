// Pieces shared by the Java bridge's source files; nothing here is exported.
#ifndef ZVT_BRIDGE_H
#define ZVT_BRIDGE_H

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <jni.h>

#include "zvte.h"

namespace zvt {

struct EventCursor;

// A reference to the published connection (g_zvte), held for one call or for a whole run of the
// event loop; it holds null when no connection is published. A connection withdrawn by
// releaseNative stays open until its last reference is dropped, so that no call ever uses a
// handle or a descriptor number after its close.
class ConnectionUse {
public:
    ConnectionUse();
    ~ConnectionUse();
    ConnectionUse(const ConnectionUse &) = delete;
    ConnectionUse &operator=(const ConnectionUse &) = delete;
    zvte_connection *get() const;
    operator zvte_connection *() const { return get(); }
    // The event loop's place in this connection's event stream (event_cursor.h); null when no
    // connection is published.
    EventCursor *eventCursor() const;

private:
    struct PublishedConnection *published_;
};

// Makes connection the published one; false (nothing published) when the slot is taken or its
// record cannot be allocated. openNative publishes under its connection lock.
bool publishConnection(zvte_connection *connection);
// True while a connection is published.
bool connectionPublished();
// Empties the slot at once. The connection is closed now when nobody uses it; otherwise its
// waits are cancelled (each user that returns cancels again, for any user still waiting) and
// the last user closes it.
void withdrawConnection();

// The natives of com/zentrovia/system/ZvtD, registered from one table.
jint setNavigationEnabledNative(JNIEnv *env, jobject thiz, jboolean enabled);
jint configNavigationNative(JNIEnv *env, jobject thiz, jobject config);
jobject getNavigationConfigNative(JNIEnv *env, jobject thiz);
jint verifyUserNative(JNIEnv *env, jobject thiz, jbyteArray data, jstring text);
jint authenticatorCancelNative(JNIEnv *env, jobject thiz);
jint isUserIDValidNative(JNIEnv *env, jobject thiz, jbyteArray userId);
jint captureImageNative(JNIEnv *env, jobject thiz, jboolean first, jboolean second);
jint sensorTestCancelNative(JNIEnv *env, jobject thiz);
jint callbackHandlerNative(JNIEnv *env, jobject thiz);
jint openNative(JNIEnv *env, jobject thiz);
jint releaseNative(JNIEnv *env, jobject thiz);
jint callbackCancel(JNIEnv *env, jobject thiz);
jlong legacyDbPreUpgradeNative(JNIEnv *env, jobject thiz);
jintArray legacyDbUpgradeNative(JNIEnv *env, jobject thiz, jbyteArray data, jint value,
                                jstring text);
jobject getSensorInfoNative(JNIEnv *env, jobject thiz);

// The thirteen natives that send a command without arguments and always return 0:
// (native, HAL client command).
#define ZVT_ALWAYS_ZERO_NATIVES(X)                                             \
    X(selftestNative, zvte_send_selftest)                                      \
    X(checkerboardtestNative, zvte_send_checkerboardtest)                      \
    X(imagequalitytestNative, zvte_send_imagequalitytest)                      \
    X(imagecapacitancetestNative, zvte_send_imagecapacitancetest)              \
    X(resetpixeltestNative, zvte_send_resetpixeltest)                          \
    X(afdcalibrationtestNative, zvte_send_afdcalibrationtest)                  \
    X(afdcalibrationrubberstamptestNative, zvte_send_afdcalibrationrubberstamptest) \
    X(afdrubberstamptestNative, zvte_send_afdrubberstamptest)                  \
    X(startImageSubscriptionNative, zvte_send_start_imagesubscription)         \
    X(stopImageSubscriptionNative, zvte_send_stop_imagesubscription)           \
    X(getSensorDimensionsNative, zvte_send_get_sensor_dimensions)              \
    X(startImageInjectionNative, zvte_send_start_imageinjection)               \
    X(stopImageInjectionNative, zvte_send_stop_imageinjection)

#define ZVT_DECLARE_ALWAYS_ZERO_NATIVE(name, command) jint name(JNIEnv *env, jobject thiz);
ZVT_ALWAYS_ZERO_NATIVES(ZVT_DECLARE_ALWAYS_ZERO_NATIVE)
#undef ZVT_DECLARE_ALWAYS_ZERO_NATIVE

// Holds a (statically initialised) mutex for the scope it lives in.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexLock() { pthread_mutex_unlock(mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// ---- Scoped JNI resources: each is released on every path by its destructor. ----

template <typename T>
class ScopedLocalRef {
public:
    ScopedLocalRef(JNIEnv *env, T ref) : env_(env), ref_(ref) {}
    ~ScopedLocalRef() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    ScopedLocalRef(const ScopedLocalRef &) = delete;
    ScopedLocalRef &operator=(const ScopedLocalRef &) = delete;
    T get() const { return ref_; }
    // Hands the reference to the caller (for example as a native's result).
    T release() {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    JNIEnv *env_;
    T ref_;
};

// The elements of a Java byte array, released with mode 0. A null array yields no elements and
// makes no JNI call.
class ScopedByteArrayElements {
public:
    ScopedByteArrayElements(JNIEnv *env, jbyteArray array)
        : env_(env), array_(array),
          elements_(array != nullptr ? env->GetByteArrayElements(array, nullptr) : nullptr) {}
    ~ScopedByteArrayElements() { reset(); }
    ScopedByteArrayElements(const ScopedByteArrayElements &) = delete;
    ScopedByteArrayElements &operator=(const ScopedByteArrayElements &) = delete;
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(elements_); }
    explicit operator bool() const { return elements_ != nullptr; }
    void reset() {
        if (elements_ != nullptr) env_->ReleaseByteArrayElements(array_, elements_, 0);
        elements_ = nullptr;
    }

private:
    JNIEnv *env_;
    jbyteArray array_;
    jbyte *elements_;
};

// The modified UTF-8 characters of a Java string. A null string yields no characters and makes
// no JNI call.
class ScopedUtfChars {
public:
    ScopedUtfChars(JNIEnv *env, jstring string)
        : env_(env), string_(string),
          chars_(string != nullptr ? env->GetStringUTFChars(string, nullptr) : nullptr) {}
    ~ScopedUtfChars() { reset(); }
    ScopedUtfChars(const ScopedUtfChars &) = delete;
    ScopedUtfChars &operator=(const ScopedUtfChars &) = delete;
    const char *c_str() const { return chars_; }
    explicit operator bool() const { return chars_ != nullptr; }
    void reset() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
        chars_ = nullptr;
    }

private:
    JNIEnv *env_;
    jstring string_;
    const char *chars_;
};

// A byte buffer received from the event channel (malloc'ed by the HAL client, or null).
struct ReceivedBuffer {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ReceivedBuffer() = default;
    ~ReceivedBuffer() { free(data); }
    ReceivedBuffer(const ReceivedBuffer &) = delete;
    ReceivedBuffer &operator=(const ReceivedBuffer &) = delete;
};

// ---- Conversions shared by the natives. ----

// A new Java byte array holding a copy of length bytes, or null. A length that no Java array can
// have (above 2^31-1) counts as an array that cannot be created: logged, and no exception is
// pending. A failed creation is logged; a failed copy leaves its exception pending.
jbyteArray newFilledByteArray(JNIEnv *env, const uint8_t *data, uint32_t length);

// Finds className, its no-argument constructor, and creates an instance. On failure logs which
// step failed (with caller's signature text) and returns null; clazz then may hold the class.
jobject newRecordObject(JNIEnv *env, const char *caller, const char *className,
                        jclass *clazz);

// The end of every C-to-Java record conversion: the object, or null (after a log) when an
// exception is pending.
jobject finishRecordConversion(JNIEnv *env, jobject object);

// ---- Daemon texts for NewStringUTF. ----

// The most bytes toModifiedUtf8 writes for length bytes of text, its NUL included: each byte may
// become a three-byte U+FFFD.
constexpr size_t modifiedUtf8Capacity(size_t length) { return 3 * length + 1; }

// Writes length bytes of daemon text to out as valid modified UTF-8 and a NUL, so that
// NewStringUTF never sees invalid input. ASCII, valid two- and three-byte sequences (the two-byte
// NUL C0 80 and encoded surrogates included) are copied unchanged; a four-byte UTF-8 sequence
// (U+10000 to U+10FFFF) becomes its surrogate pair, two three-byte sequences, as modified UTF-8
// writes that character; a NUL byte becomes C0 80; every other byte that is not part of a valid
// sequence (a stray continuation byte, a sequence cut short, an overlong form, C1, F5 to FF)
// becomes U+FFFD (EF BF BD). out must hold modifiedUtf8Capacity(length) bytes. Returns the
// number of bytes written before the NUL.
size_t toModifiedUtf8(const uint8_t *text, size_t length, char *out);

// ---- Compile-time check of a native table entry's JNI signature against its function type. ----

template <typename T>
struct JniTypeCode;
template <> struct JniTypeCode<void> { static constexpr const char *code = "V"; };
template <> struct JniTypeCode<jboolean> { static constexpr const char *code = "Z"; };
template <> struct JniTypeCode<jint> { static constexpr const char *code = "I"; };
template <> struct JniTypeCode<jlong> { static constexpr const char *code = "J"; };
template <> struct JniTypeCode<jbyteArray> { static constexpr const char *code = "[B"; };
template <> struct JniTypeCode<jintArray> { static constexpr const char *code = "[I"; };
template <> struct JniTypeCode<jstring> { static constexpr const char *code = "Ljava/lang/String;"; };
// Any class type: "L" followed by a class name and ';'.
template <> struct JniTypeCode<jobject> { static constexpr const char *code = "L"; };

// Consumes one type code at signature[pos]; false when it does not match code.
constexpr bool consumeTypeCode(const char *signature, size_t &pos, const char *code) {
    if (code[0] == 'L' && code[1] == '\0') {
        if (signature[pos] != 'L') return false;
        while (signature[pos] != '\0' && signature[pos] != ';') ++pos;
        if (signature[pos] != ';') return false;
        ++pos;
        return true;
    }
    for (size_t i = 0; code[i] != '\0'; ++i, ++pos) {
        if (signature[pos] != code[i]) return false;
    }
    return true;
}

template <typename F>
struct NativeSignature;
template <typename R, typename Receiver, typename... Args>
struct NativeSignature<R (*)(JNIEnv *, Receiver, Args...)> {
    static constexpr bool matches(const char *signature) {
        size_t pos = 0;
        if (signature[pos++] != '(') return false;
        bool ok = true;
        ((ok = ok && consumeTypeCode(signature, pos, JniTypeCode<Args>::code)), ...);
        if (!ok || signature[pos++] != ')') return false;
        if (!consumeTypeCode(signature, pos, JniTypeCode<R>::code)) return false;
        return signature[pos] == '\0';
    }
};

template <bool kMatches>
inline void *checkedNative(void *function) {
    static_assert(kMatches, "a native table entry's signature does not match its function");
    return function;
}

}  // namespace zvt

// One JNINativeMethod entry whose signature is checked against the function at compile time.
#define ZVT_NATIVE_METHOD(function, signature)                                            \
    {                                                                                     \
        const_cast<char *>(#function), const_cast<char *>(signature),                     \
            zvt::checkedNative<zvt::NativeSignature<decltype(&function)>::matches(signature)>( \
                reinterpret_cast<void *>(&function))                                      \
    }

#endif  // ZVT_BRIDGE_H
