// The simulator's checkable mode against a client made of plain POSIX calls: answers derived
// from the request (--derived-answers), events that carry their channel's sequence number
// (--sequence-events) and the seeded random event stream (--event-rate, --seed), byte for byte
// as its help text states them.

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"
#include "wire_client.h"
#include "zvte.h"

namespace zvt_tools_test {
namespace {

using zvt_test::concat;
using zvt_test::words;

constexpr uint32_t kCodes[] = {ZVTE_RESPONSE_OK, ZVTE_RESPONSE_FAILURE,
                               ZVTE_RESPONSE_NOT_SUPPORTED};

// The help text's key: FNV-1a over the request's bytes, then MurmurHash3's finaliser.
uint32_t key_of(const Bytes &request) {
    uint32_t h = 2166136261u;
    for (uint8_t b : request) h = (h ^ b) * 16777619u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    return h ^ (h >> 16);
}

Bytes code_of(const Bytes &request) { return words({kCodes[key_of(request) % 3]}); }

// n bytes from the low byte of start upwards, a length word first.
Bytes counted_block(uint32_t start, uint32_t n) {
    Bytes bytes;
    for (uint32_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(start + i));
    return block(bytes);
}

struct Derived {
    const char *name;
    Bytes request;
    Bytes reply_items;  // before the response code
};

TEST(SimulatorCheckable, DerivedAnswersFollowTheRequest) {
    Simulator simulator({"--derived-answers", "--respond", "authenticator-cancel=7"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    // The key, pinned once: the rule must not drift from the help text.
    ASSERT_EQ(key_of(words({8})), 0x907b93b9u);

    const uint32_t nav = key_of(words({19}));
    Bytes navigation;
    for (uint32_t i = 0; i < 18; ++i) {
        uint32_t word = nav + i;
        if (i < 3) word = (nav >> i) & 1;
        if (i >= 16) word = (nav >> (i - 13)) & 1;
        navigation = concat({navigation, words({word})});
    }
    const uint32_t pre = key_of(words({15}));
    const Bytes upgrade = concat({words({16}), block({1, 2}), words({0xFFFFFFF9}),
                                  block(text(std::string("abc\0", 4)))});
    const uint32_t up = key_of(upgrade);
    Bytes ids = words({up % 6});
    for (uint32_t i = 1; i <= up % 6; ++i) ids = concat({ids, words({up + i})});

    const std::vector<Derived> cases = {
        {"selftest", words({8}), {}},
        {"capture 0", words({6, 0}), {}},
        {"capture 1", words({6, 1}), {}},
        {"capture 2", words({6, 2}), {}},
        {"capture 3", words({6, 3}), {}},
        {"navigation on", words({17, 1}), {}},
        {"navigation off", words({17, 0}), {}},
        {"verify-user", concat({words({2}), block(text("owner")), block(text("demo"))}), {}},
        {"is-user-id-valid", concat({words({4}), block(text("someone"))}), {}},
        {"config-navigation", concat({words({18}), words({1, 0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                         14, 15, 16, 17, 0, 1})}), {}},
        {"get-navigation-config", words({19}), navigation},
        {"legacy-db-pre-upgrade", words({15}),
         u64((static_cast<uint64_t>(pre) << 32) | static_cast<uint32_t>(~pre))},
        {"legacy-db-upgrade", upgrade, ids},
    };
    for (const Derived &c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.request);
        const Bytes expected = concat({c.reply_items, code_of(c.request)});
        EXPECT_EQ(client.read(client.command(), expected.size()), expected);
        EXPECT_TRUE(client.silent(client.command(), 0));
    }
    // --respond still wins over the derived code.
    client.send(words({3}));
    EXPECT_EQ(client.read(client.command(), 4), words({7}));
    // The capture flags give all three codes: a caller can tell its answer from another's.
    std::vector<bool> seen(3);
    for (uint32_t flags = 0; flags < 4; ++flags) seen[key_of(words({6, flags})) % 3] = true;
    EXPECT_EQ(seen, std::vector<bool>({true, true, true}));
}

// The payload of numbered event S, as the help text gives it.
Bytes numbered(uint32_t word, uint32_t s) {
    const uint32_t m = s * 2654435761u;
    switch (word) {
        case ZVTE_CB_AUTHENTICATED: {
            const uint64_t finger = (static_cast<uint64_t>(s) << 32) | m;
            return concat({words({word, s}), u64(finger), u64(~finger), counted_block(m, s % 32)});
        }
        case ZVTE_CB_AUTHENTICATED_INFO:
            return words({word, s});
        case ZVTE_CB_IMAGESUBSCRIPTIONRESULT:
            return concat({words({word, m, s}), counted_block(m, s % 64), counted_block(m, s % 16)});
        default:
            return words({word, 0, s});
    }
}

struct Sequenced {
    const char *name;
    Bytes request;
    Bytes events;
};

TEST(SimulatorCheckable, SequencedEventsCarryTheirNumber) {
    Simulator simulator({"--sequence-events", "--frame-rate", "1000"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    const std::vector<Sequenced> cases = {
        {"selftest", words({8}), numbered(6, 1)},
        {"verify-user", concat({words({2}), block(text("owner")), block(text("x"))}),
         concat({numbered(4, 2), numbered(3, 3)})},
        // Validity and dimensions keep their payload and use up a number.
        {"is-user-id-valid", concat({words({4}), block(text("owner"))}), concat({words({5}), Bytes{1}})},
        {"get-sensor-dimensions", words({14}), concat({words({11}), Bytes{128, 160}})},
        {"resetpixeltest", words({22}), numbered(13, 6)},
        {"start-imagesubscription", words({12}), numbered(10, 7)},
    };
    for (const Sequenced &c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.request);
        EXPECT_EQ(client.read(client.command(), 4), words({ZVTE_RESPONSE_OK}));
        EXPECT_EQ(client.read(client.event(), c.events.size()), c.events);
    }
    // The frames go on numbered: the next one is 8.
    const Bytes next = numbered(10, 8);
    EXPECT_EQ(client.read(client.event(), next.size()), next);
}

// Reads one event off the stream by the payload shapes of the protocol; empty at its end.
Bytes read_event(WireClient &client) {
    Bytes event = client.read(client.event(), 4);
    if (event.size() < 4) return {};
    const uint32_t word = event[0] | event[1] << 8 | event[2] << 16 | static_cast<uint32_t>(event[3]) << 24;
    auto take = [&](size_t n) { event = concat({event, client.read(client.event(), n)}); };
    auto take_block = [&] {
        const Bytes length = client.read(client.event(), 4);
        event = concat({event, length});
        if (length.size() == 4) take(length[0] | length[1] << 8 | length[2] << 16 | length[3] << 24);
    };
    switch (word) {
        case ZVTE_CB_AUTHENTICATED: take(20); take_block(); break;
        case ZVTE_CB_AUTHENTICATED_INFO: take(4); break;
        case ZVTE_CB_IS_USER_ID_VALID: take(1); break;
        case ZVTE_CB_IMAGESUBSCRIPTIONRESULT: take(8); take_block(); take_block(); break;
        case ZVTE_CB_GETSENSORDIMENSIONSRESULT: take(2); break;
        default:
            EXPECT_TRUE(word >= 6 && word <= 16 && word != 10 && word != 11 && word != 12) << word;
            take(8);
            break;
    }
    return event;
}

TEST(SimulatorCheckable, RandomStreamIsSeededAndNumbered) {
    constexpr int kEvents = 300;
    std::vector<std::vector<Bytes>> runs;
    for (const char *seed : {"7", "7", "8"}) {
        Simulator simulator({"--event-rate", "2000", "--seed", seed});
        WireClient client(simulator.socket_path());
        ASSERT_TRUE(client.connected());
        runs.emplace_back();
        for (int i = 0; i < kEvents; ++i) runs.back().push_back(read_event(client));
    }
    EXPECT_EQ(runs[0], runs[1]) << "one seed, one stream";
    EXPECT_NE(runs[0], runs[2]);
    std::vector<bool> kinds(17);
    for (const Bytes &event : runs[0]) kinds[event[0]] = true;
    for (int word = 3; word <= 16; ++word) EXPECT_EQ(kinds[word], word != 12) << word;

    // Numbered: every event takes the next number, those that carry it show it.
    Simulator simulator({"--event-rate", "2000", "--sequence-events"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    for (uint32_t s = 1; s <= kEvents; ++s) {
        const Bytes event = read_event(client);
        ASSERT_GE(event.size(), 4u);
        if (event[0] == ZVTE_CB_IS_USER_ID_VALID || event[0] == ZVTE_CB_GETSENSORDIMENSIONSRESULT) {
            continue;
        }
        EXPECT_EQ(event, numbered(event[0], s)) << "event " << s;
    }
}

}  // namespace
}  // namespace zvt_tools_test
