// Pieces shared by the stress tests that run the event loop in-process.
#ifndef ZVT_STRESS_SUPPORT_H
#define ZVT_STRESS_SUPPORT_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <android/log.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test_jni.h"

extern "C" int init_com_zentrovia_system_ZvtD(JNIEnv *env);

namespace zvt_stress {

inline pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Sends every record to logger and binds the bridge's callbacks in jni's environment; false
// when the binding step failed.
inline bool bind_bridge(zvt_test::TestJni &jni, __android_logger_function logger) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(logger);
    jni.start(zvt_test::Faults{}, nullptr);
    return init_com_zentrovia_system_ZvtD(jni.env()) == 0;
}

// True once the thread sleeps in a system call that match accepts (within 5 s). The file names
// the system call only while the thread is blocked in it ("running" otherwise).
template <typename Match>
bool wait_until_in_call_matching(pid_t tid, Match match) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        long current = -1;
        if (in >> current && match(current)) return true;
        std::this_thread::yield();
    }
    return false;
}

inline bool wait_until_in_call(pid_t tid, long number) {
    return wait_until_in_call_matching(tid, [number](long current) { return current == number; });
}

// True once the thread sleeps in poll, where the loop and a command wait (AArch64 has no poll
// system call: its C library's poll is ppoll).
inline bool wait_until_polling(pid_t tid) {
    return wait_until_in_call_matching(tid, [](long current) {
#ifdef SYS_poll
        if (current == SYS_poll) return true;
#endif
        return current == SYS_ppoll;
    });
}

}  // namespace zvt_stress

#endif  // ZVT_STRESS_SUPPORT_H
