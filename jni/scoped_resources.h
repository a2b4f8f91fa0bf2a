// Scoped resources of the Java bridge: each is released on every path by its destructor (local
// references, byte array elements, string characters, buffers received from the daemon). Nothing
// here is exported.
#ifndef ZVT_SCOPED_RESOURCES_H
#define ZVT_SCOPED_RESOURCES_H

#include <stdint.h>
#include <stdlib.h>

#include <jni.h>

namespace zvt {

template <typename T>
class ScopedLocalRef {
public:
    ScopedLocalRef(JNIEnv *env, T ref) : env_(env), ref_(ref) {}
    ~ScopedLocalRef() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    ScopedLocalRef(const ScopedLocalRef &) = delete;
    ScopedLocalRef &operator=(const ScopedLocalRef &) = delete;
    T get() const { return ref_; }
    // Hands the reference to the caller (for example as a native's result).
    T release() {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    JNIEnv *env_;
    T ref_;
};

// The elements of a Java byte array, released with mode 0. A null array yields no elements and
// makes no JNI call.
class ScopedByteArrayElements {
public:
    ScopedByteArrayElements(JNIEnv *env, jbyteArray array)
        : env_(env), array_(array),
          elements_(array != nullptr ? env->GetByteArrayElements(array, nullptr) : nullptr) {}
    ~ScopedByteArrayElements() { reset(); }
    ScopedByteArrayElements(const ScopedByteArrayElements &) = delete;
    ScopedByteArrayElements &operator=(const ScopedByteArrayElements &) = delete;
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(elements_); }
    explicit operator bool() const { return elements_ != nullptr; }
    void reset() {
        if (elements_ != nullptr) env_->ReleaseByteArrayElements(array_, elements_, 0);
        elements_ = nullptr;
    }

private:
    JNIEnv *env_;
    jbyteArray array_;
    jbyte *elements_;
};

// The modified UTF-8 characters of a Java string. A null string yields no characters and makes
// no JNI call.
class ScopedUtfChars {
public:
    ScopedUtfChars(JNIEnv *env, jstring string)
        : env_(env), string_(string),
          chars_(string != nullptr ? env->GetStringUTFChars(string, nullptr) : nullptr) {}
    ~ScopedUtfChars() { reset(); }
    ScopedUtfChars(const ScopedUtfChars &) = delete;
    ScopedUtfChars &operator=(const ScopedUtfChars &) = delete;
    const char *c_str() const { return chars_; }
    explicit operator bool() const { return chars_ != nullptr; }
    void reset() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
        chars_ = nullptr;
    }

private:
    JNIEnv *env_;
    jstring string_;
    const char *chars_;
};

}  // namespace zvt

#endif  // ZVT_SCOPED_RESOURCES_H
