// The sensor information: the daemon's 56-byte zvte_sensor_info record as a new Java SensorInfo
// object.

#include <string.h>

#include <android/log.h>

#include "connection_slot.h"
#include "conversions.h"
#include "natives.h"
#include "scoped_resources.h"

#define LOG_TAG "zentrovia_service"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

constexpr const char *kSensorInfoClass = "com/zentrovia/service/SensorInfo";
constexpr size_t kVendorDataCapacity = sizeof(zvte_sensor_info::vendor_data);

// Field setters: each looks its field up right before setting it, and returns false when the
// lookup or the value failed; an exception is then pending and the conversion stops there.

bool setIntField(JNIEnv *env, jclass clazz, jobject info, const char *name, jint value) {
    jfieldID id = env->GetFieldID(clazz, name, "I");
    if (id == nullptr) return false;
    env->SetIntField(info, id, value);
    return true;
}

// A text of the record: the bytes up to its NUL, or all width bytes when the field holds none,
// made valid modified UTF-8 (bytes of no valid sequence become U+FFFD).
template <size_t kWidth>
bool setTextField(JNIEnv *env, jclass clazz, jobject info, const char *name,
                  const char (&field)[kWidth]) {
    jfieldID id = env->GetFieldID(clazz, name, "Ljava/lang/String;");
    if (id == nullptr) return false;
    char text[zvt::modifiedUtf8Capacity(kWidth)];
    zvt::toModifiedUtf8(reinterpret_cast<const uint8_t *>(field), strnlen(field, kWidth), text);
    zvt::ScopedLocalRef<jstring> value(env, env->NewStringUTF(text));
    if (!value) return false;
    env->SetObjectField(info, id, value.get());
    return true;
}

// The valid vendor bytes; a size above the field's 20 bytes yields all 20 and nothing beyond.
bool setVendorData(JNIEnv *env, jclass clazz, jobject info, const zvte_sensor_info &record) {
    jfieldID id = env->GetFieldID(clazz, "mVendorData", "[B");
    if (id == nullptr) return false;
    size_t size = record.vendor_data_size;
    if (size > kVendorDataCapacity) size = kVendorDataCapacity;
    zvt::ScopedLocalRef<jbyteArray> value(
        env, zvt::newFilledByteArray(env, record.vendor_data, static_cast<uint32_t>(size)));
    if (!value) return false;
    env->SetObjectField(info, id, value.get());
    return true;
}

// Fills the fields in their fixed order (the vendor data before the companion chip's fields).
void writeSensorInfo(JNIEnv *env, jclass clazz, jobject info, const zvte_sensor_info &record) {
    setIntField(env, clazz, info, "mHardwareId", record.hardware_id) &&
        setTextField(env, clazz, info, "mLotId", record.lot_id) &&
        setIntField(env, clazz, info, "mWaferId", record.wafer_id) &&
        setIntField(env, clazz, info, "mWaferPositionX", record.wafer_position_x) &&
        setIntField(env, clazz, info, "mWaferPositionY", record.wafer_position_y) &&
        setTextField(env, clazz, info, "mProductionTimestamp", record.production_timestamp) &&
        setVendorData(env, clazz, info, record) &&
        setIntField(env, clazz, info, "mCompanionChipHardwareId",
                    record.companion_chip_hardware_id) &&
        setTextField(env, clazz, info, "mCompanionChipLotId", record.companion_chip_lot_id);
}

}  // namespace

namespace zvt {

jobject getSensorInfoNative(JNIEnv *env, jobject) {
    static const char kSignature[] = "jobject getSensorInfoNative(JNIEnv *, jobject)";
    ALOGD("%s", kSignature);
    zvte_sensor_info record;
    const int status = zvte_get_sensor_info(ConnectionUse().get(), &record);
    if (status != 0) {
        ALOGE("%s Failed to get sensor info from HAL, status: %d", kSignature, status);
        return nullptr;
    }
    jclass clazz_ref = nullptr;
    jobject info = newRecordObject(env, kSignature, kSensorInfoClass, &clazz_ref);
    ScopedLocalRef<jclass> clazz(env, clazz_ref);
    if (info == nullptr) return nullptr;
    writeSensorInfo(env, clazz.get(), info, record);
    return finishRecordConversion(env, info);
}

}  // namespace zvt
