/*
 * Turns protocol records and decoded items into lists of named fields, and renders such lists as
 * text or JSON. add_item_fields is the entry for a decoded item: it picks a form by the item's
 * kind and Show, and passes the two known records on to navigation_fields or sensor_info_fields.
 * Values become text at that stage, and the Kind stored beside them later tells field_text and
 * field_json whether to quote, bracket or copy them.
 */
#include "records.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "text.h"

namespace zvt_tools {
namespace {

// One table of names and offsets serves both reading and setting, so a name that is printed is
// also one that can be set.
struct NavigationField {
    const char *name;
    size_t offset;
};

#define ZVT_NAVIGATION_FIELD(field) {#field, offsetof(zvte_navigation_config, field)}
// The row order is the order in which the fields are printed. The names come from the struct's
// members, so renaming a member changes both the output and the names accepted as input.
const NavigationField kNavigationFields[] = {
    ZVT_NAVIGATION_FIELD(switch_xy),
    ZVT_NAVIGATION_FIELD(flip_x),
    ZVT_NAVIGATION_FIELD(flip_y),
    ZVT_NAVIGATION_FIELD(direction_threshold_x),
    ZVT_NAVIGATION_FIELD(direction_threshold_y),
    ZVT_NAVIGATION_FIELD(single_click_time_min),
    ZVT_NAVIGATION_FIELD(single_click_time_max),
    ZVT_NAVIGATION_FIELD(hold_click_time_min),
    ZVT_NAVIGATION_FIELD(img_min_move_up),
    ZVT_NAVIGATION_FIELD(img_min_move_down),
    ZVT_NAVIGATION_FIELD(img_min_move_left),
    ZVT_NAVIGATION_FIELD(img_min_move_right),
    ZVT_NAVIGATION_FIELD(subarea_min_move_up),
    ZVT_NAVIGATION_FIELD(subarea_min_move_down),
    ZVT_NAVIGATION_FIELD(subarea_min_move_left),
    ZVT_NAVIGATION_FIELD(subarea_min_move_right),
    ZVT_NAVIGATION_FIELD(disable_x),
    ZVT_NAVIGATION_FIELD(disable_y),
};
#undef ZVT_NAVIGATION_FIELD
// Eighteen rows of 4 bytes make 72, which must be the size of the whole record. A member added
// without a row, a member of another width or padding between members stops the build.
static_assert(sizeof(kNavigationFields) / sizeof(kNavigationFields[0]) * 4 ==
                  sizeof(zvte_navigation_config),
              "every navigation field is listed");

// A text field up to its NUL, never past the field.
std::string text_field(const char *field, size_t width) {
    // A text that fills its field has no NUL, so the length is bounded by the width instead of
    // relying on a terminator.
    return std::string(field, strnlen(field, width));
}

}  // namespace

std::vector<Field> navigation_fields(const zvte_navigation_config &config) {
    std::vector<Field> fields;
    const auto *record = reinterpret_cast<const uint8_t *>(&config);
    for (const NavigationField &field : kNavigationFields) {
        int32_t value;
        // Each field is copied out as 4 bytes, which needs neither alignment nor a pointer of the
        // member's type.
        memcpy(&value, record + field.offset, sizeof(value));
        fields.push_back({field.name, std::to_string(value), Field::Kind::kNumber});
    }
    return fields;
}

// Only the 4 bytes of the named field change; with an unknown name the record stays as it was.
bool set_navigation_field(zvte_navigation_config *config, const std::string &name, int32_t value) {
    for (const NavigationField &field : kNavigationFields) {
        if (name == field.name) {
            memcpy(reinterpret_cast<uint8_t *>(config) + field.offset, &value, sizeof(value));
            return true;
        }
    }
    return false;
}

std::vector<Field> sensor_info_fields(const zvte_sensor_info &info) {
    // The size is a value inside the record and may exceed the array, so the bytes turned into hex
    // are capped at the array's length. The vendor_data_size field below still shows the number as
    // it came.
    const size_t vendor_size =
        info.vendor_data_size <= sizeof(info.vendor_data) ? info.vendor_data_size
                                                          : sizeof(info.vendor_data);
    using Kind = Field::Kind;
    return {
        {"hardware_id", std::to_string(info.hardware_id), Kind::kNumber},
        {"lot_id", text_field(info.lot_id, sizeof(info.lot_id)), Kind::kText},
        {"wafer_id", std::to_string(info.wafer_id), Kind::kNumber},
        {"wafer_position_x", std::to_string(info.wafer_position_x), Kind::kNumber},
        {"wafer_position_y", std::to_string(info.wafer_position_y), Kind::kNumber},
        {"production_timestamp",
         text_field(info.production_timestamp, sizeof(info.production_timestamp)), Kind::kText},
        {"companion_chip_hardware_id", std::to_string(info.companion_chip_hardware_id),
         Kind::kNumber},
        {"companion_chip_lot_id",
         text_field(info.companion_chip_lot_id, sizeof(info.companion_chip_lot_id)), Kind::kText},
        {"vendor_data", to_hex(info.vendor_data, vendor_size), Kind::kHex},
        {"vendor_data_size", std::to_string(info.vendor_data_size), Kind::kNumber},
    };
}

std::string field_name(const ItemInfo &item) {
    // An explicit field name wins and is used unchanged: "dead pixels" appears as
    // "dead_pixel_byte_list", not "dead_pixels".
    if (item.field != nullptr) return item.field;
    std::string name = item.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// Appends to the list without clearing it, so a caller can gather several items in one list. A
// known record adds many fields; anything else adds exactly one.
void add_item_fields(const DecodedItem &item, std::vector<Field> *fields) {
    using Kind = Field::Kind;
    const ItemInfo &info = *item.info;
    const std::string name = field_name(info);
    switch (info.kind) {
        case ItemKind::kRecord: {
            std::vector<Field> record;
            // The record type is recognised by size alone, and both the bytes held and the
            // declared size must agree. This works as long as the two structs differ in size; were
            // they equal, the navigation form would win. A record that fits neither is shown in
            // hex under the item's own name.
            if (item.bytes.size() == sizeof(zvte_navigation_config) &&
                info.size == sizeof(zvte_navigation_config)) {
                zvte_navigation_config config;
                // Copying into a local struct gives correctly aligned members, which the byte
                // buffer does not promise.
                memcpy(&config, item.bytes.data(), sizeof(config));
                record = navigation_fields(config);
            } else if (item.bytes.size() == sizeof(zvte_sensor_info) &&
                       info.size == sizeof(zvte_sensor_info)) {
                zvte_sensor_info sensor;
                memcpy(&sensor, item.bytes.data(), sizeof(sensor));
                record = sensor_info_fields(sensor);
            } else {
                record = {{name, to_hex(item.bytes), Kind::kHex}};
            }
            fields->insert(fields->end(), record.begin(), record.end());
            return;
        }
        case ItemKind::kBlock:
            if (info.show == Show::kByteCount) {
                // The number comes from item.value, not from the length of the bytes held.
                fields->push_back({name, std::to_string(item.value), Kind::kNumber});
            } else {
                fields->push_back({name, to_hex(item.bytes), Kind::kHex});
            }
            return;
        case ItemKind::kWordList: {
            std::string numbers;
            for (uint32_t word : item.words) {
                // The words 7 and 9 give "7,9". An empty list leaves an empty string, which is
                // shown as "(none)" in text and as [] in JSON.
                numbers += (numbers.empty() ? "" : ",") + std::to_string(word);
            }
            fields->push_back({name, numbers, Kind::kNumbers});
            return;
        }
        case ItemKind::kByte:
        case ItemKind::kWord:
        case ItemKind::kLong: break;
    }
    const uint32_t width = fixed_width(info);
    switch (info.show) {
        // Always 16 digits, whatever the item's width. Being kHex, it becomes a JSON string rather
        // than a number.
        case Show::kHex: fields->push_back({name, hex_word(item.value, 16), Kind::kHex}); return;
        case Show::kSigned: {
            // Moves the item's sign bit to the top of the 64 bits, and the signed shift back
            // copies it downwards. For a word the width is 4 and the shift 32, so 0xFFFFFFFF
            // becomes -1; for a long the shift is 0. A width of 0 would shift by 64, which is
            // undefined, but blocks and lists have returned by now.
            const unsigned shift = 64 - 8 * width;
            const int64_t value = static_cast<int64_t>(item.value << shift) >> shift;
            fields->push_back({name, std::to_string(value), Kind::kNumber});
            return;
        }
        case Show::kUnsigned:
        case Show::kByteCount: break;
    }
    fields->push_back({name, std::to_string(item.value), Kind::kNumber});
}

std::string field_text(const Field &field) {
    // Texts are handled first, so an empty text goes through quoted_text instead of becoming
    // "(none)".
    if (field.kind == Field::Kind::kText) return quoted_text(field.value);
    return field.value.empty() ? "(none)" : field.value;
}

std::string field_json(const Field &field) {
    switch (field.kind) {
        // Copied without quotes or escaping, so whoever builds a kNumber field must supply a
        // complete decimal number.
        case Field::Kind::kNumber: return field.value;
        case Field::Kind::kNumbers: return "[" + field.value + "]";
        case Field::Kind::kText:
        case Field::Kind::kHex: break;
    }
    return json_string(field.value);
}

std::string fields_json(const std::vector<Field> &fields) {
    std::string out = "{";
    for (const Field &field : fields) {
        // The string starts with the brace, so a length above 1 means a member is already there
        // and a comma is due. An empty list gives {}.
        if (out.size() > 1) out += ",";
        out += json_string(field.name) + ":" + field_json(field);
    }
    return out + "}";
}

std::string join_fields(const std::vector<Field> &fields) {
    std::string out;
    for (const Field &field : fields) {
        if (!out.empty()) out += ", ";
        out += field.name + " ";
        out += field_text(field);
    }
    return out;
}

}  // namespace zvt_tools
