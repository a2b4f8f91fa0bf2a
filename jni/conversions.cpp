// Conversions shared by the natives: byte arrays from received bytes, daemon texts as modified
// UTF-8, and the creation and completion of the record objects handed to Java.

#include <stdint.h>
#include <string.h>

#include <android/log.h>

#include "conversions.h"

#define LOG_TAG "zentrovia_service"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace zvt {

jbyteArray newFilledByteArray(JNIEnv *env, const uint8_t *data, uint32_t length) {
    // jsize is signed: a length above 2^31-1 would reach the VM as a negative size, which the
    // Android runtime answers by aborting the process.
    jbyteArray array = length <= static_cast<uint32_t>(INT32_MAX)
                           ? env->NewByteArray(static_cast<jsize>(length))
                           : nullptr;
    if (array == nullptr) {
        ALOGE("NewByteArray(%u) returned NULL\n", length);
        return nullptr;
    }
    if (length != 0) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(length),
                                reinterpret_cast<const jbyte *>(data));
        if (env->ExceptionCheck()) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
    }
    return array;
}

namespace {

bool isContinuation(const uint8_t *text, size_t length, size_t at) {
    return at < length && (text[at] & 0xC0) == 0x80;
}

// The three-byte form of a UTF-16 code unit from U+0800 up (surrogates included).
size_t putThreeByteUnit(uint32_t unit, char *out) {
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
}

// The length of the valid modified UTF-8 sequence at text[at] (1 to 3), 4 for a valid four-byte
// UTF-8 sequence, or 0 when the byte there starts no valid sequence.
size_t sequenceLength(const uint8_t *text, size_t length, size_t at) {
    const uint8_t lead = text[at];
    const uint8_t next = at + 1 < length ? text[at + 1] : 0;
    if (lead >= 0x01 && lead <= 0x7F) return 1;
    if (lead == 0xC0) return next == 0x80 ? 2 : 0;  // the two-byte NUL; other C0 forms are overlong
    if (lead >= 0xC2 && lead <= 0xDF) return isContinuation(text, length, at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0 && next < 0xA0) return 0;  // overlong
        return isContinuation(text, length, at + 1) && isContinuation(text, length, at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0 && next < 0x90) return 0;  // overlong
        if (lead == 0xF4 && next > 0x8F) return 0;  // above U+10FFFF
        return isContinuation(text, length, at + 1) && isContinuation(text, length, at + 2) &&
                       isContinuation(text, length, at + 3)
                   ? 4
                   : 0;
    }
    return 0;  // NUL, a continuation byte, C1, F5 to FF
}

}  // namespace

size_t toModifiedUtf8(const uint8_t *text, size_t length, char *out) {
    size_t in = 0;
    size_t n = 0;
    while (in < length) {
        const size_t sequence = sequenceLength(text, length, in);
        if (sequence >= 1 && sequence <= 3) {
            memcpy(out + n, text + in, sequence);
            n += sequence;
        } else if (sequence == 4) {
            const uint32_t code_point = (static_cast<uint32_t>(text[in] & 0x07) << 18) |
                                        (static_cast<uint32_t>(text[in + 1] & 0x3F) << 12) |
                                        (static_cast<uint32_t>(text[in + 2] & 0x3F) << 6) |
                                        static_cast<uint32_t>(text[in + 3] & 0x3F);
            const uint32_t offset = code_point - 0x10000;
            n += putThreeByteUnit(0xD800 + (offset >> 10), out + n);
            n += putThreeByteUnit(0xDC00 + (offset & 0x3FF), out + n);
        } else if (text[in] == 0x00) {
            out[n++] = static_cast<char>(0xC0);
            out[n++] = static_cast<char>(0x80);
        } else {
            n += putThreeByteUnit(0xFFFD, out + n);
        }
        in += sequence != 0 ? sequence : 1;
    }
    out[n] = '\0';
    return n;
}

jobject newRecordObject(JNIEnv *env, const char *caller, const char *className, jclass *clazz) {
    *clazz = env->FindClass(className);
    if (*clazz == nullptr) {
        ALOGE("%s Unable to find the requested java class %s", caller, className);
        return nullptr;
    }
    jmethodID constructor = env->GetMethodID(*clazz, "<init>", "()V");
    if (constructor == nullptr) {
        ALOGE("%s Unable to find given constructor for class %s", caller, className);
        return nullptr;
    }
    jobject object = env->NewObject(*clazz, constructor);
    if (object == nullptr) {
        ALOGE("%s Unable to create instance of class %s", caller, className);
        return nullptr;
    }
    return object;
}

jobject finishRecordConversion(JNIEnv *env, jobject object) {
    if (env->ExceptionCheck()) {
        ALOGE("An exception occured during C to Java conversion!");
        env->DeleteLocalRef(object);
        return nullptr;
    }
    return object;
}

}  // namespace zvt
