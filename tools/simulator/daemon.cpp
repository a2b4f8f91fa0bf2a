// What the simulated daemon holds and answers with, its log, and the answers a client can check.
#include <string.h>

#include "clock.h"
#include "runtime.h"
#include "simulator.h"

namespace zvt_simulator {

using zvt_tools::Item;
using zvt_tools::Kind;
using zvt_tools::Show;

namespace {

// Legacy database format that the pre-upgrade value reports in its high 32 bits.
constexpr uint64_t kLegacyFormat = 2;

zvte_sensor_info sensor_record() {
    zvte_sensor_info info;
    memset(&info, 0, sizeof(info));
    info.hardware_id = 0x0A57;
    memcpy(info.lot_id, "ZS4821", 7);
    info.wafer_id = 17;
    info.wafer_position_x = 12;
    info.wafer_position_y = 30;
    memcpy(info.production_timestamp, "20240611093", 12);
    info.companion_chip_hardware_id = 0x0102;
    memcpy(info.companion_chip_lot_id, "CC7316A", 8);
    static const uint8_t kVendorData[] = {0x5A, 0x56, 0x01, 0x03, 0x00, 0x2A};
    memcpy(info.vendor_data, kVendorData, sizeof(kVendorData));
    info.vendor_data_size = sizeof(kVendorData);
    return info;
}

// The daemon's navigation configuration until a client sets another.
const uint32_t kNavigation[] = {0, 0, 1, 20, 24, 30, 300, 600, 8, 8, 6, 6, 3, 3, 2, 2, 0, 0};
static_assert(sizeof(kNavigation) == sizeof(zvte_navigation_config), "every navigation field");

template <typename T>
Bytes bytes_of(const T &value) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&value);
    return Bytes(raw, raw + sizeof(value));
}

// The reply item a key names, wherever it stands in the description.
const Item &reply_item(const char *key) {
    for (const Command *command : zvt_tools::commands()) {
        for (const Item &item : command->reply) {
            if (strcmp(item.field, key) == 0) return item;
        }
    }
    return zvt_protocol::kResponseCode;
}

// n bytes counting up from the low byte of start.
Bytes filled(uint32_t start, uint32_t n) {
    Bytes bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

uint64_t splitmix64(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One value as the log shows it: a number as its item shows, a block as printable text (or its
// length), a text without its NUL, a record by its fields, counted words as a list.
std::string shown_value(const Value &value) {
    const Item &item = *value.item;
    std::vector<zvt_tools::Field> fields;
    switch (item.kind) {
        case Kind::kRecord:
            zvt_tools::add_fields(value, &fields);
            return zvt_tools::join_fields(fields);
        case Kind::kCounted: {
            zvt_tools::add_fields(value, &fields);
            std::string list = fields[0].value;
            for (size_t at = 0; (at = list.find(',', at)) != std::string::npos; at += 2)
                list.replace(at, 1, ", ");
            return std::string(item.name) + " " + list;
        }
        case Kind::kText: {
            Bytes text = value.bytes;
            const bool terminated = !text.empty() && text.back() == 0;
            if (terminated) text.pop_back();
            return std::string(item.name) + " \"" + zvt_tools::printable_bytes(text) + "\"" +
                   (terminated ? "" : " (no terminating NUL)");
        }
        case Kind::kBlock:
        case Kind::kAnswer:
            if (item.show == Show::kByteCount)
                return std::string(item.name) + " " + std::to_string(value.number) + " bytes";
            return std::string(item.name) + " \"" + zvt_tools::printable_bytes(value.bytes) + "\"";
        default:
            zvt_tools::add_fields(value, &fields);
            return std::string(item.name) + " " + fields[0].value;
    }
}

}  // namespace

void log_line(const std::string &text) {
    zvt_tools::print("zvt_simulator: " + zvt_tools::format_time(0, zvt_tools::TimeStyle::kUtcNow) +
                     " " + text + "\n");
}

std::string shown(const std::vector<Value> &values) {
    std::string out;
    for (const Value &value : values) out += (out.empty() ? "" : ", ") + shown_value(value);
    return out;
}

Daemon::Daemon(const Options &options_given)
    : options(options_given),
      width(options_given.width),
      height(options_given.height),
      dead_pixels(choose_dead_pixels(options_given.width, options_given.height)) {
    held_["sensor"] = zvt_tools::bytes_value(reply_item("sensor"), bytes_of(sensor_record()));
    held_["navigation"] = zvt_tools::bytes_value(reply_item("navigation"), bytes_of(kNavigation));
    const uint64_t ids = options.finger_ids.size();
    held_["value"] = zvt_tools::number_value(reply_item("value"), kLegacyFormat << 32 | ids);
    held_["count"] = zvt_tools::number_value(reply_item("count"), ids);
    Bytes words;
    for (uint32_t id : options.finger_ids) zvt_tools::append_number(&words, id, 4);
    held_["finger_ids"] = zvt_tools::bytes_value(reply_item("finger_ids"), words);
}

std::vector<Value> Daemon::reply(const Command &command) const {
    std::vector<Value> reply;
    for (const Item &item : command.reply) {
        const auto found = held_.find(item.field);
        reply.push_back(found != held_.end() ? found->second : zvt_tools::number_value(item, 0));
        reply.back().item = &item;
    }
    return reply;
}

void Daemon::keep(const std::vector<Value> &payload) {
    for (const Value &value : payload) {
        if (value.item->kind == Kind::kRecord) held_[value.item->field] = value;
    }
}

Event make_event(uint32_t word, const std::vector<uint64_t> &numbers,
                 const std::vector<Bytes> &blocks) {
    Event event = {zvt_tools::find_event(word), {}};
    size_t number = 0, block = 0;
    for (const Item &item : zvt_tools::sent_items(*event.event)) {
        const bool bytes =
            item.kind == Kind::kBlock || item.kind == Kind::kText || item.kind == Kind::kRecord;
        event.values.push_back(bytes ? zvt_tools::bytes_value(item, blocks.at(block++))
                                     : zvt_tools::number_value(item, numbers.at(number++)));
    }
    return event;
}

uint32_t request_key(const Bytes &request) {
    uint32_t hash = 0x811c9dc5u;
    for (uint8_t byte : request) hash = (hash ^ byte) * 0x01000193u;
    // FNV-1a's low bits follow the last byte closely; the finaliser spreads every bit over all.
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    return hash ^ (hash >> 16);
}

uint32_t derived_response(uint32_t key) {
    static const uint32_t kCodes[] = {ZVTE_RESPONSE_OK, ZVTE_RESPONSE_FAILURE,
                                      ZVTE_RESPONSE_NOT_SUPPORTED};
    return kCodes[key % 3];
}

// By kind: a long is key << 32 | ~key; a count key % 6 (at most five identifiers, the Java
// bridge's room) and its words key + 1, key + 2, ...; a record with flags has flag i set to bit i
// of the key and every other word i to key + i; any other record stays as it is.
void derive_reply(uint32_t key, std::vector<Value> *reply) {
    using zvt_protocol::FieldKind;
    for (Value &value : *reply) {
        const Item &item = *value.item;
        if (item.kind == Kind::kLong)
            value.number = static_cast<uint64_t>(key) << 32 | static_cast<uint32_t>(~key);
        if (item.kind == Kind::kCount) value.number = key % 6;
        if (item.kind == Kind::kCounted) {
            value.bytes.clear();
            for (uint32_t i = 1; i <= key % 6; ++i)
                zvt_tools::append_number(&value.bytes, key + i, 4);
        }
        if (item.kind != Kind::kRecord) continue;
        Bytes derived(item.record->size);
        uint32_t flags = 0;
        for (uint32_t i = 0; i < item.record->field_count; ++i) {
            const zvt_protocol::Field &field = item.record->fields[i];
            const bool flag =
                field.kind == FieldKind::kFlag || field.kind == FieldKind::kInvertedFlag;
            if (!flag && field.kind != FieldKind::kInteger) break;  // a record without flags stays
            const uint32_t word = flag ? (key >> flags++) & 1 : key + field.offset / 4;
            memcpy(derived.data() + field.offset, &word, 4);
            if (i + 1 == item.record->field_count && flags > 0) value.bytes = derived;
        }
    }
}

void sequence_event(Event *event, uint32_t s) {
    const uint32_t m = s * 2654435761u;
    const uint64_t finger = static_cast<uint64_t>(s) << 32 | m;
    switch (event->event->delivery) {
        case zvt_protocol::Delivery::kAuthentication:
            *event = make_event(event->event->word, {s, finger, ~finger}, {filled(m, s % 32)});
            break;
        case zvt_protocol::Delivery::kAuthenticationInfo:
            *event = make_event(event->event->word, {s});
            break;
        case zvt_protocol::Delivery::kTestResult:  // qualifier 0: Java receives the result as it is
            *event = make_event(event->event->word, {0, s});
            break;
        case zvt_protocol::Delivery::kImages:
            *event = make_event(event->event->word, {m, s}, {filled(m, s % 64), filled(m, s % 16)});
            break;
        default:  // one byte cannot carry it
            break;
    }
}

// Of every event the library does not answer: words and blocks of random content, item by item;
// a byte is 0 or 1 (a validity), but the sensor's dimensions are its own.
Event random_event(uint64_t *state, const Daemon &daemon) {
    std::vector<const zvt_protocol::Event *> kinds;
    for (const zvt_protocol::Event &event : zvt_protocol::kEvents) {
        if (zvt_tools::answer_items(event).count == 0) kinds.push_back(&event);
    }
    const uint64_t random = splitmix64(state);
    Event event = {kinds[random % kinds.size()], {}};
    const uint32_t value = static_cast<uint32_t>(random >> 32);
    const bool dimensions = event.event->delivery == zvt_protocol::Delivery::kDimensions;
    uint32_t i = 0;
    for (const Item &item : event.event->payload) {
        const uint32_t v = value + i;
        if (item.kind == Kind::kBlock) {
            event.values.push_back(zvt_tools::bytes_value(item, filled(v, v % 64)));
        } else {
            const uint64_t number = item.kind == Kind::kLong   ? random + i
                                    : item.kind != Kind::kByte ? v
                                    : dimensions ? (i == 0 ? daemon.width : daemon.height)
                                                 : (value & 1);
            event.values.push_back(zvt_tools::number_value(item, number));
        }
        ++i;
    }
    return event;
}

}  // namespace zvt_simulator
