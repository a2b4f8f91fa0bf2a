// Small JNI utilities exported by the library for the service's other native code, and the
// library's JNI entry points. C++ only: a C program uses the C API of zvte.h and zvte_socket.h.
#ifndef ZVT_JNI_UTIL_H
#define ZVT_JNI_UTIL_H

#ifndef __cplusplus
#error "jni_util.h is C++ only (class zvt::JniUtil); from C, include zvte.h and zvte_socket.h"
#else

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

// The library's JNI entry points, with C linkage:
// - JNI_OnLoad (declared by jni.h): called by the VM that loads the library; it registers the
//   natives of com/zentrovia/service/ZentroviaService and com/zentrovia/system/ZvtD.
// - initNative and cleanupNative: the static natives ZentroviaService.initNative() and
//   cleanupNative(), registered by JNI_OnLoad and called by the VM.
// - The binding functions below, which JNI_OnLoad and initNative call, for native code of the
//   service that registers and binds com/zentrovia/system/ZvtD itself.
extern "C" {
JNIEXPORT jint initNative(JNIEnv *env, jclass clazz);
JNIEXPORT void cleanupNative(JNIEnv *env, jclass clazz);
// Registers the natives of com/zentrovia/system/ZvtD. Returns 0, or -1 after logging why; the
// VM's exception stays pending.
JNIEXPORT int register_com_zentrovia_system_ZvtD(JNIEnv *env);
// Binds the ZvtD callbacks that the event loop calls. Returns 0, or -1 after logging the lookup
// that failed (its exception pending; a binding made before stays in use).
JNIEXPORT int init_com_zentrovia_system_ZvtD(JNIEnv *env);
// The counterpart of init_com_zentrovia_system_ZvtD: the binding lasts as long as the process,
// so there is nothing to undo.
JNIEXPORT void cleanup_com_zentrovia_system_ZvtD();
}

#endif  // __cplusplus
#endif  // ZVT_JNI_UTIL_H
