// The navigation configuration: a Java NavigationConfig object to and from the daemon's 72-byte
// zvte_navigation_config record.

#include <stddef.h>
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

constexpr const char *kNavigationConfigClass = "com/zentrovia/service/NavigationConfig";

enum class FieldKind {
    kFlag,          // Java true is 1, false is 0; any non-zero word reads as true
    kInvertedFlag,  // Java true is 0, false is 1; any non-zero word reads as false
    kInteger,       // carried bit for bit
};

struct NavigationField {
    const char *name;
    FieldKind kind;
    size_t offset;  // of the record field, a 32-bit word
};

#define ZVT_NAV_FIELD(name, kind, member) \
    {name, FieldKind::kind, offsetof(zvte_navigation_config, member)}

// Both directions visit the Java fields in this order, which is not the record's.
constexpr NavigationField kNavigationFields[] = {
    ZVT_NAV_FIELD("mSwitchXY", kFlag, switch_xy),
    ZVT_NAV_FIELD("mFlipX", kFlag, flip_x),
    ZVT_NAV_FIELD("mFlipY", kFlag, flip_y),
    ZVT_NAV_FIELD("mEnableX", kInvertedFlag, disable_x),
    ZVT_NAV_FIELD("mEnableY", kInvertedFlag, disable_y),
    ZVT_NAV_FIELD("mSingleClickTimeMin", kInteger, single_click_time_min),
    ZVT_NAV_FIELD("mSingleClickTimeMax", kInteger, single_click_time_max),
    ZVT_NAV_FIELD("mHoldClickTimeMin", kInteger, hold_click_time_min),
    ZVT_NAV_FIELD("mDirectionThresholdX", kInteger, direction_threshold_x),
    ZVT_NAV_FIELD("mDirectionThresholdY", kInteger, direction_threshold_y),
    ZVT_NAV_FIELD("mImgMinMoveUp", kInteger, img_min_move_up),
    ZVT_NAV_FIELD("mImgMinMoveDown", kInteger, img_min_move_down),
    ZVT_NAV_FIELD("mImgMinMoveLeft", kInteger, img_min_move_left),
    ZVT_NAV_FIELD("mImgMinMoveRight", kInteger, img_min_move_right),
    ZVT_NAV_FIELD("mSubareaMinMoveUp", kInteger, subarea_min_move_up),
    ZVT_NAV_FIELD("mSubareaMinMoveDown", kInteger, subarea_min_move_down),
    ZVT_NAV_FIELD("mSubareaMinMoveLeft", kInteger, subarea_min_move_left),
    ZVT_NAV_FIELD("mSubareaMinMoveRight", kInteger, subarea_min_move_right),
};
static_assert(sizeof(kNavigationFields) / sizeof(kNavigationFields[0]) ==
                  sizeof(zvte_navigation_config) / sizeof(uint32_t),
              "one Java field per record word");

#undef ZVT_NAV_FIELD

const char *fieldType(FieldKind kind) { return kind == FieldKind::kInteger ? "I" : "Z"; }

uint32_t recordWord(const zvte_navigation_config &record, size_t offset) {
    uint32_t word;
    memcpy(&word, reinterpret_cast<const char *>(&record) + offset, sizeof(word));
    return word;
}

void setRecordWord(zvte_navigation_config *record, size_t offset, uint32_t word) {
    memcpy(reinterpret_cast<char *>(record) + offset, &word, sizeof(word));
}

// Reads the fields of a NavigationConfig into the record. A field that cannot be looked up
// ends the conversion: its exception is pending and allows no further field access.
void readNavigationConfig(JNIEnv *env, jobject config, zvte_navigation_config *record) {
    zvt::ScopedLocalRef<jclass> clazz(env, env->GetObjectClass(config));
    for (const NavigationField &field : kNavigationFields) {
        jfieldID id = env->GetFieldID(clazz.get(), field.name, fieldType(field.kind));
        if (id == nullptr) return;
        uint32_t word;
        switch (field.kind) {
            case FieldKind::kFlag:
                word = env->GetBooleanField(config, id) ? 1 : 0;
                break;
            case FieldKind::kInvertedFlag:
                word = env->GetBooleanField(config, id) ? 0 : 1;
                break;
            case FieldKind::kInteger:
            default:
                word = static_cast<uint32_t>(env->GetIntField(config, id));
                break;
        }
        setRecordWord(record, field.offset, word);
    }
}

// Sets the fields of a new NavigationConfig from the record, up to the first field that cannot
// be looked up.
void writeNavigationConfig(JNIEnv *env, jclass clazz, jobject config,
                           const zvte_navigation_config &record) {
    for (const NavigationField &field : kNavigationFields) {
        jfieldID id = env->GetFieldID(clazz, field.name, fieldType(field.kind));
        if (id == nullptr) return;
        const uint32_t word = recordWord(record, field.offset);
        switch (field.kind) {
            case FieldKind::kFlag:
                // True for any non-zero word, whatever its low byte.
                env->SetBooleanField(config, id, word != 0 ? JNI_TRUE : JNI_FALSE);
                break;
            case FieldKind::kInvertedFlag:
                env->SetBooleanField(config, id, word == 0 ? JNI_TRUE : JNI_FALSE);
                break;
            case FieldKind::kInteger:
            default:
                env->SetIntField(config, id, static_cast<jint>(word));
                break;
        }
    }
}

}  // namespace

namespace zvt {

jint configNavigationNative(JNIEnv *env, jobject, jobject config) {
    ALOGD("%s", "jint configNavigationNative(JNIEnv *, jobject, jobject)");
    // Words that no Java field sets (all of them for a null object) are sent as 0.
    zvte_navigation_config record;
    memset(&record, 0, sizeof(record));
    if (config != nullptr) readNavigationConfig(env, config, &record);
    return zvte_send_config_navigation(ConnectionUse().get(), &record);
}

jobject getNavigationConfigNative(JNIEnv *env, jobject) {
    static const char kSignature[] = "jobject getNavigationConfigNative(JNIEnv *, jobject)";
    ALOGD("%s", kSignature);
    zvte_navigation_config record;
    const int status = zvte_get_navigation_config(ConnectionUse().get(), &record);
    if (status != 0) {
        ALOGE("%s Failed to get navigation config from HAL, status: %d", kSignature, status);
        return nullptr;
    }
    jclass clazz_ref = nullptr;
    jobject config = newRecordObject(env, kSignature, kNavigationConfigClass, &clazz_ref);
    ScopedLocalRef<jclass> clazz(env, clazz_ref);
    if (config == nullptr) return nullptr;
    writeNavigationConfig(env, clazz.get(), config, record);
    return finishRecordConversion(env, config);
}

}  // namespace zvt
