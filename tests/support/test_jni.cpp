#include "test_jni.h"

#include <stdarg.h>
#include <string.h>

#include <memory>

#include <stdio.h>
#include <stdlib.h>

namespace zvt_test {
namespace {

// A misuse of the environment ends the program: it is a fault of the code under test.
[[noreturn]] void broken(const char *file, int line, const std::string &what) {
    fprintf(stderr, "%s:%d: JNI misuse: %s\n", file, line, what.c_str());
    abort();
}
#define JNI_CHECK(cond, what)                                  \
    do {                                                       \
        if (!(cond)) broken(__FILE__, __LINE__, what);         \
    } while (0)

struct Object {
    enum Kind { kClass, kInstance, kByteArray } kind;
    std::string class_name;
    std::vector<int8_t> bytes;
};

// A reference is a handle of its own that names an object, so that each local reference can be
// told apart, deleted once and checked for use after deletion.
struct Ref {
    Object *object;
};

struct Method {
    const char *class_name;
    const char *name;
    const char *signature;
    bool is_static;
};

constexpr const char kZvtD[] = "com/zentrovia/system/ZvtD";
constexpr const char kThread[] = "java/lang/Thread";

// The methods the VM would find: ZvtD's callbacks and Thread.interrupted.
const Method kMethods[] = {
    {kThread, "interrupted", "()Z", true},
    {kZvtD, "nativeCallback", "(III)V", false},
    {kZvtD, "nativeAuthCallback", "(IJJ[B)V", false},
    {kZvtD, "nativeAuthInfoCallback", "(I)V", false},
    {kZvtD, "nativeIsUserIDValidCallback", "(Z)V", false},
    {kZvtD, "nativeSelftestCallback", "(I)V", false},
    {kZvtD, "nativeCheckerboardtestCallback", "(I)V", false},
    {kZvtD, "nativeImagequalitytestCallback", "(I)V", false},
    {kZvtD, "nativeImagecapacitancetestCallback", "(I)V", false},
    {kZvtD, "nativeImageresetpixeltestCallback", "(I)V", false},
    {kZvtD, "nativeAfdcalibrationtestCallback", "(I)V", false},
    {kZvtD, "nativeAfdcalibrationrubberstamptestCallback", "(I)V", false},
    {kZvtD, "nativeAfdrubberstamptestCallback", "(I)V", false},
    {kZvtD, "nativeImageSubscriptionCallback", "([BII[B)V", false},
    {kZvtD, "nativeGetSensorDimensionsCallback", "(II)V", false},
    {kZvtD, "nativeImageInjectRequest", "(III)[B", false},
};

// Objects live for the whole process (the classes, the ZvtD instance) or for one run (arrays).
std::vector<std::unique_ptr<Object>> g_permanent;
std::vector<std::unique_ptr<Object>> g_run_objects;

// The one environment of the process (the loop runs on one thread).
TestJni *g_instance = nullptr;

TestJni *self(JNIEnv *env) {
    JNI_CHECK(env == g_instance->env(), "a JNIEnv that is not the loop's");
    return g_instance;
}

}  // namespace

// The table's entries; a friend of TestJni.
struct TestJniFunctions {
    // Only the exception-safe functions may be called while an exception is pending.
    static void no_exception(JNIEnv *env, const char *function) {
        JNI_CHECK(!self(env)->exception_,
                   std::string("JNI call made with an exception pending: ") + function);
    }

    static Object *object_of(JNIEnv *env, jobject ref, const char *function) {
        TestJni *jni = self(env);
        JNI_CHECK(ref != nullptr, std::string("null reference given to ") + function);
        JNI_CHECK(jni->locals_.count(ref) != 0 || jni->globals_.count(ref) != 0,
                   std::string("deleted or unknown reference given to ") + function);
        return reinterpret_cast<Ref *>(ref)->object;
    }

    static jobject new_local(JNIEnv *env, Object *object) {
        auto *ref = new Ref{object};
        self(env)->locals_.insert(ref);
        return reinterpret_cast<jobject>(ref);
    }

    static Object *array_of(JNIEnv *env, jarray array, const char *function) {
        Object *object = object_of(env, array, function);
        JNI_CHECK(object->kind == Object::kByteArray, std::string("not a byte array: ") + function);
        return object;
    }

    static const Method &method_of(jmethodID id) {
        for (const Method &method : kMethods) {
            if (reinterpret_cast<jmethodID>(const_cast<Method *>(&method)) == id) return method;
        }
        broken(__FILE__, __LINE__, "unknown method ID");
    }

    static jclass FindClass(JNIEnv *env, const char *name) {
        no_exception(env, "FindClass");
        for (const auto &object : g_permanent) {
            if (object->kind == Object::kClass && object->class_name == name)
                return static_cast<jclass>(new_local(env, object.get()));
        }
        self(env)->exception_ = true;  // NoClassDefFoundError
        return nullptr;
    }

    static jobject NewGlobalRef(JNIEnv *env, jobject ref) {
        no_exception(env, "NewGlobalRef");
        if (ref == nullptr) return nullptr;
        auto *global = new Ref{object_of(env, ref, "NewGlobalRef")};
        self(env)->globals_.insert(global);
        return reinterpret_cast<jobject>(global);
    }

    static void DeleteLocalRef(JNIEnv *env, jobject ref) {
        if (ref == nullptr) return;
        JNI_CHECK(self(env)->locals_.erase(ref) == 1, "DeleteLocalRef of a reference that is "
                                                       "not a live local reference");
        delete reinterpret_cast<Ref *>(ref);
    }

    static jmethodID lookup(JNIEnv *env, jclass clazz, const char *name, const char *signature,
                            bool is_static, const char *function) {
        no_exception(env, function);
        const Object *object = object_of(env, clazz, function);
        JNI_CHECK(object->kind == Object::kClass, std::string("not a class: ") + function);
        for (const Method &method : kMethods) {
            if (object->class_name == method.class_name && strcmp(method.name, name) == 0 &&
                strcmp(method.signature, signature) == 0 && method.is_static == is_static)
                return reinterpret_cast<jmethodID>(const_cast<Method *>(&method));
        }
        self(env)->exception_ = true;  // NoSuchMethodError
        return nullptr;
    }

    static jmethodID GetMethodID(JNIEnv *env, jclass clazz, const char *name, const char *sig) {
        return lookup(env, clazz, name, sig, false, "GetMethodID");
    }

    static jmethodID GetStaticMethodID(JNIEnv *env, jclass clazz, const char *name,
                                       const char *sig) {
        return lookup(env, clazz, name, sig, true, "GetStaticMethodID");
    }

    static jboolean ExceptionCheck(JNIEnv *env) { return self(env)->exception_ ? JNI_TRUE : JNI_FALSE; }

    static jboolean CallStaticBooleanMethodV(JNIEnv *env, jclass clazz, jmethodID id, va_list) {
        no_exception(env, "CallStaticBooleanMethod");
        const Method &method = method_of(id);
        JNI_CHECK(method.is_static && strcmp(method.name, "interrupted") == 0,
                   "CallStaticBooleanMethod of another method");
        JNI_CHECK(object_of(env, clazz, "CallStaticBooleanMethod")->class_name == kThread,
                   "interrupted called on another class");
        TestJni *jni = self(env);
        return ++jni->interrupted_calls_ == jni->faults_.interrupted_at_turn ? JNI_TRUE
                                                                              : JNI_FALSE;
    }

    // Records a callback call, taking its arguments from args by its signature.
    static const Method &record(JNIEnv *env, jobject receiver, jmethodID id, va_list args,
                                const char *function) {
        no_exception(env, function);
        const Method &method = method_of(id);
        JNI_CHECK(!method.is_static && method.class_name == kZvtD,
                   std::string(function) + " of a method that is no ZvtD callback");
        const Object *target = object_of(env, receiver, function);
        JNI_CHECK(target->kind == Object::kInstance, "callback on an object that is no ZvtD");
        CallbackCall call;
        call.name = method.name;
        for (const char *p = method.signature + 1; *p != ')'; ++p) {
            switch (*p) {
                case 'I': call.values.push_back(va_arg(args, jint)); break;
                case 'Z': call.values.push_back(static_cast<jboolean>(va_arg(args, int))); break;
                case 'J': call.values.push_back(va_arg(args, jlong)); break;
                case '[': {
                    ++p;  // 'B'
                    jobject array = va_arg(args, jobject);
                    call.arrays.push_back(array_of(env, static_cast<jarray>(array), function)->bytes);
                    break;
                }
                default: broken(__FILE__, __LINE__, "unexpected signature");
            }
        }
        TestJni *jni = self(env);
        jni->calls_.push_back(call);
        if (++jni->callback_calls_ == jni->faults_.callback_throws_at) jni->exception_ = true;
        return method;
    }

    static void CallVoidMethodV(JNIEnv *env, jobject receiver, jmethodID id, va_list args) {
        const Method &method = record(env, receiver, id, args, "CallVoidMethod");
        JNI_CHECK(method.signature[strlen(method.signature) - 1] == 'V',
                   "CallVoidMethod of a method that returns a value");
    }

    static jobject CallObjectMethodV(JNIEnv *env, jobject receiver, jmethodID id, va_list args) {
        const Method &method = record(env, receiver, id, args, "CallObjectMethod");
        JNI_CHECK(strcmp(method.name, "nativeImageInjectRequest") == 0,
                   "CallObjectMethod of a method that returns no array");
        TestJni *jni = self(env);
        if (jni->before_injection_answer_ != nullptr) jni->before_injection_answer_();
        if (jni->exception_ || jni->faults_.inject_null) return nullptr;
        auto image = std::make_unique<Object>(Object{Object::kByteArray, "[B", {}});
        for (unsigned i = 0; i < jni->faults_.inject_length; ++i)
            image->bytes.push_back(static_cast<int8_t>(0xA0 + i));
        g_run_objects.push_back(std::move(image));
        return new_local(env, g_run_objects.back().get());
    }

    static jbyteArray NewByteArray(JNIEnv *env, jsize length) {
        no_exception(env, "NewByteArray");
        JNI_CHECK(length >= 0, "NewByteArray with a negative length");
        TestJni *jni = self(env);
        if (++jni->new_array_calls_ == jni->faults_.new_array_fails_at) {
            jni->exception_ = true;  // OutOfMemoryError
            return nullptr;
        }
        g_run_objects.push_back(std::make_unique<Object>(
            Object{Object::kByteArray, "[B", std::vector<int8_t>(static_cast<size_t>(length))}));
        return static_cast<jbyteArray>(new_local(env, g_run_objects.back().get()));
    }

    static void SetByteArrayRegion(JNIEnv *env, jbyteArray array, jsize start, jsize length,
                                   const jbyte *bytes) {
        no_exception(env, "SetByteArrayRegion");
        Object *object = array_of(env, array, "SetByteArrayRegion");
        TestJni *jni = self(env);
        if (start < 0 || length < 0 ||
            static_cast<size_t>(start) + static_cast<size_t>(length) > object->bytes.size()) {
            jni->exception_ = true;  // ArrayIndexOutOfBoundsException
            return;
        }
        if (length == 0) return;
        if (++jni->array_copy_calls_ == jni->faults_.array_copy_fails_at) {
            jni->exception_ = true;
            return;
        }
        memcpy(object->bytes.data() + start, bytes, static_cast<size_t>(length));
    }

    static jsize GetArrayLength(JNIEnv *env, jarray array) {
        no_exception(env, "GetArrayLength");
        return static_cast<jsize>(array_of(env, array, "GetArrayLength")->bytes.size());
    }

    static jbyte *GetByteArrayElements(JNIEnv *env, jbyteArray array, jboolean *is_copy) {
        no_exception(env, "GetByteArrayElements");
        Object *object = array_of(env, array, "GetByteArrayElements");
        TestJni *jni = self(env);
        if (jni->faults_.inject_elements_fail) {
            jni->exception_ = true;  // OutOfMemoryError
            return nullptr;
        }
        // A copy of its own, so that a read past it or a missing release shows.
        auto *elements = static_cast<jbyte *>(malloc(object->bytes.size() + 1));
        if (!object->bytes.empty()) memcpy(elements, object->bytes.data(), object->bytes.size());
        jni->elements_.insert(elements);
        if (is_copy != nullptr) *is_copy = JNI_TRUE;
        return elements;
    }

    static void ReleaseByteArrayElements(JNIEnv *env, jbyteArray array, jbyte *elements,
                                         jint mode) {
        Object *object = array_of(env, array, "ReleaseByteArrayElements");
        JNI_CHECK(self(env)->elements_.erase(elements) == 1,
                   "ReleaseByteArrayElements of elements not held");
        if ((mode == 0 || mode == JNI_COMMIT) && !object->bytes.empty())
            memcpy(object->bytes.data(), elements, object->bytes.size());
        if (mode == 0 || mode == JNI_ABORT) free(elements);
    }
};

std::string describe(const CallbackCall &call) {
    std::string out = call.name + "(";
    for (int64_t v : call.values) out += std::to_string(v) + ",";
    for (const auto &array : call.arrays) out += "[" + std::to_string(array.size()) + " bytes],";
    return out + ")";
}

TestJni::TestJni() {
    g_instance = this;
    // Every entry that the loop must not use stays null: calling one ends the run.
    memset(&table_, 0, sizeof(table_));
    table_.FindClass = TestJniFunctions::FindClass;
    table_.NewGlobalRef = TestJniFunctions::NewGlobalRef;
    table_.DeleteLocalRef = TestJniFunctions::DeleteLocalRef;
    table_.GetMethodID = TestJniFunctions::GetMethodID;
    table_.GetStaticMethodID = TestJniFunctions::GetStaticMethodID;
    table_.ExceptionCheck = TestJniFunctions::ExceptionCheck;
    table_.CallStaticBooleanMethodV = TestJniFunctions::CallStaticBooleanMethodV;
    table_.CallVoidMethodV = TestJniFunctions::CallVoidMethodV;
    table_.CallObjectMethodV = TestJniFunctions::CallObjectMethodV;
    table_.NewByteArray = TestJniFunctions::NewByteArray;
    table_.SetByteArrayRegion = TestJniFunctions::SetByteArrayRegion;
    table_.GetArrayLength = TestJniFunctions::GetArrayLength;
    table_.GetByteArrayElements = TestJniFunctions::GetByteArrayElements;
    table_.ReleaseByteArrayElements = TestJniFunctions::ReleaseByteArrayElements;
    env_.functions = &table_;

    g_permanent.push_back(std::make_unique<Object>(Object{Object::kClass, kZvtD, {}}));
    g_permanent.push_back(std::make_unique<Object>(Object{Object::kClass, kThread, {}}));
    g_permanent.push_back(std::make_unique<Object>(Object{Object::kInstance, kZvtD, {}}));
    auto *zvtd = new Ref{g_permanent.back().get()};
    globals_.insert(zvtd);
    zvtd_ = reinterpret_cast<jobject>(zvtd);
}

TestJni::~TestJni() {
    for (void *ref : locals_) delete static_cast<Ref *>(ref);
    // The receiver's reference is this environment's own; the global references the library
    // made stay with the library's binding for the life of the process.
    delete reinterpret_cast<Ref *>(zvtd_);
}

void TestJni::start(const Faults &faults, void (*before_injection_answer)()) {
    faults_ = faults;
    before_injection_answer_ = before_injection_answer;
    calls_.clear();
    for (void *ref : locals_) delete static_cast<Ref *>(ref);
    locals_.clear();
    for (void *elements : elements_) free(elements);
    elements_.clear();
    g_run_objects.clear();
    exception_ = false;
    interrupted_calls_ = callback_calls_ = new_array_calls_ = array_copy_calls_ = 0;
}

}  // namespace zvt_test
