// Conversions shared by the natives: byte arrays from received bytes, and the creation and
// completion of the record objects handed to Java.

#include <stdint.h>

#include <android/log.h>

#include "bridge.h"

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
