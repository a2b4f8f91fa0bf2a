// Library entry: JNI_OnLoad registers the natives of ZentroviaService and ZvtD from two fixed
// tables; initNative binds the callbacks that the event loop calls.

#include <android/log.h>

#include "native_signature.h"
#include "natives.h"
#include "jni_util.h"

// Runs when the VM loads the library: it gets a JNIEnv for the loading thread, registers the
// ZentroviaService table and then the ZvtD table, and returns the JNI version. A failure at any
// step returns -1, which the VM rejects as a version, so the load fails. Callback binding is a
// separate, later step that happens when Java calls initNative.
#define LOG_TAG "zentrovia_service"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace zvt {
namespace {

constexpr const char *kZentroviaServiceClass = "com/zentrovia/service/ZentroviaService";
constexpr const char *kZvtDClass = "com/zentrovia/system/ZvtD";

// The macro turns the function name into the Java method name, so renaming a function still
// compiles but makes registration fail at load time unless the Java method is renamed too.
const JNINativeMethod kZentroviaServiceMethods[] = {
    ZVT_NATIVE_METHOD(initNative, "()I"),
    ZVT_NATIVE_METHOD(cleanupNative, "()V"),
};

const JNINativeMethod kZvtDMethods[] = {
    ZVT_NATIVE_METHOD(setNavigationEnabledNative, "(Z)I"),
    ZVT_NATIVE_METHOD(configNavigationNative, "(Lcom/zentrovia/service/NavigationConfig;)I"),
    ZVT_NATIVE_METHOD(getNavigationConfigNative, "()Lcom/zentrovia/service/NavigationConfig;"),
    ZVT_NATIVE_METHOD(verifyUserNative, "([BLjava/lang/String;)I"),
    ZVT_NATIVE_METHOD(authenticatorCancelNative, "()I"),
    ZVT_NATIVE_METHOD(isUserIDValidNative, "([B)I"),
    ZVT_NATIVE_METHOD(captureImageNative, "(ZZ)I"),
    ZVT_NATIVE_METHOD(sensorTestCancelNative, "()I"),
    ZVT_NATIVE_METHOD(callbackHandlerNative, "()I"),
    ZVT_NATIVE_METHOD(openNative, "()I"),
    ZVT_NATIVE_METHOD(releaseNative, "()I"),
    ZVT_NATIVE_METHOD(callbackCancel, "()I"),
    ZVT_NATIVE_METHOD(selftestNative, "()I"),
    ZVT_NATIVE_METHOD(checkerboardtestNative, "()I"),
    ZVT_NATIVE_METHOD(imagequalitytestNative, "()I"),
    ZVT_NATIVE_METHOD(imagecapacitancetestNative, "()I"),
    ZVT_NATIVE_METHOD(resetpixeltestNative, "()I"),
    ZVT_NATIVE_METHOD(afdcalibrationtestNative, "()I"),
    ZVT_NATIVE_METHOD(afdcalibrationrubberstamptestNative, "()I"),
    ZVT_NATIVE_METHOD(afdrubberstamptestNative, "()I"),
    ZVT_NATIVE_METHOD(startImageSubscriptionNative, "()I"),
    ZVT_NATIVE_METHOD(stopImageSubscriptionNative, "()I"),
    ZVT_NATIVE_METHOD(getSensorDimensionsNative, "()I"),
    ZVT_NATIVE_METHOD(startImageInjectionNative, "()I"),
    ZVT_NATIVE_METHOD(stopImageInjectionNative, "()I"),
    ZVT_NATIVE_METHOD(legacyDbPreUpgradeNative, "()J"),
    ZVT_NATIVE_METHOD(legacyDbUpgradeNative, "([BILjava/lang/String;)[I"),
    ZVT_NATIVE_METHOD(getSensorInfoNative, "()Lcom/zentrovia/service/SensorInfo;"),
};

// An overload exists only for the exact table sizes, 2 and 28, so adding or removing an entry
// stops the build until the matching size and return value are changed.
constexpr int countOf(const JNINativeMethod (&)[2]) { return 2; }
constexpr int countOf(const JNINativeMethod (&)[28]) { return 28; }

}  // namespace
}  // namespace zvt

extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    // The thread that loads the library is already attached to the VM, so GetEnv suffices without
    // attaching. The resulting env is valid on this thread only.
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK) {
        ALOGE("GetEnv failed\n");
        return -1;
    }
    if (zvt::JniUtil::registerMethods(env, zvt::kZentroviaServiceClass,
                                      zvt::kZentroviaServiceMethods,
                                      zvt::countOf(zvt::kZentroviaServiceMethods)) != 0) {
        ALOGE("registerMethods failed\n");
        return -1;
    }
    if (register_com_zentrovia_system_ZvtD(env) != 0) return -1;
    return JNI_VERSION_1_4;
}

int register_com_zentrovia_system_ZvtD(JNIEnv *env) {
    if (zvt::JniUtil::registerMethods(env, zvt::kZvtDClass, zvt::kZvtDMethods,
                                      zvt::countOf(zvt::kZvtDMethods)) != 0) {
        ALOGE("registerMethods failed\n");
        return -1;
    }
    return 0;
}

jint initNative(JNIEnv *env, jclass) {
    // Logged at error priority, unlike the other natives' entry texts.
    ALOGE("%s", "jint initNative(JNIEnv *, jclass)");
    // The result of the binding goes back to Java unchanged as the int of initNative.
    return init_com_zentrovia_system_ZvtD(env);
}

void cleanupNative(JNIEnv *, jclass) { cleanup_com_zentrovia_system_ZvtD(); }

// The callback binding lasts as long as the process: there is nothing to undo.
void cleanup_com_zentrovia_system_ZvtD() {}

}  // extern "C"
