// zvt_simulator: a simulated sensor HAL daemon on the library's server-side transport, answering
// from the protocol description: payloads read item by item, reply items from what the daemon
// holds by their field keys, events from their items; per command stays only the sensor's own
// behaviour. One client at a time; every exchange logged on standard output.
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "wire.h"

namespace zvt_simulator {
namespace {

using namespace zvt_tools;

// What the simulator does instead of answering a command, for testing.
enum class Fault { kCloseEvent, kCloseCommand, kStall };

struct Options {
    std::string socket_path;  // --socket, else $ZVT_SOCKET, else /data/zvt/socket
    mode_t socket_mode = kDefaultSocketMode;
    std::map<uint32_t, uint32_t> responses;  // command word -> response code
    std::map<uint32_t, Fault> faults;        // command word -> fault
    // Test command word -> its event's qualifier and result words.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> test_results;
    double frame_rate = 10.0;
    uint8_t width = 128, height = 160;
    std::vector<Bytes> enrolled = {{'o', 'w', 'n', 'e', 'r'}};
    std::vector<uint32_t> finger_ids = {7, 8, 9};  // what the legacy database upgrade yields
    bool derived_answers = false;  // response codes and replies derived from the request
    bool sequence_events = false;  // events carry their channel's sequence number
    double event_rate = 0;         // random events per second, 0 for none
    uint64_t seed = 1;
};

struct Event {
    const zvt_protocol::Event *event;
    std::vector<Value> values;
};

// --- the daemon ---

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

// Six positions spread over the sensor, apart from the edges.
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

// images_blob: width, height, count 1, 8 bits, then a fingerprint-like image with deterministic
// noise (the same on every run and platform), its dead pixels black.
Bytes render_blob(uint8_t width, uint8_t height, uint32_t sequence, const Bytes &dead) {
    const double w = width, h = height, t = sequence;
    const double core_x = w * (0.50 + 0.07 * sin(0.35 * t));
    const double core_y = h * (0.46 + 0.05 * cos(0.27 * t));
    const double turn = 0.08 * sin(0.21 * t);
    const double pressure = 0.80 + 0.15 * sin(0.5 * t + 1.0);
    const double ridge_period = std::max(4.0, std::min(w, h) / 17.0);
    // The contact area follows the core.
    const double contact_x = w * 0.5 + 0.4 * (core_x - w * 0.5), radius_x = w * 0.47;
    const double contact_y = h * 0.5 + 0.4 * (core_y - h * 0.5), radius_y = h * 0.55;
    Bytes blob = {width, height, 1, 8};
    uint32_t noise = sequence * 2654435761u + 0x9E3779B9u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx0 = x - core_x, dy0 = y - core_y;
            const double dx = dx0 * cos(turn) - dy0 * sin(turn);
            const double dy = dx0 * sin(turn) + dy0 * cos(turn);
            // Rings near the core, arches farther out, bent by a slow wave.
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

// One value as the log shows it: a block as printable text or its length, a text without its NUL.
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

void log_line(const std::string &text) {
    print("zvt_simulator: " + format_time(0, TimeStyle::kUtcNow) + " " + text + "\n");
}

std::string shown(const std::vector<Value> &values) {
    std::string out;
    for (const Value &value : values) out += (out.empty() ? "" : ", ") + shown_value(value);
    return out;
}

Event make_event(uint32_t word, const std::vector<uint64_t> &numbers,
                 const std::vector<Bytes> &blocks = {}) {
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

// The simulated sensor and what the daemon holds across clients.
class Daemon {
public:
    explicit Daemon(const Options &options_given)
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

    // The reply items from what the daemon holds (else zero) or the request's key; the code.
    uint32_t answer(const Command &command, const Bytes &request, std::vector<Value> *reply) {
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

    // A record a client sent is a setting kept, and answered with from then on.
    void keep(const std::vector<Value> &payload) {
        for (const Value &value : payload)
            if (value.item->kind == Kind::kRecord) held_[value.item->field] = value;
    }

    // A subscription frame, with image state 1: a finger lies on the sensor, the image is valid.
    Event frame(uint32_t sequence) const {
        return make_event(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, {1, sequence},
                          {render_blob(width, height, sequence, dead_pixels), dead_pixels});
    }

    // --sequence-events: the payload of an event that can carry its sequence number.
    static void sequence_event(Event *event, uint32_t s) {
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

    // --event-rate: the next event of the seeded stream, of any kind the library does not answer;
    // a byte is 0 or 1 (a validity), but the sensor's dimensions are its own.
    Event random_event(uint64_t *state) const {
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

    const Options &options;
    const uint8_t width, height;
    const Bytes dead_pixels;  // column, then row, per dead pixel
    uint64_t verifications = 0;

private:
    std::map<std::string, Value> held_;
};

// --- a client ---

using SteadyClock = std::chrono::steady_clock;

// How long a client that has gone leaves the event thread to take what it sent last.
constexpr std::chrono::milliseconds kEventGrace(1000);
// No command carries more than this in one block; a longer length word is a broken client.
constexpr uint32_t kMaxBlock = 1u << 20;

std::chrono::nanoseconds period_of(double rate) {
    return std::chrono::nanoseconds(rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0);
}

// 64-bit FNV-1a: stable identifiers and tokens derived from what the client sent.
uint64_t fnv1a(const Bytes &bytes, uint64_t hash = 0xcbf29ce484222325ULL) {
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
    return hash;
}

// One client's event channel: a thread that sends what commands post and the subscription's
// frames, and reads back the library's answers; commands never wait for it.
class EventChannel {
public:
    EventChannel(const std::string &client, const Daemon &daemon)
        : client_(client), daemon_(daemon) {}
    ~EventChannel() { close(); }

    void open(zvte_socket_t *endpoint, uint64_t seed) {
        endpoint_ = endpoint;
        watch_endpoint(endpoint_);
        open_ = true;
        thread_ = std::thread(&EventChannel::run, this, seed);
    }

    // Once the channel is closed or failed, an event is dropped and logged.
    void post(Event event) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_)
            return log_line(client_ + "event channel closed; dropped " + event.event->constant);
        queue_.push_back(std::move(event));
        wake_.notify_all();
    }

    void subscribe(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        streaming_ = on;
        next_frame_number_ = 0;
        next_frame_at_ = SteadyClock::now();
        wake_.notify_all();
    }

    // Stops the thread and closes the channel; within grace, the event in progress may take what
    // the client sent already (an injection answer).
    void close(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (endpoint_ == nullptr) return;
            stopping_ = true;
            open_ = false;
            wake_.notify_all();
            wake_.wait_for(lock, grace, [this] { return finished_; });
        }
        zvte_socket_cancel(endpoint_);  // ends a wait on the socket, should the thread be in one
        thread_.join();
        leave_endpoint(endpoint_);
        zvte_socket_delete(endpoint_);
        std::lock_guard<std::mutex> lock(mutex_);
        endpoint_ = nullptr;
        queue_.clear();
        streaming_ = false;
    }

private:
    // Posted events, frames and random events; a slow reader gets them as fast as it reads, and a
    // late tick brings no burst after it.
    void run(uint64_t state) {
        const auto random_period = period_of(daemon_.options.event_rate);
        auto next_random = SteadyClock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            const auto now = SteadyClock::now();
            if (random_period.count() > 0 && now >= next_random) {
                next_random = std::max(next_random + random_period, now);
                queue_.push_back(daemon_.random_event(&state));
            }
            Event event = {nullptr, {}};
            if (!queue_.empty()) {
                event = std::move(queue_.front());
                queue_.pop_front();
            } else if (streaming_ && now >= next_frame_at_) {
                next_frame_at_ =
                    std::max(next_frame_at_ + period_of(daemon_.options.frame_rate), now);
                event = daemon_.frame(next_frame_number_++);
            } else {
                auto until =
                    random_period.count() > 0 ? next_random : SteadyClock::time_point::max();
                if (streaming_) until = std::min(until, next_frame_at_);
                if (until == SteadyClock::time_point::max())
                    wake_.wait(lock);
                else
                    wake_.wait_until(lock, until);
                continue;
            }
            lock.unlock();
            const bool usable = perform(std::move(event));
            lock.lock();
            if (!usable) break;
        }
        open_ = false;
        finished_ = true;
        wake_.notify_all();
    }

    bool perform(Event event) {
        if (daemon_.options.sequence_events) Daemon::sequence_event(&event, ++sent_);
        Bytes wire;
        append_number(&wire, event.event->word, 4);
        const Bytes payload = encode(event.values);
        wire.insert(wire.end(), payload.begin(), payload.end());
        int status = zvte_socket_write(endpoint_, wire.data(), wire.size());
        if (status == 0) {
            // An event without items is the injection request.
            log_line(client_ + "event " + event.event->constant + " (" +
                     std::to_string(event.event->word) + ")" + ": " +
                     (event.values.empty() ? "image requested" : shown(event.values)));
            if (answer_items(*event.event).count == 0) return true;
            // The library answers this one (an injection request) with one block.
            uint8_t *image = nullptr;
            uint32_t length = 0;
            status = zvte_socket_get_byte_buffer_msg(endpoint_, &image, &length);
            free(image);
            if (status == 0) return log_answer(length);
        }
        fail(status, event.event->constant);
        return false;
    }

    bool log_answer(uint32_t length) {
        const size_t expected = static_cast<size_t>(daemon_.width) * daemon_.height;
        const std::string size =
            std::to_string(daemon_.width) + "x" + std::to_string(daemon_.height);
        log_line(client_ + "injection answer: " +
                 (length == 0          ? "no image"
                  : length == expected ? std::to_string(length) + " bytes, a " + size + " image"
                                       : std::to_string(length) + " bytes, not a " + size +
                                             " image (" + std::to_string(expected) + " bytes)"));
        return true;
    }

    void fail(int status, const char *name) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        if (stopping_ || stop_count() > 0) return;
        const bool gone = status == 1 || status == -EPIPE || status == -ECONNRESET;
        log_line(client_ + "event channel " + (gone ? "closed by the client (" : "failed with ") +
                 status_name(status) + (gone ? ")" : "") + " during " + name);
        for (const Event &queued : queue_)
            log_line(client_ + "event channel closed; dropped " + queued.event->constant);
        queue_.clear();
    }

    const std::string client_;  // "client N: "
    const Daemon &daemon_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false, stopping_ = false, finished_ = false, streaming_ = false;
    std::deque<Event> queue_;
    uint32_t next_frame_number_ = 0;
    uint32_t sent_ = 0;  // the last sequence number given
    SteadyClock::time_point next_frame_at_;
    zvte_socket_t *endpoint_ = nullptr;
    std::thread thread_;
};

class Session {
public:
    Session(int client, zvte_socket_t *command, Daemon &daemon)
        : number_(client),
          client_("client " + std::to_string(client)),
          command_(command),
          daemon_(daemon),
          events_(client_ + ": ", daemon) {
        watch_endpoint(command_);
    }

    ~Session() {
        events_.close();
        leave_endpoint(command_);
        zvte_socket_delete(command_);
    }

    void run() {
        if (!pass_event_channel()) return;
        for (;;) {
            uint32_t word;
            const int status = zvte_socket_read(command_, &word, sizeof(word));
            if (status != 0) return disconnected(status, nullptr);
            served_ = true;
            if (!serve(word)) return;
        }
    }

private:
    void disconnected(int status, const char *during) {
        if (status == 1) {
            events_.close(kEventGrace);
            log_line(client_ + " disconnected" +
                     (during ? std::string(" in the middle of ") + during : ""));
        } else if (status == -ECONNRESET && !served_) {
            // It left with the descriptor message unread: a bare probe.
            log_line(client_ + ": closed before taking the event channel");
        } else if (stop_count() == 0) {
            log_line(client_ + (during ? std::string(": reading ") + during : ": command channel") +
                     " failed with " + status_name(status));
        }
    }

    bool pass_event_channel() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            log_line(client_ + ": cannot make the event channel: " + strerror(errno));
            return false;
        }
        const UniqueFd theirs(pair[1]);
        // The endpoint takes our end over, also when it fails.
        zvte_socket_t *event = zvte_socket_from_sockfd(pair[0]);
        const int status = event == nullptr ? -errno : zvte_socket_send_fd(command_, theirs.get());
        if (status != 0) {
            zvte_socket_delete(event);
            log_line(client_ +
                     (status == -EPIPE || status == -ECONNRESET
                          ? ": closed before taking the event channel"
                          : ": passing the event channel failed with " + status_name(status)));
            return false;
        }
        events_.open(event, daemon_.options.seed + static_cast<uint64_t>(number_));
        log_line(client_ + " connected; event channel passed");
        return true;
    }

    // raw gets the bytes as they came, for --derived-answers.
    int read_payload(const Command &command, std::vector<Value> *payload, Bytes *raw) {
        for (const Item &item : command.payload) {
            const bool block = item.kind == Kind::kBlock || item.kind == Kind::kText;
            uint32_t length = item.kind == Kind::kCounted
                                  ? static_cast<uint32_t>(payload->back().number) * 4
                                  : zvt_protocol::fixed_width(item);
            if (block) {
                const int status = zvte_socket_read(command_, &length, sizeof(length));
                if (status != 0) return status;
                append_number(raw, length, 4);
                if (length > kMaxBlock) {
                    log_line(client_ + ": a block of " + std::to_string(length) +
                             " bytes is more than any command carries");
                    return -EMSGSIZE;
                }
            }
            Bytes bytes(length);
            const int status = zvte_socket_read(command_, bytes.data(), length);
            if (status != 0) return status;
            raw->insert(raw->end(), bytes.begin(), bytes.end());
            const bool fixed = !block && item.kind != Kind::kRecord && item.kind != Kind::kCounted;
            payload->push_back(fixed ? number_value(item, little_endian(bytes.data(), length))
                                     : bytes_value(item, bytes));
        }
        return 0;
    }

    bool serve(uint32_t word) {
        const Command *command = find_command(word);
        if (command == nullptr) {
            // The frame of an unknown command is unknown too: answer and hope nothing follows.
            log_line(client_ + ": unknown command word " +
                     std::to_string(static_cast<int32_t>(word)));
            return answer({}, ZVTE_RESPONSE_NOT_SUPPORTED) == 0;
        }
        std::vector<Value> payload, reply;
        Bytes request;
        append_number(&request, word, 4);
        const int status = read_payload(*command, &payload, &request);
        if (status != 0) {
            disconnected(status, command->name);
            return false;
        }
        log_line(client_ + ": command " + command->name + " (" + std::to_string(word) + ")" +
                 (payload.empty() ? "" : ": " + shown(payload)));
        if (!fault(*command)) return false;
        const uint32_t code = daemon_.answer(*command, request, &reply);
        // Once a client has read OK to a stop, no new frame is begun.
        if (code == ZVTE_RESPONSE_OK && word == ZVTE_CMD_STOP_IMAGESUBSCRIPTION)
            events_.subscribe(false);
        if (answer(reply, code) != 0) return false;
        if (code == ZVTE_RESPONSE_OK) effects(*command, payload);
        return true;
    }

    // False when a --fault ended the connection.
    bool fault(const Command &command) {
        const auto found = daemon_.options.faults.find(command.word);
        if (found == daemon_.options.faults.end()) return true;
        const std::string fault = client_ + ": fault ";
        if (found->second == Fault::kCloseEvent) {
            log_line(fault + "close-event on " + command.name + ": closing the event channel");
            events_.close();
            return true;
        }
        if (found->second == Fault::kCloseCommand) {
            log_line(fault + "close-command on " + command.name +
                     ": closing the command channel without a response");
            return false;
        }
        log_line(fault + "stall on " + command.name + ": not answering");
        uint8_t byte;
        int status;
        while ((status = zvte_socket_read(command_, &byte, 1)) == 0) {}
        if (status == 1) disconnected(status, nullptr);
        return false;
    }

    int answer(const std::vector<Value> &reply, uint32_t code) {
        const Bytes wire = encode(reply);
        int status = zvte_socket_write(command_, wire.data(), wire.size());
        if (status == 0) status = zvte_socket_write(command_, &code, sizeof(code));
        if (status != 0 && stop_count() == 0)
            log_line(client_ + ": sending the response failed with " + status_name(status));
        if (status != 0) return status;
        if (!reply.empty()) log_line(client_ + ": reply items: " + shown(reply));
        log_line(client_ + ": response " + response_name(code));
        return 0;
    }

    // What a command answered OK does: a record it carries is kept, and its event follows.
    void effects(const Command &command, const std::vector<Value> &payload) {
        daemon_.keep(payload);
        const zvt_protocol::Event *event = event_of(command);
        if (event == nullptr) return;
        const Options &options = daemon_.options;
        switch (event->delivery) {
            case Delivery::kTestResult: {
                const auto found = options.test_results.find(command.word);
                const auto result = found != options.test_results.end()
                                        ? found->second
                                        : std::pair<uint32_t, uint32_t>(0, 0);
                return events_.post(make_event(event->word, {result.first, result.second}));
            }
            case Delivery::kDimensions:
                return events_.post(make_event(event->word, {daemon_.width, daemon_.height}));
            case Delivery::kValidity: {
                const bool valid = std::find(options.enrolled.begin(), options.enrolled.end(),
                                             payload[0].bytes) != options.enrolled.end();
                return events_.post(make_event(event->word, {valid ? 1u : 0u}));
            }
            case Delivery::kAuthentication: return verify(payload[0].bytes, payload[1].bytes);
            case Delivery::kImages: return events_.subscribe(true);
            case Delivery::kInjection: return events_.post(make_event(event->word, {}));
            case Delivery::kAuthenticationInfo: return;
        }
    }

    // Info 0, then for an enrolled user result 0, the finger (its 1-based place), a secure id and
    // a 16-byte token; for anyone else result 1.
    void verify(const Bytes &user, const Bytes &label) {
        const uint64_t count = ++daemon_.verifications;
        events_.post(make_event(ZVTE_CB_AUTHENTICATED_INFO, {0}));
        uint64_t finger = 0;
        for (size_t i = 0; i < daemon_.options.enrolled.size(); ++i)
            if (daemon_.options.enrolled[i] == user) finger = i + 1;
        if (finger == 0)
            return events_.post(make_event(ZVTE_CB_AUTHENTICATED, {1, 0, 0}, {Bytes()}));
        const uint64_t secure_id = fnv1a(user);
        Bytes token;
        append_number(&token, fnv1a(label, secure_id), 8);
        append_number(&token, count, 8);
        events_.post(make_event(ZVTE_CB_AUTHENTICATED, {0, finger, secure_id}, {token}));
    }

    const int number_;
    const std::string client_;  // "client N"
    zvte_socket_t *command_;
    Daemon &daemon_;
    EventChannel events_;
    bool served_ = false;
};

// --- the command line and the clients served one after another ---

constexpr char kTool[] = "zvt_simulator";

const std::vector<OptionSpec> &option_table() {
    static const std::vector<OptionSpec> kOptions = with_help_options({
        {"--socket", "PATH",
         "listen here (default $ZVT_SOCKET, else\n/data/zvt/socket); refuses a path where a "
         "daemon\nlistens or that is not a socket; creates its\nfolder (mode 755) when missing"},
        {"--socket-mode", "MODE", "the socket's mode, octal (default 600: the owner\nonly)"},
        {"--respond", "CMD=ANSWER",
         "answer CMD with failure, not-supported, ok or a\nnumeric response code; reply items "
         "are still sent,\nevents and state changes only for ok"},
        {"--fault", "CMD=FAULT",
         "on CMD: close-event (close the event channel, then\nanswer), close-command (close the "
         "command channel\nwithout answering) or stall (never answer)"},
        {"--test-result", "TEST=RESULT[:QUALIFIER]",
         "the result (and qualifier) word of a test's event\n(default 0 and 0 for every test)"},
        {"--frame-rate", "HZ", "subscription frames per second (default 10)"},
        {"--dimensions", "WxH", "sensor width and height, 1 to 255 each (default\n128x160)"},
        {"--enrolled", "ID",
         "an enrolled user identifier (text, or hex:...);\nrepeatable, replaces the default "
         "\"owner\""},
        {"--finger-ids", "LIST",
         "comma-separated finger identifiers that the legacy\nupgrade reports (default 7,8,9; "
         "empty for none)"},
        {"--derived-answers", nullptr,
         "answers a client can tell apart: the key K is the\n32-bit FNV-1a of the command word's "
         "4 bytes and of\nthe payload bytes as they arrived (length words\nincluded), then "
         "MurmurHash3's 32-bit finaliser;\nthe response code is OK, FAILURE or\nNOT_SUPPORTED "
         "for K%3 = 0, 1, 2 (--respond still\nwins); pre-upgrade replies K<<32 | ~K; upgrade\n"
         "replies K%6 identifiers K+1, K+2, ...; the\nnavigation record has flag words 0-2 = "
         "bits 0-2\nof K, words 16-17 = bits 3-4 of K, word i = K+i"},
        {"--sequence-events", nullptr,
         "each event sent on a channel takes the next number\nS (1, 2, ...); with M = "
         "S*2654435761 mod 2^32 the\npayload becomes: authenticated: S, S<<32|M, its\n"
         "complement, S%32 bytes; auth info: S; test results:\nqualifier 0, result S; "
         "subscription: state M,\nsequence S, S%64 and S%16 bytes; a block's byte i\nis M+i mod "
         "256. Validity, dimensions and injection\nrequests keep their payload (and take a "
         "number)"},
        {"--event-rate", "HZ",
         "a steady stream of random events (every kind but\nthe injection request) per client "
         "(default 0: none)"},
        {"--seed", "N", "the stream's seed (default 1); client n uses N+n"},
        {"--json", nullptr, "help, version, usage errors and a failed start as\nJSON"},
    });
    return kOptions;
}

std::string usage_text() {
    return help_screen(
        "usage: zvt_simulator [OPTION...]\n"
        "A simulated sensor HAL daemon: serves the whole command and event protocol on a\n"
        "Unix-domain socket, one client at a time, and logs every exchange, with a UTC\n"
        "timestamp, on standard output.\n",
        option_table(),
        "CMD and TEST are the names zvtctl uses (selftest, verify, sensor-info, ...),\n"
        "the protocol's names (verify-user, get-sensor-info, ...), a ZVTE_CMD_ constant\n"
        "or a command number; 'zvtctl help' lists them. SIGINT or SIGTERM stops the\n"
        "simulator; it removes its socket only if that is still the one it created.\n"
        "It holds PATH.lock while it serves, so that one tool at a time claims the path.\n"
        "When its log cannot be written it stops.\n\n",
        {kExitOk, kExitUsage, kExitFile, kExitPathTaken, kExitListen}, true);
}

bool parse_word(const std::string &text, uint32_t *word) {
    int64_t value;
    if (!parse_integer(text, INT32_MIN, UINT32_MAX, &value)) return false;
    *word = static_cast<uint32_t>(value);
    return true;
}

// "CMD=SETTING" of --respond, --fault and --test-result; "" or the usage error.
std::string take_command_setting(const Token &token, Options *options) {
    static const std::map<std::string, uint32_t> kAnswers = {
        {"failure", ZVTE_RESPONSE_FAILURE},
        {"not-supported", ZVTE_RESPONSE_NOT_SUPPORTED},
        {"ok", ZVTE_RESPONSE_OK}};
    static const std::map<std::string, Fault> kFaults = {{"close-event", Fault::kCloseEvent},
                                                         {"close-command", Fault::kCloseCommand},
                                                         {"stall", Fault::kStall}};
    const std::string &value = token.value;
    const char *form = token.name == "--respond" ? "CMD=ANSWER"
                       : token.name == "--fault" ? "CMD=FAULT"
                                                 : "TEST=RESULT[:QUALIFIER]";
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0)
        return token.name + " expects " + form + ", not '" + value + "'";
    const std::string key = value.substr(0, equals), setting = value.substr(equals + 1);
    const Command *command = find_command(key);
    if (command == nullptr) return "unknown command '" + key + "'";
    if (token.name == "--respond") {
        uint32_t &code = options->responses[command->word];
        const auto named = kAnswers.find(setting);
        if (named != kAnswers.end()) code = named->second;
        if (named != kAnswers.end() || parse_word(setting, &code)) return "";
        return "unknown answer '" + setting + "' (failure, not-supported or a number)";
    }
    if (token.name == "--fault") {
        const auto named = kFaults.find(setting);
        if (named == kFaults.end())
            return "unknown fault '" + setting + "' (close-event, close-command or stall)";
        options->faults[command->word] = named->second;
        return "";
    }
    const zvt_protocol::Event *event = event_of(*command);
    if (event == nullptr || event->delivery != Delivery::kTestResult)
        return "'" + key + "' is not a sensor test";
    const std::vector<std::string> words = split(setting, ':');
    std::pair<uint32_t, uint32_t> result(0, 0);  // qualifier, result
    if (words.empty() || words.size() > 2 || !parse_word(words[0], &result.second) ||
        (words.size() == 2 && !parse_word(words[1], &result.first))) {
        return "--test-result expects TEST=RESULT[:QUALIFIER], not '" + value + "'";
    }
    options->test_results[command->word] = result;
    return "";
}

std::string take_numbers(const Token &token, Options *options) {
    const std::string &name = token.name, &value = token.value;
    int64_t number, width, height;
    if (name == "--frame-rate" && !parse_decimal(value, 0.01, 1000.0, &options->frame_rate))
        return "--frame-rate expects a number of frames per second from 0.01 to 1000";
    if (name == "--event-rate" && !parse_decimal(value, 0, 100000.0, &options->event_rate))
        return "--event-rate expects a number of events per second from 0 to 100000";
    if (name == "--seed" && !parse_integer(value, 0, INT64_MAX, &number))
        return "--seed expects a number from 0 to 2^63-1";
    if (name == "--seed") options->seed = static_cast<uint64_t>(number);
    if (name == "--dimensions") {
        const size_t x = value.find('x');
        if (x == std::string::npos || !parse_integer(value.substr(0, x), 1, 255, &width) ||
            !parse_integer(value.substr(x + 1), 1, 255, &height)) {
            return "--dimensions expects WIDTHxHEIGHT, each from 1 to 255";
        }
        options->width = static_cast<uint8_t>(width);
        options->height = static_cast<uint8_t>(height);
    }
    if (name == "--finger-ids") options->finger_ids.clear();
    for (const std::string &part :
         name == "--finger-ids" ? split(value, ',') : std::vector<std::string>()) {
        uint32_t id;
        if (!parse_word(part, &id))
            return "--finger-ids expects comma-separated numbers, not '" + value + "'";
        options->finger_ids.push_back(id);
    }
    return "";
}

std::string take_option(const Token &token, Options *options, bool *enrolled_given) {
    const std::string &name = token.name, &value = token.value;
    if (name == "--derived-answers") options->derived_answers = true;
    if (name == "--sequence-events") options->sequence_events = true;
    if (name == "--socket") options->socket_path = value;
    if (name == "--socket" && value.empty()) return "--socket needs a path";
    if (name == "--socket-mode") return take_socket_mode(value, &options->socket_mode);
    if (name == "--respond" || name == "--fault" || name == "--test-result")
        return take_command_setting(token, options);
    if (name == "--enrolled") {
        Bytes id;
        if (!parse_bytes(value, &id) || id.empty())
            return "--enrolled expects a non-empty identifier";
        if (!*enrolled_given) options->enrolled.clear();
        *enrolled_given = true;
        options->enrolled.push_back(id);
    }
    return take_numbers(token, options);
}

Asked parse(int argc, char **argv, Options *options, std::string *error) {
    options->socket_path = default_socket_path();
    bool enrolled_given = false;
    const Asked asked = parse_options(
        argc, argv, option_table(),
        [&](const Token &token) { return take_option(token, options, &enrolled_given); }, error);
    if (asked != Asked::kRun) return asked;
    *error = listen_path_problem(options->socket_path);
    return error->empty() ? asked : Asked::kUsageError;
}

int serve(const Options &options) {
    std::string error;
    // 0755, as a daemon's run folder: a service of another user may reach the socket.
    if (!make_socket_folder(options.socket_path, 0755, &error))
        return fail(kTool, kExitListen, error);
    SocketPath path(options.socket_path);
    const Claim claim = path.claim(&error);
    if (claim != Claim::kFree) return fail(kTool, claim_exit_code(claim), error);
    SocketAccess access;
    access.mode = options.socket_mode;
    // Backlog 1, as the library's listening endpoint has, which then carries the socket.
    UniqueFd fd = path.listen(1, access, &error);
    zvte_socket_t *listener = fd ? zvte_socket_from_sockfd(fd.release()) : nullptr;
    if (listener == nullptr) {
        if (error.empty())
            error = "cannot listen on " + options.socket_path + ": " + strerror(errno);
        path.remove_own();
        return fail(kTool, kExitListen, error);
    }
    watch_endpoint(listener);
    Daemon daemon(options);
    log_line("listening on " + options.socket_path + " (sensor " + std::to_string(options.width) +
             "x" + std::to_string(options.height) + ")");
    int code = kExitOk;
    for (int clients = 0; stop_count() == 0;) {
        const int ready = zvte_socket_poll(listener, POLLIN);
        if (stop_count() > 0) break;
        if (ready != POLLIN) {
            log_line("waiting for clients failed with " + std::to_string(ready));
            code = kExitListen;
            break;
        }
        zvte_socket_t *command = zvte_socket_accept(listener);
        if (command != nullptr) Session(++clients, command, daemon).run();  // else it went first
    }
    leave_endpoint(listener);
    zvte_socket_delete(listener);
    if (stop_signal() != 0) log_line("stopping on " + signal_name(stop_signal()));
    // Only its own socket: another daemon may have taken the path over since.
    log_line(path.remove_own() ? "stopped; removed " + options.socket_path
                               : "stopped; " + options.socket_path +
                                     " is no longer the socket it created, left it alone");
    return code;
}

}  // namespace
}  // namespace zvt_simulator

int main(int argc, char **argv) {
    zvt_simulator::Options options;
    zvt_tools::ToolFrame frame = {
        zvt_simulator::kTool,
        [&](std::string *error) { return zvt_simulator::parse(argc, argv, &options, error); },
        zvt_simulator::usage_text, [&] { return zvt_simulator::serve(options); }};
    frame.documents = true;
    return zvt_tools::run_tool(argc, argv, frame);
}
