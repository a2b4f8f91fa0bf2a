// Test-only native library for the JVM tests, class com.zentrovia.test.Peer:
//  - the fake HAL daemon of tests/support (plain POSIX calls) on a Unix socket path: it accepts
//    each client, passes it the event channel (one end of a socketpair) and lets the Java test
//    read and write both channels;
//  - capture of every log record through liblog's logger hook;
//  - one-shot failures of single JNI functions on the calling thread, to reach the bridge's
//    failure paths with a real pending exception;
//  - a record of the boolean values the library hands the VM, before the VM normalises them;
//  - the binding step run from a class of another class loader;
//  - direct calls of the library's exported entry points (JNI_OnLoad with a VM that has no
//    JNI 1.4 environment, zvt::JniUtil) and process measurements.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <android/log.h>
#include <jni.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"

namespace {

// ---- Log capture ----

struct LogRecord {
    int priority;
    std::string tag;
    std::string message;
};

std::mutex g_log_mutex;
std::vector<LogRecord> g_logs;
bool g_keep_logs = true;
std::atomic<long> g_log_count{0};
// Records whose text contains one of these texts are counted, in all and per thread, and the
// first kMatchingKept of them kept, also when the others are not kept.
constexpr int kMaxPatterns = 4;
constexpr long kMatchingKept = 64;
std::vector<std::string> g_patterns;
long g_match_counts[kMaxPatterns] = {};
long g_matches_kept = 0;
thread_local long t_match_counts[kMaxPatterns] = {};

void captureLogger(const struct __android_logger_data *data, const char *message) {
    g_log_count.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    bool matches = false;
    for (size_t i = 0; i < g_patterns.size(); ++i) {
        if (strstr(message, g_patterns[i].c_str()) == nullptr) continue;
        ++g_match_counts[i];
        ++t_match_counts[i];
        matches = true;
    }
    if (!g_keep_logs && !(matches && ++g_matches_kept <= kMatchingKept)) return;
    g_logs.push_back({data->priority, data->tag != nullptr ? data->tag : "", message});
}

void countMatching(JNIEnv *env, jclass, jobjectArray texts) {
    std::vector<std::string> patterns;
    const jsize n = env->GetArrayLength(texts);
    for (jsize i = 0; i < n && i < kMaxPatterns; ++i) {
        auto text = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
        const char *chars = env->GetStringUTFChars(text, nullptr);
        if (chars != nullptr) patterns.push_back(chars);
        if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
        env->DeleteLocalRef(text);
    }
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_patterns.swap(patterns);
    for (long &count : g_match_counts) count = 0;
    g_matches_kept = 0;
}

jlong matchingCount(JNIEnv *, jclass, jint pattern) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return pattern >= 0 && pattern < kMaxPatterns ? g_match_counts[pattern] : -1;
}

jlong threadMatchingCount(JNIEnv *, jclass, jint pattern) {
    // The calling thread's own counts: only it writes them.
    return pattern >= 0 && pattern < kMaxPatterns ? t_match_counts[pattern] : -1;
}

void captureLogs(JNIEnv *, jclass, jboolean keep) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_keep_logs = keep;
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(captureLogger);
}

jstring newString(JNIEnv *env, const std::string &text) {
    // Log texts are ASCII; anything else is shown as '?', never handed to the VM as invalid UTF-8.
    std::string safe = text;
    for (char &c : safe) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') c = '?';
    }
    return env->NewStringUTF(safe.c_str());
}

// {int[] priorities, String[] tags, String[] messages}, and forgets them.
jobjectArray takeLogs(JNIEnv *env, jclass) {
    std::vector<LogRecord> logs;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        logs.swap(g_logs);
    }
    const jsize n = static_cast<jsize>(logs.size());
    jclass object_class = env->FindClass("java/lang/Object");
    jclass string_class = env->FindClass("java/lang/String");
    jobjectArray result = env->NewObjectArray(3, object_class, nullptr);
    jintArray priorities = env->NewIntArray(n);
    jobjectArray tags = env->NewObjectArray(n, string_class, nullptr);
    jobjectArray messages = env->NewObjectArray(n, string_class, nullptr);
    for (jsize i = 0; i < n; ++i) {
        jint priority = logs[i].priority;
        env->SetIntArrayRegion(priorities, i, 1, &priority);
        jstring tag = newString(env, logs[i].tag);
        env->SetObjectArrayElement(tags, i, tag);
        env->DeleteLocalRef(tag);
        jstring message = newString(env, logs[i].message);
        env->SetObjectArrayElement(messages, i, message);
        env->DeleteLocalRef(message);
    }
    env->SetObjectArrayElement(result, 0, priorities);
    env->SetObjectArrayElement(result, 1, tags);
    env->SetObjectArrayElement(result, 2, messages);
    return result;
}

jlong logCount(JNIEnv *, jclass) { return g_log_count.load(); }

// ---- The scripted daemon: the fake daemon of tests/support, driven from Java ----

enum Channel { kCommand = 0, kEvent = 1 };
enum AcceptMode { kPassEventChannel = 0, kCloseWithoutDescriptor = 1, kSendDataWithoutDescriptor = 2 };

zvt_test::FakeDaemon g_daemon;
// Writes the bytes of writeInBackground and streamEvents.
std::thread g_writer;

zvt_test::Greeting greetingFor(jint mode) {
    zvt_test::Greeting greeting;
    greeting.event_channel = mode == kPassEventChannel;
    if (mode == kSendDataWithoutDescriptor) greeting.bytes = {1, 2, 3, 4};
    greeting.keep = mode != kCloseWithoutDescriptor;
    return greeting;
}

void joinWriterThread() {
    if (g_writer.joinable()) g_writer.join();
}

void stopDaemon() {
    g_daemon.stop();
    joinWriterThread();
    g_daemon.close();
}

jboolean listenAt(JNIEnv *env, jclass, jstring jpath, jint mode) {
    stopDaemon();
    const char *chars = env->GetStringUTFChars(jpath, nullptr);
    const std::string path = chars;
    env->ReleaseStringUTFChars(jpath, chars);
    if (!g_daemon.listen(path, 8) || !g_daemon.serve(greetingFor(mode))) {
        fprintf(stderr, "peer: cannot listen at %s: %s\n", path.c_str(), strerror(errno));
        g_daemon.close();
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

void shutdownDaemon(JNIEnv *, jclass) { stopDaemon(); }

// Waits until a connection has been accepted that no earlier call has reported.
jboolean awaitClient(JNIEnv *, jclass, jint timeout_ms) {
    return g_daemon.await_client(timeout_ms) ? JNI_TRUE : JNI_FALSE;
}

int channelFd(jint channel) { return channel == kEvent ? g_daemon.event() : g_daemon.command(); }

void throwAssertion(JNIEnv *env, const std::string &message) {
    jclass error = env->FindClass("java/lang/AssertionError");
    env->ThrowNew(error, message.c_str());
    env->DeleteLocalRef(error);
}

void writeChannel(JNIEnv *env, jclass, jint channel, jbyteArray data) {
    const jsize length = env->GetArrayLength(data);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte *>(bytes.data()));
    if (!zvt_test::send_all(channelFd(channel), bytes)) {
        throwAssertion(env, std::string("peer: write failed: ") + strerror(errno));
    }
}

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

jbyteArray toArray(JNIEnv *env, const std::vector<uint8_t> &bytes) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte *>(bytes.data()));
    return array;
}

// Exactly n bytes, or fewer when they did not come within timeout_ms of each other.
jbyteArray readChannel(JNIEnv *env, jclass, jint channel, jint n, jint timeout_ms) {
    return toArray(env, zvt_test::read_some(channelFd(channel), static_cast<size_t>(n), timeout_ms));
}

// Everything that arrives until the channel has been quiet for quiet_ms.
jbyteArray drainChannel(JNIEnv *env, jclass, jint channel, jint quiet_ms) {
    return toArray(env, zvt_test::read_some(channelFd(channel), SIZE_MAX, quiet_ms));
}

// The daemon stops sending on the event channel (end of stream for the library) but still
// reads what the library sends.
void endEvents(JNIEnv *, jclass) { shutdown(channelFd(kEvent), SHUT_WR); }

void closeChannel(JNIEnv *, jclass, jint channel) {
    if (channel == kEvent) {
        g_daemon.close_event();
    } else {
        g_daemon.close_command();
    }
}

// Writes prefix and then fill_bytes bytes of 0x5a on a background thread.
void writeInBackground(JNIEnv *env, jclass, jint channel, jbyteArray prefix, jlong fill_bytes) {
    joinWriterThread();
    const jsize length = env->GetArrayLength(prefix);
    std::vector<uint8_t> head(static_cast<size_t>(length));
    env->GetByteArrayRegion(prefix, 0, length, reinterpret_cast<jbyte *>(head.data()));
    const int fd = channelFd(channel);
    g_writer = std::thread([fd, head, fill_bytes] {
        if (!zvt_test::send_all(fd, head)) return;
        std::vector<uint8_t> chunk(1 << 20, 0x5a);
        long long left = fill_bytes;
        while (left > 0) {
            const size_t n = left < static_cast<long long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
            if (!zvt_test::send_all(fd, chunk.data(), n)) return;
            left -= static_cast<long long>(n);
        }
    });
}

void joinWriter(JNIEnv *, jclass) { joinWriterThread(); }

void appendWord(std::vector<uint8_t> &out, uint32_t word) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&word);
    out.insert(out.end(), bytes, bytes + 4);
}

// Sends count events from a background thread, then ends the event stream: every
// image_every-th event (i % image_every == 0) is an image subscription result (state i,
// sequence number i, image_bytes bytes of image and 16 bytes of dead pixels), every other one a
// self-test result (qualifier 0, result i).
void streamEvents(JNIEnv *, jclass, jint count, jint image_every, jint image_bytes) {
    joinWriterThread();
    const int fd = channelFd(kEvent);
    g_writer = std::thread([fd, count, image_every, image_bytes] {
        std::vector<uint8_t> image(static_cast<size_t>(image_bytes));
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> batch;
        for (int i = 0; i < count; ++i) {
            if (i % image_every == 0) {
                appendWord(batch, 10);
                appendWord(batch, static_cast<uint32_t>(i));
                appendWord(batch, static_cast<uint32_t>(i));
                appendWord(batch, static_cast<uint32_t>(image.size()));
                batch.insert(batch.end(), image.begin(), image.end());
                appendWord(batch, 16);
                for (int k = 0; k < 16; ++k) batch.push_back(static_cast<uint8_t>(k));
            } else {
                appendWord(batch, 6);
                appendWord(batch, 0);
                appendWord(batch, static_cast<uint32_t>(i));
            }
            if (batch.size() >= (1 << 16) || i == count - 1) {
                if (!zvt_test::send_all(fd, batch)) return;
                batch.clear();
            }
        }
        shutdown(fd, SHUT_WR);
    });
}

// ---- Process facts ----

jlong rssKb(JNIEnv *, jclass) {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    fclose(status);
    return kb;
}

jint openFdCount(JNIEnv *, jclass) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count - 3;
}

jint currentTid(JNIEnv *, jclass) { return static_cast<jint>(syscall(SYS_gettid)); }

// Waits until the thread sleeps in poll or ppoll, where the bridge's waits happen.
jboolean awaitBlockedInPoll(JNIEnv *, jclass, jint tid, jint timeout_ms) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const long long deadline = nowMs() + timeout_ms;
    while (nowMs() < deadline) {
        FILE *file = fopen(path.c_str(), "r");
        long number = -1;
        if (file != nullptr) {
            if (fscanf(file, "%ld", &number) != 1) number = -1;
            fclose(file);
        }
#ifdef SYS_poll
        if (number == SYS_poll) return JNI_TRUE;
#endif
        if (number == SYS_ppoll) return JNI_TRUE;
        usleep(1000);
    }
    return JNI_FALSE;
}

// ---- The library's exported entry points, called directly ----

void *librarySymbol(JNIEnv *env, jstring library, const char *symbol) {
    const char *path = env->GetStringUTFChars(library, nullptr);
    // The VM has loaded the library already; this only finds it.
    void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    env->ReleaseStringUTFChars(library, path);
    if (handle == nullptr) return nullptr;
    void *address = dlsym(handle, symbol);
    dlclose(handle);
    return address;
}

jint noEnvironment(JavaVM *, void **env, jint) {
    *env = nullptr;
    return JNI_EVERSION;
}

// JNI_OnLoad with this process's VM, or with a VM that cannot give a JNI 1.4 environment.
jint callOnLoad(JNIEnv *env, jclass, jstring library, jboolean without_environment) {
    auto on_load = reinterpret_cast<jint (*)(JavaVM *, void *)>(
        librarySymbol(env, library, "JNI_OnLoad"));
    if (on_load == nullptr) {
        throwAssertion(env, "JNI_OnLoad not found");
        return 0;
    }
    if (without_environment) {
        static JNIInvokeInterface_ functions = {};
        functions.GetEnv = noEnvironment;
        JavaVM vm = {&functions};
        return on_load(&vm, nullptr);
    }
    JavaVM *vm = nullptr;
    env->GetJavaVM(&vm);
    return on_load(vm, nullptr);
}

using ThrowExceptionFunction = void (*)(JNIEnv *, const char *, const char *, ...);

void throwException(JNIEnv *env, jclass, jstring library, jstring class_name, jstring format,
                    jstring text) {
    auto function = reinterpret_cast<ThrowExceptionFunction>(
        librarySymbol(env, library, "_ZN3zvt7JniUtil14ThrowExceptionEP7JNIEnv_PKcS4_z"));
    if (function == nullptr) {
        throwAssertion(env, "zvt::JniUtil::ThrowException not found");
        return;
    }
    const char *name = env->GetStringUTFChars(class_name, nullptr);
    const char *fmt = env->GetStringUTFChars(format, nullptr);
    const char *value = env->GetStringUTFChars(text, nullptr);
    std::string name_copy = name, fmt_copy = fmt, value_copy = value;
    env->ReleaseStringUTFChars(class_name, name);
    env->ReleaseStringUTFChars(format, fmt);
    env->ReleaseStringUTFChars(text, value);
    function(env, name_copy.c_str(), fmt_copy.c_str(), value_copy.c_str());
}

jstring jniUtilConstant(JNIEnv *env, jclass, jstring library, jstring jname) {
    const char *chars = env->GetStringUTFChars(jname, nullptr);
    const std::string name = chars;
    env->ReleaseStringUTFChars(jname, chars);
    const std::string symbol = "_ZN3zvt7JniUtil" + std::to_string(name.size()) + name + "E";
    auto constant = static_cast<const char *const *>(librarySymbol(env, library, symbol.c_str()));
    if (constant == nullptr) return nullptr;
    return env->NewStringUTF(*constant);
}

// ---- One-shot JNI failures on the calling thread ----
//
// The thread's JNIEnv is pointed at a copy of its function table in which one function fails
// once, like the VM does when it runs out of memory: the call throws and returns null. The
// original table is restored at that call.

thread_local const JNINativeInterface_ *t_original = nullptr;
thread_local JNINativeInterface_ t_patched;
thread_local int t_skip = 0;

void restore(JNIEnv *env) {
    env->functions = t_original;
    t_original = nullptr;
}

bool shouldFail() { return t_skip-- == 0; }

void throwInjected(JNIEnv *env, const char *class_name, const char *function) {
    restore(env);
    jclass error = env->FindClass(class_name);
    env->ThrowNew(error, (std::string("injected failure of ") + function).c_str());
    env->DeleteLocalRef(error);
}

jbyte *failingGetByteArrayElements(JNIEnv *env, jbyteArray array, jboolean *copy) {
    if (!shouldFail()) return t_original->GetByteArrayElements(env, array, copy);
    throwInjected(env, "java/lang/OutOfMemoryError", "GetByteArrayElements");
    return nullptr;
}

const char *failingGetStringUTFChars(JNIEnv *env, jstring string, jboolean *copy) {
    if (!shouldFail()) return t_original->GetStringUTFChars(env, string, copy);
    throwInjected(env, "java/lang/OutOfMemoryError", "GetStringUTFChars");
    return nullptr;
}

jbyteArray failingNewByteArray(JNIEnv *env, jsize length) {
    if (!shouldFail()) return t_original->NewByteArray(env, length);
    throwInjected(env, "java/lang/OutOfMemoryError", "NewByteArray");
    return nullptr;
}

jintArray failingNewIntArray(JNIEnv *env, jsize length) {
    if (!shouldFail()) return t_original->NewIntArray(env, length);
    throwInjected(env, "java/lang/OutOfMemoryError", "NewIntArray");
    return nullptr;
}

jstring failingNewStringUTF(JNIEnv *env, const char *text) {
    if (!shouldFail()) return t_original->NewStringUTF(env, text);
    throwInjected(env, "java/lang/OutOfMemoryError", "NewStringUTF");
    return nullptr;
}

void failingSetByteArrayRegion(JNIEnv *env, jbyteArray array, jsize start, jsize length,
                               const jbyte *bytes) {
    if (!shouldFail()) return t_original->SetByteArrayRegion(env, array, start, length, bytes);
    throwInjected(env, "java/lang/ArrayIndexOutOfBoundsException", "SetByteArrayRegion");
}

void failingSetIntArrayRegion(JNIEnv *env, jintArray array, jsize start, jsize length,
                              const jint *values) {
    if (!shouldFail()) return t_original->SetIntArrayRegion(env, array, start, length, values);
    throwInjected(env, "java/lang/ArrayIndexOutOfBoundsException", "SetIntArrayRegion");
}

// Makes the (skip + 1)-th later call of the named function on this thread fail.
void failNext(JNIEnv *env, jclass, jstring jfunction, jint skip) {
    const char *chars = env->GetStringUTFChars(jfunction, nullptr);
    const std::string function = chars;
    env->ReleaseStringUTFChars(jfunction, chars);
    if (t_original != nullptr) restore(env);
    t_original = env->functions;
    t_patched = *env->functions;
    t_skip = skip;
    if (function == "GetByteArrayElements") {
        t_patched.GetByteArrayElements = failingGetByteArrayElements;
    } else if (function == "GetStringUTFChars") {
        t_patched.GetStringUTFChars = failingGetStringUTFChars;
    } else if (function == "NewByteArray") {
        t_patched.NewByteArray = failingNewByteArray;
    } else if (function == "NewIntArray") {
        t_patched.NewIntArray = failingNewIntArray;
    } else if (function == "NewStringUTF") {
        t_patched.NewStringUTF = failingNewStringUTF;
    } else if (function == "SetByteArrayRegion") {
        t_patched.SetByteArrayRegion = failingSetByteArrayRegion;
    } else if (function == "SetIntArrayRegion") {
        t_patched.SetIntArrayRegion = failingSetIntArrayRegion;
    } else {
        t_original = nullptr;
        throwAssertion(env, "no injectable failure for " + function);
        return;
    }
    env->functions = &t_patched;
}

// Whether an armed failure is still waiting for its call; disarms it.
jboolean disarm(JNIEnv *env, jclass) {
    if (t_original == nullptr) return JNI_FALSE;
    restore(env);
    return JNI_TRUE;
}

// ---- The booleans the library hands the VM ----
//
// HotSpot turns any non-zero jboolean argument of a call into true and stores only the low bit
// of a SetBooleanField value; other VMs pass the byte on unchanged. To see what the library
// passes, the thread's JNIEnv is pointed at a copy of its table whose CallVoidMethodV records the
// argument of one method taking a single boolean, and whose SetBooleanField records every value,
// before each calls the VM's own function.

thread_local const JNINativeInterface_ *t_unwatched = nullptr;
thread_local JNINativeInterface_ t_watching;
thread_local jmethodID t_watched_method = nullptr;
thread_local std::vector<jint> t_booleans;

void watchingCallVoidMethodV(JNIEnv *env, jobject object, jmethodID method, va_list args) {
    if (method == t_watched_method) {
        va_list copy;
        va_copy(copy, args);
        t_booleans.push_back(va_arg(copy, jint));  // a jboolean argument travels promoted to int
        va_end(copy);
    }
    t_unwatched->CallVoidMethodV(env, object, method, args);
}

void watchingSetBooleanField(JNIEnv *env, jobject object, jfieldID field, jboolean value) {
    t_booleans.push_back(value);
    t_unwatched->SetBooleanField(env, object, field, value);
}

// Starts recording, on this thread, every SetBooleanField value and, unless clazz is null, the
// argument of clazz's method name "(Z)V".
void watchBooleans(JNIEnv *env, jclass, jclass clazz, jstring jname) {
    t_watched_method = nullptr;
    if (clazz != nullptr) {
        const char *chars = env->GetStringUTFChars(jname, nullptr);
        const std::string name = chars;
        env->ReleaseStringUTFChars(jname, chars);
        t_watched_method = env->GetMethodID(clazz, name.c_str(), "(Z)V");
        if (t_watched_method == nullptr) return;  // NoSuchMethodError pending
    }
    if (t_unwatched == nullptr) t_unwatched = env->functions;
    t_watching = *t_unwatched;
    t_watching.CallVoidMethodV = watchingCallVoidMethodV;
    t_watching.SetBooleanField = watchingSetBooleanField;
    t_booleans.clear();
    env->functions = &t_watching;
}

// Stops recording and returns the values recorded, in order.
jintArray takeBooleans(JNIEnv *env, jclass) {
    if (t_unwatched != nullptr) env->functions = t_unwatched;
    t_unwatched = nullptr;
    std::vector<jint> values;
    values.swap(t_booleans);
    jintArray array = env->NewIntArray(static_cast<jsize>(values.size()));
    if (array != nullptr) {
        env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    }
    return array;
}

// ---- A binding step from another class loader ----
//
// The binding step finds ZvtD through the class loader of the class whose native method is
// running. Registered on a class of an isolated loader, bind(library) runs the binding step of
// a loaded library copy as if that loader's ZentroviaService had called it.

jint bindFromLoader(JNIEnv *env, jclass, jstring library) {
    auto init = reinterpret_cast<int (*)(JNIEnv *)>(
        librarySymbol(env, library, "init_com_zentrovia_system_ZvtD"));
    if (init == nullptr) {
        throwAssertion(env, "init_com_zentrovia_system_ZvtD not found");
        return 0;
    }
    return init(env);
}

// Gives binder (a class with "static native int bind(String)") its native.
void registerBinder(JNIEnv *env, jclass, jclass binder) {
    const JNINativeMethod method = {const_cast<char *>("bind"),
                                    const_cast<char *>("(Ljava/lang/String;)I"),
                                    reinterpret_cast<void *>(bindFromLoader)};
    env->RegisterNatives(binder, &method, 1);
}

// Creates n local references and keeps them until the native returns: what a loop that forgets
// to delete its references does.
void leakLocalRefs(JNIEnv *env, jclass, jint n) {
    for (jint i = 0; i < n; ++i) env->NewByteArray(1);
}

// Calls runnable.run() and then makes a JNI call without checking for an exception first.
void callWithoutCheck(JNIEnv *env, jclass, jobject runnable) {
    jclass type = env->GetObjectClass(runnable);
    jmethodID run = env->GetMethodID(type, "run", "()V");
    env->CallVoidMethod(runnable, run);
    jclass again = env->GetObjectClass(runnable);
    env->DeleteLocalRef(again);
    env->DeleteLocalRef(type);
}

#define PEER_NATIVE(name, signature) \
    { const_cast<char *>(#name), const_cast<char *>(signature), reinterpret_cast<void *>(name) }

const JNINativeMethod kPeerMethods[] = {
    PEER_NATIVE(captureLogs, "(Z)V"),
    PEER_NATIVE(takeLogs, "()[Ljava/lang/Object;"),
    PEER_NATIVE(logCount, "()J"),
    PEER_NATIVE(countMatching, "([Ljava/lang/String;)V"),
    PEER_NATIVE(matchingCount, "(I)J"),
    PEER_NATIVE(threadMatchingCount, "(I)J"),
    {const_cast<char *>("listen"), const_cast<char *>("(Ljava/lang/String;I)Z"),
     reinterpret_cast<void *>(listenAt)},
    {const_cast<char *>("shutdown"), const_cast<char *>("()V"),
     reinterpret_cast<void *>(shutdownDaemon)},
    PEER_NATIVE(awaitClient, "(I)Z"),
    {const_cast<char *>("write"), const_cast<char *>("(I[B)V"),
     reinterpret_cast<void *>(writeChannel)},
    {const_cast<char *>("read"), const_cast<char *>("(III)[B"),
     reinterpret_cast<void *>(readChannel)},
    {const_cast<char *>("drain"), const_cast<char *>("(II)[B"),
     reinterpret_cast<void *>(drainChannel)},
    PEER_NATIVE(endEvents, "()V"),
    {const_cast<char *>("close"), const_cast<char *>("(I)V"),
     reinterpret_cast<void *>(closeChannel)},
    PEER_NATIVE(writeInBackground, "(I[BJ)V"),
    PEER_NATIVE(joinWriter, "()V"),
    PEER_NATIVE(streamEvents, "(III)V"),
    PEER_NATIVE(rssKb, "()J"),
    PEER_NATIVE(openFdCount, "()I"),
    PEER_NATIVE(currentTid, "()I"),
    PEER_NATIVE(awaitBlockedInPoll, "(II)Z"),
    PEER_NATIVE(callOnLoad, "(Ljava/lang/String;Z)I"),
    PEER_NATIVE(throwException,
                "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
    PEER_NATIVE(jniUtilConstant, "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
    PEER_NATIVE(failNext, "(Ljava/lang/String;I)V"),
    PEER_NATIVE(disarm, "()Z"),
    PEER_NATIVE(watchBooleans, "(Ljava/lang/Class;Ljava/lang/String;)V"),
    PEER_NATIVE(takeBooleans, "()[I"),
    PEER_NATIVE(registerBinder, "(Ljava/lang/Class;)V"),
    PEER_NATIVE(leakLocalRefs, "(I)V"),
    PEER_NATIVE(callWithoutCheck, "(Ljava/lang/Runnable;)V"),
};

}  // namespace

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *) {
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return -1;
    jclass peer = env->FindClass("com/zentrovia/test/Peer");
    if (peer == nullptr) return -1;
    const jint count = static_cast<jint>(sizeof(kPeerMethods) / sizeof(kPeerMethods[0]));
    if (env->RegisterNatives(peer, kPeerMethods, count) != 0) return -1;
    env->DeleteLocalRef(peer);
    return JNI_VERSION_1_6;
}
