// zvt::JniUtil: native registration, exception throwing and exception class names.

#include "jni_util.h"

#include <stdarg.h>
#include <stdio.h>

#include <android/log.h>

// Binds native functions to Java classes by name and raises Java exceptions by class name. Both
// paths start with FindClass, log a failed lookup and leave the exception it raised pending, and
// drop the local class reference once they are done with it. JNI_OnLoad relies on the 0 or -1 from
// registration to decide whether the library loads.
#define LOG_TAG "zentrovia_service"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace zvt {

const char *const JniUtil::kInterruptedException = "java/lang/InterruptedException";
const char *const JniUtil::kIOException = "java/io/IOException";
const char *const JniUtil::kOutOfMemoryError = "java/lang/OutOfMemoryError";
const char *const JniUtil::kUnsatisfiedLinkError = "java/lang/UnsatisfiedLinkError";

int JniUtil::registerMethods(JNIEnv *env, const char *className, const JNINativeMethod *methods,
                             int count) {
    jclass clazz = env->FindClass(className);
    if (clazz == nullptr) {
        ALOGE("Can't find class %s\n", className);
        return -1;
    }
    int result = 0;
    if (env->RegisterNatives(clazz, methods, count) != 0) {
        ALOGE("RegisterNatives failed (%s)\n", className);
        result = -1;
    }
    // Allowed with the registration's exception pending.
    env->DeleteLocalRef(clazz);
    return result;
}

// Only makes the exception pending: control returns to the native caller, which should release its
// resources and return to Java without further ordinary JNI calls.
void JniUtil::ThrowException(JNIEnv *env, const char *className, const char *format, ...) {
    jclass clazz = env->FindClass(className);
    if (clazz == nullptr) {
        ALOGE("couldn't find class %s\n", className);
        return;
    }
    // At most 255 characters and the NUL; a longer message is cut.
    char message[256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    env->ThrowNew(clazz, message);
    env->DeleteLocalRef(clazz);
}

}  // namespace zvt
