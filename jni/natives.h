// The natives of com/zentrovia/system/ZvtD, registered from one table (onload.cpp). Nothing here
// is exported.
#ifndef ZVT_NATIVES_H
#define ZVT_NATIVES_H

#include <jni.h>

#include "zvte.h"

namespace zvt {

// Declares the natives that the ZvtD table in onload.cpp binds to Java, fifteen by hand and
// thirteen through a macro list. The table takes each Java method name from the function's own
// name and checks its signature string against the types declared here, so a changed parameter or
// return type must be matched there or the build stops. A jobject receiver means that Java
// declares the method as an instance method.
jint setNavigationEnabledNative(JNIEnv *env, jobject thiz, jboolean enabled);
jint configNavigationNative(JNIEnv *env, jobject thiz, jobject config);
// Null when the HAL reports a non-zero status or no NavigationConfig object could be created.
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
// The table spells this "([BILjava/lang/String;)[I": byte array, int and String in, int array out.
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

// Expands once for each pair and ignores the command, so the first pair gives "jint
// selftestNative(JNIEnv *env, jobject thiz);". A new pair also needs its own entry in the ZvtD
// table.
#define ZVT_DECLARE_ALWAYS_ZERO_NATIVE(name, command) jint name(JNIEnv *env, jobject thiz);
ZVT_ALWAYS_ZERO_NATIVES(ZVT_DECLARE_ALWAYS_ZERO_NATIVE)
#undef ZVT_DECLARE_ALWAYS_ZERO_NATIVE

}  // namespace zvt

#endif  // ZVT_NATIVES_H
