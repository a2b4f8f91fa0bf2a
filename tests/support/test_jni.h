// A JNI environment of our own for the Java bridge's tests without a JVM and the event loop's
// fuzz target: a function table whose entries behave as the JNI does for the calls the event loop and its binding step make (classes, method
// lookup, local and global references, calls of ZvtD's callbacks and of Thread.interrupted, byte
// arrays, exceptions), and a null entry for every other function, so that any other call ends the
// run as a finding. It enforces the rules a VM with -Xcheck:jni enforces and some it only warns
// about: no call but the exception-safe ones while an exception is pending, no use of a deleted
// or foreign reference, elements released once. It records every callback with its arguments and
// can make single calls fail the way the JNI fails (a null array with OutOfMemoryError pending, a
// callback that throws, elements that cannot be supplied).
#ifndef ZVT_TEST_JNI_H
#define ZVT_TEST_JNI_H

#include <jni.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

namespace zvt_test {

// One call of a ZvtD callback: its name and its arguments (an array as its bytes).
struct CallbackCall {
    std::string name;
    std::vector<int64_t> values;
    std::vector<std::vector<int8_t>> arrays;
    bool operator==(const CallbackCall &other) const {
        return name == other.name && values == other.values && arrays == other.arrays;
    }
};
std::string describe(const CallbackCall &call);

// Which single calls fail, counted from 1 over one run of the loop; 0 means none.
struct Faults {
    unsigned interrupted_at_turn = 0;     // Thread.interrupted() answers true at this call
    unsigned callback_throws_at = 0;      // this callback call leaves an exception pending
    unsigned new_array_fails_at = 0;      // this NewByteArray gives null, OutOfMemoryError pending
    unsigned array_copy_fails_at = 0;     // this non-empty SetByteArrayRegion raises
    // The answer of nativeImageInjectRequest: no array, or an array of inject_length bytes
    // (0xA0, 0xA1, ...), whose elements the VM cannot supply when inject_elements_fail is set.
    bool inject_null = true;
    unsigned inject_length = 0;
    bool inject_elements_fail = false;
};

class TestJni {
public:
    TestJni();
    // Frees the local references still held and the receiver's reference.
    ~TestJni();
    TestJni(const TestJni &) = delete;
    TestJni &operator=(const TestJni &) = delete;
    JNIEnv *env() { return &env_; }
    jobject zvtd() const { return zvtd_; }
    // Starts a run: faults to apply, counters and records cleared, no exception pending.
    void start(const Faults &faults, void (*before_injection_answer)());
    const std::vector<CallbackCall> &calls() const { return calls_; }
    bool exception_pending() const { return exception_; }
    size_t live_local_refs() const { return locals_.size(); }
    size_t live_global_refs() const { return globals_.size(); }
    size_t outstanding_elements() const { return elements_.size(); }
    unsigned turns() const { return interrupted_calls_; }

private:
    friend struct TestJniFunctions;
    JNINativeInterface_ table_;
    JNIEnv env_;
    jobject zvtd_;
    Faults faults_;
    void (*before_injection_answer_)() = nullptr;
    std::vector<CallbackCall> calls_;
    std::set<void *> locals_;
    std::set<void *> globals_;
    std::set<void *> elements_;
    bool exception_ = false;
    unsigned interrupted_calls_ = 0;
    unsigned callback_calls_ = 0;
    unsigned new_array_calls_ = 0;
    unsigned array_copy_calls_ = 0;
};

}  // namespace zvt_test

#endif  // ZVT_TEST_JNI_H
