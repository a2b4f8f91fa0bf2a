/*
 * Derives command replies and event payloads from small integers, so that a client can recompute
 * what it should receive. A request is hashed to a key, and the response code and reply items are
 * pure functions of that key; events are rewritten from a sequence number in the same way. The
 * event stream draws from a seeded generator on its own thread and posts to the client's channel.
 * Its mutex guards the stop flag, while the generator state belongs to the stream thread once that
 * runs.
 */
#include "checkable.h"

#include <stdio.h>

#include "protocol.h"

namespace zvt_simulator {
namespace {

using zvt_tools::append_bytes;

Bytes word_bytes(uint32_t value) {
    Bytes bytes;
    append_bytes(&bytes, value);
    return bytes;
}

Bytes long_bytes(uint64_t value) {
    Bytes bytes;
    append_bytes(&bytes, value);
    return bytes;
}

// n bytes counting up from the low byte of start.
Bytes filled(uint32_t start, uint32_t n) {
    // The cast keeps the low byte, so the count wraps: start 0xfe with n = 4 gives fe, ff, 00, 01.
    Bytes bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

// Advances the state by a fixed odd step, then mixes a copy of it. The step comes first, so a seed
// of 0 works like any other, and equal seeds repeat the same series.
uint64_t splitmix64(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A rate of 50 gives 20 ms. Zero or a negative rate gives a zero period, which start() takes as no
// stream at all.
std::chrono::nanoseconds period_of(double rate) {
    return std::chrono::nanoseconds(rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0);
}

}  // namespace

uint32_t request_key(uint32_t command, const Bytes &payload) {
    uint32_t hash = 0x811c9dc5u;
    // The command goes in low byte first by shifting, so the key does not depend on the host's
    // byte order.
    for (int i = 0; i < 4; ++i) hash = (hash ^ ((command >> (8 * i)) & 0xffu)) * 0x01000193u;
    for (uint8_t byte : payload) hash = (hash ^ byte) * 0x01000193u;
    // FNV-1a's low bits follow the last byte closely; the finaliser spreads every bit over all.
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}

uint32_t derived_response(uint32_t key) {
    static const uint32_t kCodes[] = {ZVTE_RESPONSE_OK, ZVTE_RESPONSE_FAILURE,
                                      ZVTE_RESPONSE_NOT_SUPPORTED};
    return kCodes[key % 3];
}

bool derive_reply(uint32_t command, uint32_t key, Bytes *reply, std::string *detail) {
    char text[96];
    switch (command) {
        case ZVTE_CMD_LEGACY_DB_PRE_UPGRADE: {
            // The key fills the upper half and its complement the lower: key 1 gives
            // 0x00000001fffffffe.
            const uint64_t value = (static_cast<uint64_t>(key) << 32) | static_cast<uint32_t>(~key);
            *reply = long_bytes(value);
            snprintf(text, sizeof(text), "value 0x%016llx (derived)",
                     static_cast<unsigned long long>(value));
            break;
        }
        case ZVTE_CMD_LEGACY_DB_UPGRADE: {
            // At most five identifiers: the Java bridge has room for five.
            const uint32_t count = key % 6;
            *reply = word_bytes(count);
            // Key 8 gives a count of 2 and the identifiers 9 and 10. The sum wraps at 32 bits, so
            // key 0xffffffff gives 3 identifiers: 0, 1 and 2.
            for (uint32_t i = 1; i <= count; ++i) append_bytes(reply, key + i);
            snprintf(text, sizeof(text), "%u finger identifiers from %u (derived)", count, key + 1);
            break;
        }
        case ZVTE_CMD_GET_NAVIGATION_CONFIG: {
            // Flag words 0 to 2 and the inverted flag words 16 and 17 are bits 0 to 4 of the key;
            // every other word i is key + i.
            reply->clear();
            for (uint32_t i = 0; i < sizeof(zvte_navigation_config) / 4; ++i) {
                // For key 0x12 (binary 10010), words 0 to 2 are 0, 1, 0, word 3 is 0x15, and words
                // 16 and 17 take bits 3 and 4, giving 0 and 1.
                uint32_t word = key + i;
                if (i < 3) word = (key >> i) & 1;
                if (i >= 16) word = (key >> (i - 13)) & 1;
                append_bytes(reply, word);
            }
            snprintf(text, sizeof(text), "navigation record from key 0x%08x (derived)", key);
            break;
        }
        default:
            // Leaves before text is copied to *detail, as text is filled only in the cases above.
            return false;
    }
    *detail = text;
    return true;
}

void sequence_event(Event *event, uint32_t sequence) {
    // Multiplying by an odd number modulo 2^32 maps different sequence numbers to different words,
    // so the mixed value identifies the event as well as the number does.
    const uint32_t mixed = sequence * 2654435761u;
    std::vector<zvt_tools::EventValue> &items = event->values;
    switch (event->word) {
        case ZVTE_CB_AUTHENTICATED: {
            const uint64_t finger = (static_cast<uint64_t>(sequence) << 32) | mixed;
            // The number sits in the upper half of the first long, and the second long is its
            // complement. The block length cycles through 0 to 31, so sequence 32 sends an empty
            // block and 33 a single byte.
            items = {sequence, finger, ~finger, filled(mixed, sequence % 32)};
            break;
        }
        case ZVTE_CB_AUTHENTICATED_INFO:
            items = {sequence};
            break;
        case ZVTE_CB_IMAGESUBSCRIPTIONRESULT:
            // The two lengths cycle separately: sequence 20 gives blocks of 20 and 4 bytes, both
            // starting at the low byte of the mixed word.
            items = {mixed, sequence, filled(mixed, sequence % 64), filled(mixed, sequence % 16)};
            break;
        default:
            // Returning here keeps the payload and also skips the summary suffix, so the log shows
            // a number only for rewritten events.
            if (!zvt_tools::is_test_result_event(event->word)) return;
            // Qualifier 0: the Java side receives the result word as it is.
            items = {uint64_t(0), sequence};
            break;
    }
    event->summary += " (sequence " + std::to_string(sequence) + ")";
}

EventStream::EventStream(EventChannel &events, const Sensor &sensor, double rate, uint64_t seed)
    : events_(events), sensor_(sensor), period_(period_of(rate)), state_(seed) {}

EventStream::~EventStream() { stop(); }

void EventStream::start() {
    if (period_.count() == 0) return;
    thread_ = std::thread(&EventStream::run, this);
}

void EventStream::stop() {
    {
        // The flag is set under the mutex so that run() cannot miss the wake-up between testing it
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // Joined after the lock is released, because run() must take the mutex again before it can see
    // the flag. A stream that never started, or was already stopped, is not joinable.
    if (thread_.joinable()) thread_.join();
}

void EventStream::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The first deadline is now, so the first event goes out without waiting a period.
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
        // Steady: a late tick does not bring a burst after it.
        next = std::max(next + period_, std::chrono::steady_clock::now());
        Event event = next_event();
        // Posting takes the channel's own mutex, so this one is released first and stop() can set
        // its flag meanwhile.
        lock.unlock();
        events_.post(std::move(event));
        lock.lock();
    }
}

Event EventStream::next_event() {
    // Every event word but the injection request.
    static const int32_t kKinds[] = {
        ZVTE_CB_AUTHENTICATED,          ZVTE_CB_AUTHENTICATED_INFO,
        ZVTE_CB_IS_USER_ID_VALID,       ZVTE_CB_SELFTESTRESULT,
        ZVTE_CB_CHECKERBOARDTESTRESULT, ZVTE_CB_IMAGEQUALITYTESTRESULT,
        ZVTE_CB_IMAGECAPACITANCETESTRESULT, ZVTE_CB_IMAGESUBSCRIPTIONRESULT,
        ZVTE_CB_GETSENSORDIMENSIONSRESULT,  ZVTE_CB_RESETPIXELRESULT,
        ZVTE_CB_AFDCALIBRATIONRESULT,   ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT,
        ZVTE_CB_AFDRUBBERSTAMPRESULT,
    };
    // One draw serves the whole event: its remainder modulo 13 picks the kind and its upper 32
    // bits seed the contents. For a given seed and sensor the series of events is therefore fixed,
    // whatever the timing.
    const uint64_t random = splitmix64(&state_);
    const int32_t kind = kKinds[random % (sizeof(kKinds) / sizeof(kKinds[0]))];
    const uint32_t value = static_cast<uint32_t>(random >> 32);
    Event event(kind, "random");
    // These two kinds have a limited range, a yes or no and the real sensor size, so they skip the
    // generic filling below.
    switch (kind) {
        case ZVTE_CB_IS_USER_ID_VALID:
            return event.add(value & 1);
        case ZVTE_CB_GETSENSORDIMENSIONSRESULT:
            return event.add(sensor_.width).add(sensor_.height);
        default:
            break;
    }
    // Words and blocks of random content, item by item as the event's table lists them.
    const zvt_tools::ItemList payload = zvt_tools::find_event(kind)->payload;
    for (int i = 0; i < payload.count; ++i) {
        const uint32_t item_value = value + static_cast<uint32_t>(i);
        switch (payload.items[i].kind) {
            case zvt_tools::ItemKind::kByte: event.add(static_cast<uint8_t>(item_value)); break;
            case zvt_tools::ItemKind::kWord: event.add(item_value); break;
            case zvt_tools::ItemKind::kLong: event.add(random + i); break;
            // Both the length and the first byte come from the item's value: 130 gives 2 bytes,
            // 0x82 and 0x83.
            case zvt_tools::ItemKind::kBlock: event.add(filled(item_value, item_value % 64)); break;
            case zvt_tools::ItemKind::kRecord:
            case zvt_tools::ItemKind::kWordList: break;  // no event carries these
        }
    }
    return event;
}

}  // namespace zvt_simulator
