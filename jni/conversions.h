// Conversions between the daemon's records and texts and Java objects, shared by the natives.
// Nothing here is exported.
#ifndef ZVT_CONVERSIONS_H
#define ZVT_CONVERSIONS_H

#include <stddef.h>
#include <stdint.h>

#include <jni.h>

namespace zvt {

// A new Java byte array holding a copy of length bytes, or null. A length that no Java array can
// have (above 2^31-1) counts as an array that cannot be created: logged, and no exception is
// pending. A failed creation is logged; a failed copy leaves its exception pending.
jbyteArray newFilledByteArray(JNIEnv *env, const uint8_t *data, uint32_t length);

// Finds className, its no-argument constructor, and creates an instance. On failure logs which
// step failed (with caller's signature text) and returns null; clazz then may hold the class.
jobject newRecordObject(JNIEnv *env, const char *caller, const char *className,
                        jclass *clazz);

// The end of every C-to-Java record conversion: the object, or null (after a log) when an
// exception is pending.
jobject finishRecordConversion(JNIEnv *env, jobject object);

// Daemon texts for NewStringUTF.

// The most bytes toModifiedUtf8 writes for length bytes of text, its NUL included: each byte may
// become a three-byte U+FFFD.
constexpr size_t modifiedUtf8Capacity(size_t length) { return 3 * length + 1; }

// Writes length bytes of daemon text to out as valid modified UTF-8 and a NUL, so that
// NewStringUTF never sees invalid input. ASCII, valid two- and three-byte sequences (the two-byte
// NUL C0 80 and encoded surrogates included) are copied unchanged; a four-byte UTF-8 sequence
// (U+10000 to U+10FFFF) becomes its surrogate pair, two three-byte sequences, as modified UTF-8
// writes that character; a NUL byte becomes C0 80; every other byte that is not part of a valid
// sequence (a stray continuation byte, a sequence cut short, an overlong form, C1, F5 to FF)
// becomes U+FFFD (EF BF BD). out must hold modifiedUtf8Capacity(length) bytes. Returns the
// number of bytes written before the NUL.
size_t toModifiedUtf8(const uint8_t *text, size_t length, char *out);

}  // namespace zvt

#endif  // ZVT_CONVERSIONS_H
