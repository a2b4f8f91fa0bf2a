// The simulated sensor and its answers (daemon.h).
#include "daemon.h"

#include <string.h>

#include "images.h"

namespace zvt_simulator {
namespace {

// Legacy database format that the pre-upgrade value reports in its high 32 bits.
constexpr uint64_t kLegacyFormat = 2;
// The daemon's navigation configuration until a client sets another.
const uint32_t kNavigation[] = {0, 0, 1, 20, 24, 30, 300, 600, 8, 8, 6, 6, 3, 3, 2, 2, 0, 0};
static_assert(sizeof(kNavigation) == sizeof(zvte_navigation_config), "every navigation field");

template <typename T>
Bytes bytes_of(const T &value) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&value);
    return Bytes(raw, raw + sizeof(value));
}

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

const Item &reply_item(const char *key) {
    for (const Command *command : commands()) {
        for (const Item &item : command->reply)
            if (strcmp(item.field, key) == 0) return item;
    }
    return zvt_protocol::kResponseCode;
}

Bytes filled(uint32_t start, uint32_t n) {
    Bytes bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

// --derived-answers: the request's key, FNV-1a of its bytes spread by MurmurHash3's finaliser.
uint32_t request_key(const Bytes &request) {
    uint32_t hash = 0x811c9dc5u;
    for (uint8_t byte : request) hash = (hash ^ byte) * 0x01000193u;
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    return hash ^ (hash >> 16);
}

// A record with flags: flag i is bit i of the key, every other word i key + i.
void derive_record(uint32_t key, Value *value) {
    using zvt_protocol::FieldKind;
    const Record &record = *value->item->record;
    Bytes derived(record.size);
    uint32_t flags = 0;
    for (uint32_t i = 0; i < record.field_count; ++i) {
        const zvt_protocol::Field &field = record.fields[i];
        const bool flag = field.kind == FieldKind::kFlag || field.kind == FieldKind::kInvertedFlag;
        if (!flag && field.kind != FieldKind::kInteger) return;  // a record without flags stays
        const uint32_t word = flag ? (key >> flags++) & 1 : key + field.offset / 4;
        memcpy(derived.data() + field.offset, &word, 4);
    }
    if (flags > 0) value->bytes = derived;
}

// By kind: a long is key << 32 | ~key; a count key % 6 (at most five identifiers, the Java
// bridge's room) and its words key + 1, key + 2, ...; a record as derive_record gives it.
void derive_reply(uint32_t key, std::vector<Value> *reply) {
    for (Value &value : *reply) {
        const Kind kind = value.item->kind;
        if (kind == Kind::kLong)
            value.number = static_cast<uint64_t>(key) << 32 | static_cast<uint32_t>(~key);
        if (kind == Kind::kCount) value.number = key % 6;
        if (kind == Kind::kCounted) value.bytes.clear();
        for (uint32_t i = 1; kind == Kind::kCounted && i <= key % 6; ++i)
            append_number(&value.bytes, key + i, 4);
        if (kind == Kind::kRecord) derive_record(key, &value);
    }
}

uint64_t splitmix64(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

Event make_event(uint32_t word, const std::vector<uint64_t> &numbers,
                 const std::vector<Bytes> &blocks) {
    Event event = {find_event(word), {}};
    size_t number = 0, block = 0;
    for (const Item &item : sent_items(*event.event)) {
        const bool bytes =
            item.kind == Kind::kBlock || item.kind == Kind::kText || item.kind == Kind::kRecord;
        event.values.push_back(bytes ? bytes_value(item, blocks.at(block++))
                                     : number_value(item, numbers.at(number++)));
    }
    return event;
}

Daemon::Daemon(const Options &options_given)
    : options(options_given),
      width(options_given.width),
      height(options_given.height),
      dead_pixels(choose_dead_pixels(width, height)) {
    held_["sensor"] = bytes_value(reply_item("sensor"), bytes_of(sensor_record()));
    held_["navigation"] = bytes_value(reply_item("navigation"), bytes_of(kNavigation));
    const uint64_t ids = options.finger_ids.size();
    held_["value"] = number_value(reply_item("value"), kLegacyFormat << 32 | ids);
    held_["count"] = number_value(reply_item("count"), ids);
    Bytes words;
    for (uint32_t id : options.finger_ids) append_number(&words, id, 4);
    held_["finger_ids"] = bytes_value(reply_item("finger_ids"), words);
}

uint32_t Daemon::answer(const Command &command, const Bytes &request, std::vector<Value> *reply) {
    for (const Item &item : command.reply) {
        const auto found = held_.find(item.field);
        reply->push_back(found != held_.end() ? found->second : number_value(item, 0));
        reply->back().item = &item;
    }
    static const uint32_t kCodes[] = {ZVTE_RESPONSE_OK, ZVTE_RESPONSE_FAILURE,
                                      ZVTE_RESPONSE_NOT_SUPPORTED};
    uint32_t code = ZVTE_RESPONSE_OK;
    if (options.derived_answers) {
        const uint32_t key = request_key(request);
        code = kCodes[key % 3];
        derive_reply(key, reply);
    }
    const auto response = options.responses.find(command.word);
    return response != options.responses.end() ? response->second : code;
}

void Daemon::keep(const std::vector<Value> &payload) {
    for (const Value &value : payload)
        if (value.item->kind == Kind::kRecord) held_[value.item->field] = value;
}

Event Daemon::frame(uint32_t sequence) const {
    return make_event(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, {1, sequence},
                      {render_blob(width, height, sequence, dead_pixels), dead_pixels});
}

void Daemon::sequence_event(Event *event, uint32_t s) {
    const uint32_t m = s * 2654435761u, word = event->event->word;
    const uint64_t finger = static_cast<uint64_t>(s) << 32 | m;
    switch (event->event->delivery) {
        case Delivery::kAuthentication:
            *event = make_event(word, {s, finger, ~finger}, {filled(m, s % 32)});
            break;
        case Delivery::kAuthenticationInfo: *event = make_event(word, {s}); break;
        case Delivery::kTestResult:  // qualifier 0: Java receives the result as it is
            *event = make_event(word, {0, s});
            break;
        case Delivery::kImages:
            *event = make_event(word, {m, s}, {filled(m, s % 64), filled(m, s % 16)});
            break;
        default: break;  // one byte cannot carry it
    }
}

Event Daemon::random_event(uint64_t *state) const {
    std::vector<const zvt_protocol::Event *> kinds;
    for (const zvt_protocol::Event &event : zvt_protocol::kEvents)
        if (answer_items(event).count == 0) kinds.push_back(&event);
    const uint64_t random = splitmix64(state);
    Event event = {kinds[random % kinds.size()], {}};
    const uint32_t value = static_cast<uint32_t>(random >> 32);
    const bool dimensions = event.event->delivery == Delivery::kDimensions;
    uint32_t i = 0;
    for (const Item &item : event.event->payload) {
        const uint32_t v = value + i;
        const uint64_t number = item.kind == Kind::kLong   ? random + i
                                : item.kind != Kind::kByte ? v
                                : dimensions               ? (i == 0 ? width : height)
                                                           : (value & 1);
        event.values.push_back(item.kind == Kind::kBlock ? bytes_value(item, filled(v, v % 64))
                                                         : number_value(item, number));
        ++i;
    }
    return event;
}

}  // namespace zvt_simulator
