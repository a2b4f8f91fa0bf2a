// Small JNI utilities exported by the library for the service's other native code.
#ifndef ZVT_JNI_UTIL_H
#define ZVT_JNI_UTIL_H

#include <jni.h>

namespace zvt {

class __attribute__((visibility("default"))) JniUtil {
public:
    // Registers count natives of the class className (JNI form, e.g. "com/zentrovia/system/ZvtD").
    // Returns 0, or -1 after logging why; the VM's exception from a failed lookup or
    // registration stays pending.
    static int registerMethods(JNIEnv *env, const char *className, const JNINativeMethod *methods,
                               int count);

    // Throws a new exception of className whose message is the printf-formatted text, cut at 255
    // characters. When the class cannot be found it logs that and throws nothing of its own.
    static void ThrowException(JNIEnv *env, const char *className, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

    // Exception class names in JNI form, for callers of ThrowException.
    static const char *const kInterruptedException;
    static const char *const kIOException;
    static const char *const kOutOfMemoryError;
    static const char *const kUnsatisfiedLinkError;
};

}  // namespace zvt

#endif  // ZVT_JNI_UTIL_H
