// The binding step of initNative: ZvtD's callback methods, named by the protocol description's
// events, and Thread.interrupted, looked up into a table that is published whole.

#include "callback_binding.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include <android/log.h>

#include "mutex_lock.h"
#include "scoped_resources.h"

#define LOG_TAG "zentrovia_service"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

using zvt::CallbackBinding;

constexpr const char *kZvtDClass = "com/zentrovia/system/ZvtD";

// The method that must exist although no event calls it.
constexpr const char *kMustExist = "nativeCallback";
constexpr const char *kMustExistSignature = "(III)V";

// The order in which the events' callbacks are looked up after nativeCallback: the test results
// together, then the images, the dimensions and the injection request.
constexpr uint32_t kLookupOrder[] = {
    ZVTE_CB_AUTHENTICATED,          ZVTE_CB_AUTHENTICATED_INFO,
    ZVTE_CB_IS_USER_ID_VALID,       ZVTE_CB_SELFTESTRESULT,
    ZVTE_CB_CHECKERBOARDTESTRESULT, ZVTE_CB_IMAGEQUALITYTESTRESULT,
    ZVTE_CB_IMAGECAPACITANCETESTRESULT, ZVTE_CB_RESETPIXELRESULT,
    ZVTE_CB_AFDCALIBRATIONRESULT,   ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT,
    ZVTE_CB_AFDRUBBERSTAMPRESULT,   ZVTE_CB_IMAGESUBSCRIPTIONRESULT,
    ZVTE_CB_GETSENSORDIMENSIONSRESULT, ZVTE_CB_INJECTIMAGE,
};
static_assert(sizeof(kLookupOrder) / sizeof(kLookupOrder[0]) == zvt_protocol::kEventCount,
              "every event's callback is looked up");

std::atomic<const CallbackBinding *> g_binding{nullptr};
// Serialises binding steps between their comparison with the published table and its update.
pthread_mutex_t g_binding_lock = PTHREAD_MUTEX_INITIALIZER;

bool sameLookups(const CallbackBinding &a, const CallbackBinding &b) {
    if (a.interrupted != b.interrupted || a.must_exist != b.must_exist) return false;
    for (uint32_t i = 0; i < zvt_protocol::kEventCount; ++i) {
        if (a.events[i] != b.events[i]) return false;
    }
    return true;
}

// Publishes a complete set of lookups, unless the published table holds the same ones already:
// repeated binding of the same class costs nothing, and only a binding of another class (another
// class loader's ZvtD) adds a table, which keeps the one it replaced reachable. False when the
// table or the global reference cannot be made: the published table stays.
bool publishBinding(JNIEnv *env, jclass thread, const CallbackBinding &lookups) {
    zvt::MutexLock lock(&g_binding_lock);
    const CallbackBinding *current = g_binding.load(std::memory_order_acquire);
    if (current != nullptr && sameLookups(*current, lookups)) return true;
    CallbackBinding *table = new (std::nothrow) CallbackBinding(lookups);
    if (table == nullptr) return false;
    // java/lang/Thread always names the boot loader's class: one global reference serves every
    // table of the process.
    table->thread_class = current != nullptr ? current->thread_class
                                             : static_cast<jclass>(env->NewGlobalRef(thread));
    if (table->thread_class == nullptr) {
        ALOGE("NewGlobalRef java/lang/Thread failed");
        delete table;
        return false;
    }
    table->previous = current;
    g_binding.store(table, std::memory_order_release);
    return true;
}

// Looks one method up; the first that fails ends the step (its exception is pending, which
// allows no further lookup).
bool lookUp(JNIEnv *env, jclass clazz, const char *name, const char *signature, jmethodID *id) {
    *id = env->GetMethodID(clazz, name, signature);
    if (*id != nullptr) return true;
    ALOGE("GetMethodID %s failed\n", name);
    return false;
}

}  // namespace

namespace zvt {

const CallbackBinding *publishedBinding() { return g_binding.load(std::memory_order_acquire); }

}  // namespace zvt

extern "C" JNIEXPORT int init_com_zentrovia_system_ZvtD(JNIEnv *env) {
    ALOGD("%s", "int init_com_zentrovia_system_ZvtD(JNIEnv *)");
    zvt::ScopedLocalRef<jclass> zvtd(env, env->FindClass(kZvtDClass));
    if (!zvtd) {
        ALOGE("FindClass %s failed", kZvtDClass);
        return -1;
    }
    // Declared after zvtd, so that it is dropped first.
    zvt::ScopedLocalRef<jclass> thread(env, env->FindClass("java/lang/Thread"));
    if (!thread) {
        ALOGE("FindClass java/lang/Thread failed");
        return -1;
    }
    CallbackBinding lookups = {};
    lookups.interrupted = env->GetStaticMethodID(thread.get(), "interrupted", "()Z");
    if (lookups.interrupted == nullptr) {
        ALOGE("GetStaticMethodId interrupted failed\n");
        return -1;
    }
    if (!lookUp(env, zvtd.get(), kMustExist, kMustExistSignature, &lookups.must_exist)) return -1;
    for (const uint32_t word : kLookupOrder) {
        const zvt_protocol::Event &event = *zvt_protocol::find_event(word);
        if (!lookUp(env, zvtd.get(), event.callback, event.signature,
                    &lookups.events[word - zvt_protocol::kFirstEvent])) {
            return -1;
        }
    }
    return publishBinding(env, thread.get(), lookups) ? 0 : -1;
}
