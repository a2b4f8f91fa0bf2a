// Compile-time check of a native table entry's JNI signature against its function type, and the
// table entry that applies it. Nothing here is exported.
#ifndef ZVT_NATIVE_SIGNATURE_H
#define ZVT_NATIVE_SIGNATURE_H

#include <stddef.h>

#include <jni.h>

namespace zvt {

template <typename T>
struct JniTypeCode;
template <> struct JniTypeCode<void> { static constexpr const char *code = "V"; };
template <> struct JniTypeCode<jboolean> { static constexpr const char *code = "Z"; };
template <> struct JniTypeCode<jint> { static constexpr const char *code = "I"; };
template <> struct JniTypeCode<jlong> { static constexpr const char *code = "J"; };
template <> struct JniTypeCode<jbyteArray> { static constexpr const char *code = "[B"; };
template <> struct JniTypeCode<jintArray> { static constexpr const char *code = "[I"; };
template <> struct JniTypeCode<jstring> { static constexpr const char *code = "Ljava/lang/String;"; };
// Any class type: "L" followed by a class name and ';'.
template <> struct JniTypeCode<jobject> { static constexpr const char *code = "L"; };

// Consumes one type code at signature[pos]; false when it does not match code.
constexpr bool consumeTypeCode(const char *signature, size_t &pos, const char *code) {
    if (code[0] == 'L' && code[1] == '\0') {
        if (signature[pos] != 'L') return false;
        while (signature[pos] != '\0' && signature[pos] != ';') ++pos;
        if (signature[pos] != ';') return false;
        ++pos;
        return true;
    }
    for (size_t i = 0; code[i] != '\0'; ++i, ++pos) {
        if (signature[pos] != code[i]) return false;
    }
    return true;
}

template <typename F>
struct NativeSignature;
template <typename R, typename Receiver, typename... Args>
struct NativeSignature<R (*)(JNIEnv *, Receiver, Args...)> {
    static constexpr bool matches(const char *signature) {
        size_t pos = 0;
        if (signature[pos++] != '(') return false;
        bool ok = true;
        ((ok = ok && consumeTypeCode(signature, pos, JniTypeCode<Args>::code)), ...);
        if (!ok || signature[pos++] != ')') return false;
        if (!consumeTypeCode(signature, pos, JniTypeCode<R>::code)) return false;
        return signature[pos] == '\0';
    }
};

template <bool kMatches>
inline void *checkedNative(void *function) {
    static_assert(kMatches, "a native table entry's signature does not match its function");
    return function;
}

}  // namespace zvt

// One JNINativeMethod entry whose signature is checked against the function at compile time.
#define ZVT_NATIVE_METHOD(function, signature)                                            \
    {                                                                                     \
        const_cast<char *>(#function), const_cast<char *>(signature),                     \
            zvt::checkedNative<zvt::NativeSignature<decltype(&function)>::matches(signature)>( \
                reinterpret_cast<void *>(&function))                                      \
    }

#endif  // ZVT_NATIVE_SIGNATURE_H
