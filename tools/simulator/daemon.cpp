// What the simulated daemon holds and answers with, the answers a client can check, its frames
// and its log.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "simulator.h"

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

// The reply item a key names, wherever it stands in the description.
const Item &reply_item(const char *key) {
    for (const Command *command : commands()) {
        for (const Item &item : command->reply)
            if (strcmp(item.field, key) == 0) return item;
    }
    return zvt_protocol::kResponseCode;
}

// n bytes counting up from the low byte of start.
Bytes filled(uint32_t start, uint32_t n) {
    Bytes bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

// --derived-answers: the request's key, FNV-1a of its bytes; FNV-1a's low bits follow the last
// byte closely, so MurmurHash3's finaliser spreads every bit over all.
uint32_t request_key(const Bytes &request) {
    uint32_t hash = 0x811c9dc5u;
    for (uint8_t byte : request) hash = (hash ^ byte) * 0x01000193u;
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    return hash ^ (hash >> 16);
}

// A record with flags has flag i set to bit i of the key and every other word i to key + i; any
// other record stays as it is.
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

// Six positions spread over the sensor in fractions of its size, kept apart from the edges.
Bytes choose_dead_pixels(uint8_t width, uint8_t height) {
    static const double kSpots[][2] = {{0.21, 0.17}, {0.73, 0.29}, {0.42, 0.53},
                                       {0.86, 0.66}, {0.12, 0.81}, {0.58, 0.92}};
    Bytes dead;
    const size_t wanted = std::min<size_t>(6, static_cast<size_t>(width) * height / 64);
    for (size_t i = 0; i < wanted; ++i) {
        dead.push_back(static_cast<uint8_t>(kSpots[i][0] * (width - 1) + 0.5));
        dead.push_back(static_cast<uint8_t>(kSpots[i][1] * (height - 1) + 0.5));
    }
    return dead;
}

double smoothstep(double edge0, double edge1, double x) {
    const double t = std::min(1.0, std::max(0.0, (x - edge0) / (edge1 - edge0)));
    return t * t * (3.0 - 2.0 * t);
}

// images_blob: width, height, image count (1), bits per pixel (8), then a fingerprint-like image
// with a small deterministic noise (the same on every run and platform), its dead pixels black.
Bytes render_blob(uint8_t width, uint8_t height, uint32_t sequence, const Bytes &dead) {
    const double w = width, h = height, t = sequence;
    // The core of the pattern wanders slowly; the finger presses and relaxes.
    const double core_x = w * (0.50 + 0.07 * sin(0.35 * t));
    const double core_y = h * (0.46 + 0.05 * cos(0.27 * t));
    const double turn = 0.08 * sin(0.21 * t);
    const double pressure = 0.80 + 0.15 * sin(0.5 * t + 1.0);
    const double ridge_period = std::max(4.0, std::min(w, h) / 17.0);
    // The contact area: an ellipse a little smaller than the sensor, following the core.
    const double contact_x = w * 0.5 + 0.4 * (core_x - w * 0.5), radius_x = w * 0.47;
    const double contact_y = h * 0.5 + 0.4 * (core_y - h * 0.5), radius_y = h * 0.55;
    Bytes blob = {width, height, 1, 8};
    uint32_t noise = sequence * 2654435761u + 0x9E3779B9u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx0 = x - core_x, dy0 = y - core_y;
            const double dx = dx0 * cos(turn) - dy0 * sin(turn);
            const double dy = dx0 * sin(turn) + dy0 * cos(turn);
            // Near the core the ridges circle it; farther out they flatten into arches, and a
            // slow wave bends them so that no two regions look alike.
            const double ring = sqrt(dx * dx + 0.55 * dy * dy);
            const double arch = fabs(dy + 0.012 * dx * dx - 0.25 * dx);
            const double blend = exp(-(dx * dx + dy * dy) / (0.09 * w * h));
            const double distance = blend * ring + (1.0 - blend) * arch;
            const double wave = 1.3 * sin(0.09 * x + 0.05 * y + 0.3 * t) * sin(0.06 * y - 0.04 * x);
            const double valley = 0.5 + 0.5 * cos(2.0 * M_PI * distance / ridge_period + wave);
            const double ex = (x - contact_x) / radius_x, ey = (y - contact_y) / radius_y;
            const double contact = 1.0 - smoothstep(0.80, 1.05, sqrt(ex * ex + ey * ey));
            const double ridge_value = 70.0 + 150.0 * (1.0 - pressure * (1.0 - valley));
            noise = noise * 1664525u + 1013904223u;
            const double value = 232.0 * (1.0 - contact) + ridge_value * contact +
                                 10.0 * (static_cast<double>(noise >> 8) / (1u << 23) - 1.0);
            blob.push_back(static_cast<uint8_t>(std::min(255.0, std::max(0.0, value + 0.5))));
        }
    }
    for (size_t i = 0; i + 1 < dead.size(); i += 2) blob[4 + dead[i + 1] * width + dead[i]] = 0;
    return blob;
}

// One value as the log shows it: a number as its item shows, a block as printable text (or its
// length), a text without its NUL, a record by its fields, counted words as a list.
std::string shown_value(const Value &value) {
    const Item &item = *value.item;
    const std::string name = std::string(item.name) + " ";
    std::vector<Field> fields;
    add_fields(value, &fields);
    if (item.kind == Kind::kRecord) return join_fields(fields);
    if (item.kind == Kind::kCounted) {
        std::string list = fields[0].value;
        for (size_t at = 0; (at = list.find(',', at)) != std::string::npos; at += 2)
            list.replace(at, 1, ", ");
        return name + list;
    }
    if (item.kind == Kind::kText) {
        Bytes text = value.bytes;
        const bool terminated = !text.empty() && text.back() == 0;
        if (terminated) text.pop_back();
        return name + "\"" + printable_bytes(text) + "\"" +
               (terminated ? "" : " (no terminating NUL)");
    }
    if (item.kind != Kind::kBlock && item.kind != Kind::kAnswer) return name + fields[0].value;
    if (item.show == Show::kByteCount) return name + std::to_string(value.number) + " bytes";
    return name + "\"" + printable_bytes(value.bytes) + "\"";
}

}  // namespace

void log_line(const std::string &text) {
    print("zvt_simulator: " + format_time(0, TimeStyle::kUtcNow) + " " + text + "\n");
}

std::string shown(const std::vector<Value> &values) {
    std::string out;
    for (const Value &value : values) out += (out.empty() ? "" : ", ") + shown_value(value);
    return out;
}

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

// Of every event the library does not answer: words and blocks of random content, item by item;
// a byte is 0 or 1 (a validity), but the sensor's dimensions are its own.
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
