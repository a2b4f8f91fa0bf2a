// Native side of the JVM benchmarks (class com.zentrovia.bench.BenchPeer), written with plain
// POSIX calls and not with the library under test:
// - the far end of three pairs of channels, each with a thread that answers every command word
//   with OK and a thread that writes requested event streams: the library's connection (the fake
//   daemon of tests/support on the fixed socket path, passing the event channel), the pure-Java
//   reader's two connections (a second listener), and two socketpairs for the limit loops;
// - the limit loops: a command round trip and an event loop that make exactly the system calls
//   of the library's algorithms (a poll on the socket and a cancel pipe before every read or
//   write) and deliver to the same ZvtD callbacks;
// - thread placement and the heap probe, for the Java harness.

#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "fixture.h"
#include "heap_probe.h"
#include "placement.h"
#include "transfer.h"
#include "zvte.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The library's log tag, and the text its image-subscription step logs on entry and at its end.
constexpr const char *kLogTag = "zentrovia_service";
constexpr const char *kImageStep = "int handleImageSubscriptionResult(JNIEnv *, jobject)";

// Channels, as the Java side numbers them.
enum Channel { kLibrary = 0, kJava = 1, kLimit = 2, kChannelCount };
// Event streams.
enum Kind { kTestResults = 0, kImages = 1 };

std::string failure(const char *what) { return std::string(what) + ": " + strerror(errno); }

void append_word(Bytes *out, uint32_t word) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&word);
    out->insert(out->end(), bytes, bytes + sizeof(word));
}

// A test-result event (self-test, qualifier 0, result 5), or an image-subscription event with
// size bytes of image and an empty dead-pixel list.
Bytes event_frame(int kind, uint32_t size) {
    Bytes frame;
    if (kind == kTestResults) {
        append_word(&frame, ZVTE_CB_SELFTESTRESULT);
        append_word(&frame, 0);
        append_word(&frame, 5);
        return frame;
    }
    append_word(&frame, ZVTE_CB_IMAGESUBSCRIPTIONRESULT);
    append_word(&frame, 1);  // imageState
    append_word(&frame, 7);  // imageSequenceNumber
    append_word(&frame, size);
    for (uint32_t i = 0; i < size; ++i) frame.push_back(static_cast<uint8_t>(i * 31 + 7));
    append_word(&frame, 0);
    return frame;
}

// Answers every 4-byte command word on fd with ZVTE_RESPONSE_OK from the peer's CPU (the fake
// daemon's responder), counting each before its answer leaves, so that a caller who has the
// answer sees it counted. Closes fd when destroyed.
class Responder {
public:
    explicit Responder(int fd) : fd_(fd) {
        zvt_test::Answers answers(ZVTE_RESPONSE_OK);
        answers.answered = &answered_;
        answers.busy_wait_us = zvt_bench::kRoundTripBusyWaitUs;
        answering_.reset(new zvt_test::Responder(fd_, answers, zvt_bench::pin_peer_thread));
    }
    ~Responder() {
        answering_.reset();
        close(fd_);
    }
    uint64_t answered() const { return answered_.load(); }

private:
    int fd_;
    std::atomic<uint64_t> answered_{0};
    std::unique_ptr<zvt_test::Responder> answering_;
};

// Writes requested event streams on fd: count copies of one frame, many frames to a write.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd), thread_(&Writer::run, this) {}
    ~Writer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    void produce(int kind, uint32_t size, uint64_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        kind_ = kind;
        size_ = size;
        remaining_ = count;
        changed_.notify_all();
    }
    // Lets the socket hold up to bytes of unread events (SO_SNDBUFFORCE as root, else as much
    // as SO_SNDBUF allows); returns the bytes it may hold, half the kernel's figure.
    int enlarge(int bytes) {
        const int wanted = 2 * bytes;
        if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof(wanted)) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted));
        }
        int granted = 0;
        socklen_t length = sizeof(granted);
        if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &granted, &length) != 0) return 0;
        return granted / 2;
    }
    // Waits until the last request has been written; false when writing failed.
    bool await() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return remaining_ == 0 || failed_; });
        return !failed_;
    }

private:
    void run() {
        zvt_bench::pin_peer_thread();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stop_ || (remaining_ > 0 && !failed_); });
            if (stop_) return;
            const int kind = kind_;
            const uint32_t size = size_;
            uint64_t count = remaining_;
            lock.unlock();
            const Bytes frame = event_frame(kind, size);
            const uint64_t per_block = frame.size() >= 65536 ? 1 : 65536 / frame.size();
            Bytes block;
            for (uint64_t i = 0; i < per_block; ++i) block.insert(block.end(), frame.begin(), frame.end());
            bool ok = true;
            while (ok && count > 0) {
                const uint64_t frames = count < per_block ? count : per_block;
                ok = zvt_test::send_all(fd_, block.data(), frames * frame.size());
                count -= frames;
            }
            lock.lock();
            remaining_ = 0;
            failed_ = !ok;
            changed_.notify_all();
        }
    }
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool failed_ = false;
    int kind_ = 0;
    uint32_t size_ = 0;
    uint64_t remaining_ = 0;
    std::thread thread_;
};

// The far end of one pair of channels.
struct Peer {
    Responder *responder = nullptr;
    Writer *writer = nullptr;
};
Peer g_peers[kChannelCount];

// The limit loops' own ends: sockets and cancel pipes, in the endpoint's layout.
zvte_socket_t g_limit_command = {-1, -1, -1};
zvte_socket_t g_limit_event = {-1, -1, -1};

struct LimitBinding {
    jclass thread_class = nullptr;
    jmethodID interrupted = nullptr;
    jmethodID selftest = nullptr;
    jmethodID image_subscription = nullptr;
};
LimitBinding g_limit_binding;

// The daemon of the library's connection, and the pure-Java reader's listener.
zvt_test::FakeDaemon g_daemon;
zvt_test::FakeDaemon g_java_listener;
std::thread g_acceptor;
std::string g_accept_error;

// The HAL daemon: accepts one client and passes it one end of a new socketpair as its event
// channel, then answers its commands and writes events on the other end.
void serve_library() {
    const bool accepted = g_daemon.accept_client();
    if (!accepted) g_accept_error = failure("accepting the library and passing the event channel");
    g_daemon.stop_listening();
    if (!accepted) {
        g_daemon.close_client();
        return;
    }
    g_peers[kLibrary] = {new Responder(g_daemon.release_command()),
                         new Writer(g_daemon.release_event())};
}

// The pure-Java reader's peer: the first connection is its command channel, the second its
// event channel.
void serve_java() {
    const int command = g_java_listener.accept_connection();
    const int events = command == -1 ? -1 : g_java_listener.accept_connection();
    if (events == -1) g_accept_error = failure("accept");
    g_java_listener.stop_listening();
    if (events == -1) {
        if (command != -1) close(command);
        return;
    }
    g_peers[kJava] = {new Responder(command), new Writer(events)};
}

jstring error_or_null(JNIEnv *env, const std::string &error) {
    return error.empty() ? nullptr : env->NewStringUTF(error.c_str());
}

jstring start_listener(JNIEnv *env, jstring path, zvt_test::FakeDaemon *listener,
                       void (*serve)()) {
    const char *chars = env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) return nullptr;
    const std::string where = chars;
    env->ReleaseStringUTFChars(path, chars);
    if (!listener->listen(where, 2)) return error_or_null(env, failure(where.c_str()));
    g_accept_error.clear();
    g_acceptor = std::thread(serve);
    return nullptr;
}

// One endpoint-like end of a new socketpair for a limit loop; returns the peer's end.
int open_limit_end(zvte_socket_t *end, std::string *error) {
    int peer, library;
    int pipe_fds[2];
    if (!zvt_test::open_channel(&peer, &library)) {
        *error = failure("socketpair");
        return -1;
    }
    if (pipe(pipe_fds) != 0 || fcntl(library, F_SETFL, O_NONBLOCK) != 0) {
        *error = failure("limit channel");
        close(peer);
        close(library);
        return -1;
    }
    *end = {library, pipe_fds[0], pipe_fds[1]};
    return peer;
}

void close_limit_end(zvte_socket_t *end) {
    for (int fd : {end->socket_fd, end->cancel_read_fd, end->cancel_write_fd}) {
        if (fd != -1) close(fd);
    }
    *end = {-1, -1, -1};
}

// Reads one length-prefixed byte buffer as the library does (length, then an allocation of
// exactly that size, then the bytes) and hands it over as a new Java array.
jbyteArray limit_read_array(JNIEnv *env, bool *ok) {
    uint32_t length = 0;
    *ok = zvt_bench::poll_read_full(&g_limit_event, &length, sizeof(length));
    if (!*ok) return nullptr;
    uint8_t *bytes = nullptr;
    if (length > 0) {
        bytes = static_cast<uint8_t *>(malloc(length));
        *ok = bytes != nullptr && zvt_bench::poll_read_full(&g_limit_event, bytes, length);
    }
    jbyteArray array = *ok ? env->NewByteArray(static_cast<jsize>(length)) : nullptr;
    if (array != nullptr && length > 0) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(length),
                                reinterpret_cast<const jbyte *>(bytes));
    }
    free(bytes);
    *ok = *ok && array != nullptr && !env->ExceptionCheck();
    return array;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_zentrovia_bench_BenchPeer_startDaemon(JNIEnv *env, jclass,
                                                                        jstring path) {
    return start_listener(env, path, &g_daemon, serve_library);
}

JNIEXPORT jstring JNICALL Java_com_zentrovia_bench_BenchPeer_startJavaPeer(JNIEnv *env, jclass,
                                                                          jstring path) {
    return start_listener(env, path, &g_java_listener, serve_java);
}

// Waits for the listener started last to have served its client(s); null or what failed.
JNIEXPORT jstring JNICALL Java_com_zentrovia_bench_BenchPeer_awaitClients(JNIEnv *env, jclass) {
    if (g_acceptor.joinable()) g_acceptor.join();
    return error_or_null(env, g_accept_error);
}

JNIEXPORT jstring JNICALL Java_com_zentrovia_bench_BenchPeer_openLimitChannels(JNIEnv *env,
                                                                              jclass) {
    std::string error;
    const int command = open_limit_end(&g_limit_command, &error);
    if (command == -1) return error_or_null(env, error);
    const int events = open_limit_end(&g_limit_event, &error);
    if (events == -1) {
        close(command);
        close_limit_end(&g_limit_command);
        return error_or_null(env, error);
    }
    g_peers[kLimit] = {new Responder(command), new Writer(events)};
    return nullptr;
}

JNIEXPORT void JNICALL Java_com_zentrovia_bench_BenchPeer_produce(JNIEnv *, jclass, jint channel,
                                                                 jint kind, jint size,
                                                                 jlong count) {
    g_peers[channel].writer->produce(kind, static_cast<uint32_t>(size),
                                     static_cast<uint64_t>(count));
}

JNIEXPORT jint JNICALL Java_com_zentrovia_bench_BenchPeer_enlargeSendBuffers(JNIEnv *, jclass,
                                                                             jint bytes) {
    int smallest = bytes;
    for (Peer &peer : g_peers) {
        if (peer.writer != nullptr) smallest = std::min(smallest, peer.writer->enlarge(bytes));
    }
    return smallest;
}

JNIEXPORT jboolean JNICALL Java_com_zentrovia_bench_BenchPeer_awaitProduced(JNIEnv *, jclass,
                                                                           jint channel) {
    return g_peers[channel].writer->await();
}

JNIEXPORT jlong JNICALL Java_com_zentrovia_bench_BenchPeer_commandsAnswered(JNIEnv *, jclass,
                                                                           jint channel) {
    return static_cast<jlong>(g_peers[channel].responder->answered());
}

// Closes every peer end and joins its threads (after the library and Java have closed theirs).
JNIEXPORT void JNICALL Java_com_zentrovia_bench_BenchPeer_shutdown(JNIEnv *, jclass) {
    for (Peer &peer : g_peers) {
        delete peer.responder;
        delete peer.writer;
        peer = Peer{};
    }
    close_limit_end(&g_limit_command);
    close_limit_end(&g_limit_event);
    g_daemon.close();
    g_java_listener.close();
}

// One command round trip with what selftestNative's contract requires: its debug record (the
// native's signature) through the same liblog call, then the system calls of the library's
// command: poll, write the 4-byte command word; poll, read the 4-byte response code. 0, or -1
// when it failed.
JNIEXPORT jint JNICALL Java_com_zentrovia_bench_BenchPeer_limitRoundTrip(JNIEnv *, jclass) {
    const uint32_t command = ZVTE_CMD_SELFTEST;
    uint32_t response = 0;
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s", "jint selftestNative(JNIEnv *, jobject)");
    if (!zvt_bench::poll_write_full(&g_limit_command, &command, sizeof(command)) ||
        !zvt_bench::poll_read_full(&g_limit_command, &response, sizeof(response)) ||
        response != ZVTE_RESPONSE_OK) {
        return -1;
    }
    return 0;
}

// The event loop reduced to what its algorithm requires for the two benchmarked events: at the
// start of each turn Thread.interrupted(), then a poll before every read of the event word and
// of each payload item, the event's required debug records (its name on arrival; for event 10
// also the step's "entered" and "finished" lines) through the same liblog calls as the library,
// and the callback on zvtd; a byte buffer is allocated at its exact size, copied into a new Java
// array and released. Returns 0 when interrupted or when a callback threw, -1 when a read failed
// or an event other than 6 or 10 came.
JNIEXPORT jint JNICALL Java_com_zentrovia_bench_BenchPeer_limitEventLoop(JNIEnv *env, jclass,
                                                                        jobject zvtd) {
    LimitBinding &binding = g_limit_binding;
    if (binding.thread_class == nullptr) {
        jclass thread = env->FindClass("java/lang/Thread");
        jclass zvtd_class = env->GetObjectClass(zvtd);
        if (thread == nullptr || zvtd_class == nullptr) return -1;
        binding.interrupted = env->GetStaticMethodID(thread, "interrupted", "()Z");
        binding.selftest = env->GetMethodID(zvtd_class, "nativeSelftestCallback", "(I)V");
        binding.image_subscription =
            env->GetMethodID(zvtd_class, "nativeImageSubscriptionCallback", "([BII[B)V");
        if (binding.interrupted == nullptr || binding.selftest == nullptr ||
            binding.image_subscription == nullptr) {
            return -1;
        }
        binding.thread_class = static_cast<jclass>(env->NewGlobalRef(thread));
        env->DeleteLocalRef(thread);
        env->DeleteLocalRef(zvtd_class);
    }
    for (;;) {
        const jboolean interrupted =
            env->CallStaticBooleanMethod(binding.thread_class, binding.interrupted);
        if (env->ExceptionCheck() || interrupted) return 0;
        uint32_t event = 0;
        if (!zvt_bench::poll_read_full(&g_limit_event, &event, sizeof(event))) return -1;
        if (event == ZVTE_CB_SELFTESTRESULT) {
            __android_log_write(ANDROID_LOG_DEBUG, kLogTag, "ZVTE_CB_SELFTESTRESULT");
            uint32_t qualifier = 0;
            uint32_t result = 0;
            if (!zvt_bench::poll_read_full(&g_limit_event, &qualifier, sizeof(qualifier)) ||
                !zvt_bench::poll_read_full(&g_limit_event, &result, sizeof(result))) {
                return -1;
            }
            env->CallVoidMethod(zvtd, binding.selftest,
                                static_cast<jint>(qualifier == 0 ? result : result | 16));
        } else if (event == ZVTE_CB_IMAGESUBSCRIPTIONRESULT) {
            __android_log_write(ANDROID_LOG_DEBUG, kLogTag, "ZVTE_CB_IMAGESUBSCRIPTIONRESULT");
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: entered", kImageStep);
            int32_t state = 0;
            int32_t sequence = 0;
            if (!zvt_bench::poll_read_full(&g_limit_event, &state, sizeof(state)) ||
                !zvt_bench::poll_read_full(&g_limit_event, &sequence, sizeof(sequence))) {
                return -1;
            }
            bool ok = false;
            jbyteArray images = limit_read_array(env, &ok);
            if (!ok) return -1;
            jbyteArray dead_pixels = limit_read_array(env, &ok);
            if (!ok) return -1;
            env->CallVoidMethod(zvtd, binding.image_subscription, images, state, sequence,
                                dead_pixels);
            env->DeleteLocalRef(images);
            env->DeleteLocalRef(dead_pixels);
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s: finished", kImageStep);
        } else {
            return -1;
        }
        if (env->ExceptionCheck()) return 0;
    }
}

JNIEXPORT void JNICALL Java_com_zentrovia_bench_BenchPeer_pinMeasuredThread(JNIEnv *, jclass) {
    zvt_bench::pin_reader_thread();
}

JNIEXPORT jboolean JNICALL Java_com_zentrovia_bench_BenchPeer_heapProbeInstalled(JNIEnv *,
                                                                                jclass) {
    return zvt_heap_probe_installed() != 0;
}

JNIEXPORT void JNICALL Java_com_zentrovia_bench_BenchPeer_heapProbeBegin(JNIEnv *, jclass) {
    zvt_heap_probe_begin();
}

// {peak bytes, live bytes, allocations, overflow} of the calling thread since heapProbeBegin.
JNIEXPORT jlongArray JNICALL Java_com_zentrovia_bench_BenchPeer_heapProbeEnd(JNIEnv *env,
                                                                            jclass) {
    const zvt_heap_stats stats = zvt_heap_probe_end();
    const jlong values[4] = {static_cast<jlong>(stats.peak_bytes),
                             static_cast<jlong>(stats.live_bytes),
                             static_cast<jlong>(stats.allocations), stats.overflow};
    jlongArray array = env->NewLongArray(4);
    if (array != nullptr) env->SetLongArrayRegion(array, 0, 4, values);
    return array;
}

}  // extern "C"
