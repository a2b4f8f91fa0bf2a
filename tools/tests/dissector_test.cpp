// The Wireshark dissector (tools/wireshark/zvt.lua and the tables generated from the protocol
// description), run by tshark over captures the writer made: every command with its reply,
// every event and an injection answer, cut into packets at awkward places, each decoded field
// against the value the test wrote; and the frames it cannot follow, marked.

#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "test_support.h"
#include "tshark.h"
#include "zvt_protocol.h"

namespace {

namespace proto = zvt_protocol;
using json = nlohmann::json;
using zvt_tools::capture::Direction;
using zvt_tools::capture::Interface;
using zvt_tools::capture::Note;
using zvt_tools::capture::NoteKind;
using zvt_tools::capture::Side;
using zvt_tools::capture::Writer;
using Bytes = std::vector<uint8_t>;

void put(Bytes *bytes, uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Bytes as tshark shows a byte field: "0a:1b:2c".
std::string colon_hex(const Bytes &bytes) {
    std::string out;
    for (uint8_t byte : bytes) {
        char two[4];
        snprintf(two, sizeof(two), "%s%02x", out.empty() ? "" : ":", byte);
        out += two;
    }
    return out;
}

std::string key(const char *field) { return std::string("zvte.field.") + field; }

// A record's bytes, field by field from the description, and its fields as tshark shows them,
// flat among the frame's items and without padding (an unsigned field with no Java counterpart),
// as zvt_trace --json lists them: integers and flags as signed words, unsigned fields at their
// width, a text up to its NUL (the first text fills its field, with no NUL), the valid bytes of
// a byte field as its size says.
Bytes record_bytes(const proto::Record &record, uint32_t seed, json *shown) {
    Bytes bytes;
    bool first_text = true;
    for (uint32_t i = 0; i < record.field_count; ++i) {
        const proto::Field &f = record.fields[i];
        const std::string name = key(f.name);
        switch (f.kind) {
            case proto::FieldKind::kFlag:
            case proto::FieldKind::kInvertedFlag:
            case proto::FieldKind::kInteger: {
                const int32_t value = f.kind == proto::FieldKind::kInteger
                                          ? -static_cast<int32_t>(100 * i + seed)
                                          : static_cast<int32_t>((i + seed) % 2);
                put(&bytes, static_cast<uint32_t>(value), 4);
                (*shown)[name] = std::to_string(value);
                break;
            }
            case proto::FieldKind::kUnsigned:
            case proto::FieldKind::kSize: {
                const uint64_t value = f.kind == proto::FieldKind::kSize
                                           ? 5
                                           : 0xf1f2f3f4f5f6f7f8u >> (64 - 8 * f.width);
                put(&bytes, value, f.width);
                if (f.kind == proto::FieldKind::kSize || f.java != nullptr)
                    (*shown)[name] = std::to_string(value);
                break;
            }
            case proto::FieldKind::kText: {
                std::string text = first_text ? std::string(f.width, 'L') : "T" + std::to_string(i);
                first_text = false;
                Bytes field(text.begin(), text.end());
                field.resize(f.width, 'x');
                if (text.size() < f.width) field[text.size()] = 0;
                bytes.insert(bytes.end(), field.begin(), field.end());
                (*shown)[name] = text;
                break;
            }
            case proto::FieldKind::kBytes: {
                Bytes field;
                for (uint32_t k = 0; k < f.width; ++k)
                    field.push_back(static_cast<uint8_t>(0xa0 + k));
                bytes.insert(bytes.end(), field.begin(), field.end());
                (*shown)[name] = colon_hex(Bytes(field.begin(), field.begin() + 5));
                break;
            }
        }
    }
    return bytes;
}

// Appends the items of a frame with values of the test's choosing (seed makes them differ from
// frame to frame) and adds what tshark shows for each to `shown`, by its field key.
void add_items(const proto::Items &items, uint32_t seed, Bytes *bytes, json *shown) {
    for (uint32_t i = 0; i < items.count; ++i) {
        const proto::Item &item = items[i];
        const std::string name = key(item.field);
        const uint32_t width = proto::fixed_width(item);
        if (item.kind == proto::Kind::kRecord) {
            const Bytes record = record_bytes(*item.record, seed, shown);
            bytes->insert(bytes->end(), record.begin(), record.end());
        } else if (item.kind == proto::Kind::kCount) {
            const std::string list = key(items[++i].field);
            const std::vector<uint32_t> words = {7 + seed, 0xfffffff0u, 9};
            put(bytes, words.size(), 4);
            (*shown)[name] = std::to_string(words.size());
            (*shown)[list + ".count"] = std::to_string(words.size());
            for (uint32_t word : words) {
                put(bytes, word, 4);
                (*shown)[list].push_back(std::to_string(word));
            }
        } else if (width > 0) {
            // Signed values negative, unsigned ones with the top bit set, hex ones at their width.
            const uint64_t top = uint64_t{1} << (8 * width - 1);
            const uint64_t value = item.show == proto::Show::kSigned
                                       ? (0 - uint64_t{seed} - 2) & (top * 2 - 1)
                                       : top + 0x12345 * seed % top;
            put(bytes, value, width);
            char text[32];
            if (item.show == proto::Show::kHex) {
                snprintf(text, sizeof(text), "0x%0*llx", static_cast<int>(2 * width),
                         static_cast<unsigned long long>(value));
            } else if (item.show == proto::Show::kSigned) {
                snprintf(text, sizeof(text), "%lld", -static_cast<long long>(seed) - 2);
            } else {
                snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
            }
            (*shown)[name] = text;
        } else {
            // A block (an empty one for the second of a frame), a text with its NUL, an answer.
            Bytes body;
            if (item.kind == proto::Kind::kText) {
                const std::string text = "/data/zvt/legacy" + std::to_string(seed) + ".db";
                body.assign(text.begin(), text.end());
                body.push_back(0);
                (*shown)[name + "_tree"][name + ".text"] = text;
            } else if (i == 0 || items[i - 1].kind != proto::Kind::kBlock) {
                for (uint32_t k = 0; k < 3 + seed % 7; ++k)
                    body.push_back(static_cast<uint8_t>(seed * 31 + k));
            }
            put(bytes, body.size(), 4);
            bytes->insert(bytes->end(), body.begin(), body.end());
            (*shown)[name] = colon_hex(body);
            (*shown)[name + "_tree"][name + ".length"] = std::to_string(body.size());
        }
    }
}

// The items of an event that the daemon sends, and those the library answers with.
proto::Items event_items(const proto::Event &event, bool answer, std::vector<proto::Item> *out) {
    for (const proto::Item &item : event.payload) {
        if ((item.kind == proto::Kind::kAnswer) == answer) out->push_back(item);
    }
    return proto::Items{out->data(), static_cast<uint32_t>(out->size())};
}

// What tshark shows for a frame or a note: its type and its subtree.
struct Shown {
    std::string type;
    json tree;
    bool operator==(const Shown &other) const { return type == other.type && tree == other.tree; }
};
std::ostream &operator<<(std::ostream &out, const Shown &shown) {
    return out << shown.type << " " << shown.tree.dump();
}

struct Planned {
    Bytes bytes;
    Shown shown;
};

// The capture as the test lays it out: each stream's frames cut into packets of sizes from a
// pattern that splits items (a length word, a record, a block) and puts several frames in one
// packet; what tshark must show per packet; how far the frames were split.
class Layout {
public:
    void frames(Interface channel, Direction direction, const std::vector<Planned> &frames) {
        Bytes stream;
        std::vector<size_t> ends;
        for (const Planned &frame : frames) {
            stream.insert(stream.end(), frame.bytes.begin(), frame.bytes.end());
            ends.push_back(stream.size());
        }
        std::vector<size_t> packets_of(frames.size(), 0);
        for (size_t at = 0; at < stream.size();) {
            const size_t size = std::min(kPattern[cut_++ % kPattern.size()], stream.size() - at);
            Bytes packet(stream.begin() + at, stream.begin() + at + size);
            packets.push_back({time_++, channel, direction, packet, {}});
            shown.emplace_back();
            for (size_t i = 0; i < frames.size(); ++i) {
                const size_t start = i == 0 ? 0 : ends[i - 1];
                if (start < at + size && ends[i] > at) ++packets_of[i];
                if (ends[i] > at && ends[i] <= at + size) shown.back().push_back(frames[i].shown);
            }
            most_frames_in_a_packet = std::max(most_frames_in_a_packet, shown.back().size());
            at += size;
        }
        for (size_t count : packets_of)
            most_packets_of_a_frame = std::max(most_packets_of_a_frame, count);
    }
    void note(const Note &note, const json &tree) {
        packets.push_back({time_++, Interface::kNotes, Direction::kToDaemon, {}, note});
        shown.push_back({{zvt_tools::capture::kNoteNames[static_cast<int>(note.kind)], tree}});
    }
    // Writes the capture to path.
    void write(const std::string &path) const {
        FILE *file = fopen(path.c_str(), "wbx");
        ASSERT_NE(file, nullptr);
        Writer writer(fileno(file));
        ASSERT_TRUE(writer.start("zvt_trace 1.1.0"));
        for (const Packet &p : packets) {
            const bool written = p.channel == Interface::kNotes
                                     ? writer.note(p.time_ns, p.note)
                                     : writer.read(p.time_ns, p.channel, p.direction,
                                                   p.bytes.data(), p.bytes.size());
            ASSERT_TRUE(written) << writer.error();
        }
        fclose(file);
    }

    struct Packet {
        uint64_t time_ns;
        Interface channel;
        Direction direction;
        Bytes bytes;
        Note note;
    };
    std::vector<Packet> packets;
    std::vector<std::vector<Shown>> shown;  // per packet: what completes in it
    size_t most_packets_of_a_frame = 0;
    size_t most_frames_in_a_packet = 0;

private:
    const std::vector<size_t> kPattern = {1, 6, 2, 11, 3, 29, 5, 64, 4, 7};
    size_t cut_ = 0;
    uint64_t time_ = 1700000000000000000u;
};

// The frames and notes tshark shows, packet by packet, from its -T json output.
std::vector<std::vector<Shown>> shown_by_tshark(const json &packets, std::vector<json> *layers) {
    std::vector<std::vector<Shown>> all;
    for (const json &packet : packets) {
        const json &zvte = packet["_source"]["layers"]["zvte"];
        layers->push_back(zvte);
        all.emplace_back();
        if (!zvte.contains("zvte.type")) continue;
        const json types =
            zvte["zvte.type"].is_array() ? zvte["zvte.type"] : json::array({zvte["zvte.type"]});
        json trees = zvte.value("zvte.type_tree", json());
        if (!trees.is_array()) trees = json::array({trees});
        for (size_t i = 0; i < types.size(); ++i) {
            all.back().push_back({types[i], i < trees.size() ? trees[i] : json()});
        }
    }
    return all;
}

json run_dissector(const std::string &path) {
    const zvt_tools_test::Finished done =
        zvt_tools_test::run_tshark(path, {"-T", "json", "--no-duplicate-keys", "-J", "zvte"},
                                   zvt_tools_test::dissector_files());
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.err, "");
    return json::parse(done.out, nullptr, false);
}

const uint32_t kResponses[] = {ZVTE_RESPONSE_OK, ZVTE_RESPONSE_FAILURE, ZVTE_RESPONSE_NOT_SUPPORTED,
                               0xfffffff9u};
// As zvt_trace --json names them; the code itself in hex at its width.
const char *const kResponseNames[] = {"OK", "FAILURE", "NOT_SUPPORTED", "code 0xFFFFFFF9"};
const char *const kResponseCodes[] = {"0x00c03d06", "0x00c03d07", "0x00c03d08", "0xfffffff9"};

// Every command of the description with its reply: three commands, then their three replies.
void plan_commands(Layout *layout) {
    std::vector<Planned> commands, replies;
    for (uint32_t i = 0; i < proto::kCommandCount; ++i) {
        const proto::Command &c = proto::kCommands[i];
        const json named = {{"zvte.command", c.name}, {"zvte.number", std::to_string(c.word)}};
        Planned command{{}, {"command", named}}, reply{{}, {"reply", named}};
        put(&command.bytes, c.word, 4);
        add_items(c.payload, i, &command.bytes, &command.shown.tree);
        add_items(c.reply, i, &reply.bytes, &reply.shown.tree);
        put(&reply.bytes, kResponses[i % 4], 4);
        reply.shown.tree["zvte.response"] = kResponseCodes[i % 4];
        reply.shown.tree["zvte.response_name"] = kResponseNames[i % 4];
        commands.push_back(command);
        replies.push_back(reply);
        if (commands.size() == 3 || i + 1 == proto::kCommandCount) {
            layout->frames(Interface::kCommand, Direction::kToDaemon, commands);
            layout->frames(Interface::kCommand, Direction::kFromDaemon, replies);
            commands.clear();
            replies.clear();
        }
    }
}

// Every event of the description, and the answer to an injection request after it.
void plan_events(Layout *layout) {
    std::vector<Planned> events;
    for (uint32_t i = 0; i < proto::kEventCount; ++i) {
        const proto::Event &e = proto::kEvents[i];
        const json named = {{"zvte.event", e.constant}, {"zvte.word", std::to_string(e.word)}};
        Planned event{{}, {"event", named}};
        put(&event.bytes, e.word, 4);
        std::vector<proto::Item> down, back;
        add_items(event_items(e, false, &down), i, &event.bytes, &event.shown.tree);
        events.push_back(event);
        const proto::Items answered = event_items(e, true, &back);
        if (answered.count > 0) {
            Planned answer{{}, {"answer", json::object()}};
            add_items(answered, i, &answer.bytes, &answer.shown.tree);
            layout->frames(Interface::kEvent, Direction::kFromDaemon, events);
            layout->frames(Interface::kEvent, Direction::kToDaemon, {answer});
            events.clear();
        }
    }
    layout->frames(Interface::kEvent, Direction::kFromDaemon, events);
}

TEST(Dissector, DecodesEveryFrameFieldByField) {
    Layout layout;
    layout.note({NoteKind::kConnect, 1}, {{"zvte.client", "1"}});
    layout.note({NoteKind::kEventChannel, 1, 0xa5},
                {{"zvte.client", "1"}, {"zvte.data_byte", "165"}});
    plan_commands(&layout);
    plan_events(&layout);
    layout.note({NoteKind::kClose, 1, 0, Interface::kEvent, Side::kDaemon},
                {{"zvte.client", "1"}, {"zvte.channel", "event"}, {"zvte.by", "daemon"}});
    layout.note({NoteKind::kStop, 0}, {{"zvte.client", "0"}});
    // The cuts put a frame over three packets or more and two frames or more in one packet.
    EXPECT_GE(layout.most_packets_of_a_frame, 3u);
    EXPECT_GE(layout.most_frames_in_a_packet, 2u);

    zvt_test::TempDir dir;
    layout.write(dir.path("every.pcapng"));
    const json packets = run_dissector(dir.path("every.pcapng"));
    ASSERT_TRUE(packets.is_array());
    ASSERT_EQ(packets.size(), layout.packets.size());
    std::vector<json> layers;
    const std::vector<std::vector<Shown>> shown = shown_by_tshark(packets, &layers);
    for (size_t i = 0; i < layout.packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i + 1));
        EXPECT_EQ(shown[i], layout.shown[i]);
        const Layout::Packet &p = layout.packets[i];
        if (p.channel == Interface::kNotes) continue;
        EXPECT_EQ(layers[i]["zvte.channel"],
                  p.channel == Interface::kCommand ? "command" : "event");
        EXPECT_EQ(layers[i]["zvte.dir"],
                  p.direction == Direction::kToDaemon ? "client->daemon" : "daemon->client");
        EXPECT_EQ(layers[i]["zvte.client"], "1");
    }
}

// Every expert message in a packet's tree, depth first.
void expert_messages(const json &tree, std::vector<std::string> *out) {
    if (tree.is_array()) {
        for (const json &item : tree) expert_messages(item, out);
    } else if (tree.is_object()) {
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (it.key() == "_ws.expert.message") out->push_back(it.value());
            expert_messages(it.value(), out);
        }
    }
}

struct Unfollowable {
    const char *name;
    Interface channel;
    Direction direction;
    Bytes bytes;
    std::vector<std::string> messages;  // of the packet
};

// What the dissector cannot follow is marked with its reason, and so is every later byte of that
// stream; a close inside a frame is marked on the close. A new client starts afresh.
TEST(Dissector, MarksWhatItCannotFollow) {
    const Bytes selftest = {8, 0, 0, 0};
    const std::vector<Unfollowable> cases = {
        {"unknown command word",
         Interface::kCommand,
         Direction::kToDaemon,
         {99, 0, 0, 0, 1, 2},
         {"unknown command word 99", "2 bytes not decoded after unknown command word 99"}},
        {"unknown event word",
         Interface::kEvent,
         Direction::kFromDaemon,
         {17, 0, 0, 0, 1},
         {"unknown event word 17", "1 bytes not decoded after unknown event word 17"}},
        {"reply with no command",
         Interface::kCommand,
         Direction::kFromDaemon,
         {6, 0x3d, 0xc0, 0},
         {"a reply with no command waiting for it",
          "4 bytes not decoded after a reply with no command waiting for it"}},
        {"answer with no request",
         Interface::kEvent,
         Direction::kToDaemon,
         {0, 0, 0, 0},
         {"an answer with no request waiting for it",
          "4 bytes not decoded after an answer with no request waiting for it"}},
    };
    Layout layout;
    uint32_t client = 1;
    std::map<uint32_t, std::vector<std::string>> expected;
    for (const Unfollowable &c : cases) {
        layout.note({NoteKind::kConnect, ++client}, {});
        layout.packets.push_back({0, c.channel, c.direction, c.bytes, {}});
        expected[client] = c.messages;
        // The stream stays lost: the next frame on it is not decoded either.
        layout.packets.push_back({0, c.channel, c.direction, selftest, {}});
        const std::string reason = c.messages[0];
        expected[client].push_back("4 bytes not decoded after " + reason);
    }
    // A channel that closes inside a frame: six bytes of verify-user.
    layout.note({NoteKind::kConnect, ++client}, {});
    layout.packets.push_back(
        {0, Interface::kCommand, Direction::kToDaemon, {2, 0, 0, 0, 5, 0}, {}});
    layout.note({NoteKind::kClose, client, 0, Interface::kCommand, Side::kLibrary}, {});
    expected[client] = {"6 bytes of a frame cut short by the close"};
    // Then a client whose command is decoded as usual.
    layout.note({NoteKind::kConnect, ++client}, {});
    layout.packets.push_back({0, Interface::kCommand, Direction::kToDaemon, selftest, {}});
    expected[client] = {};

    zvt_test::TempDir dir;
    layout.write(dir.path("lost.pcapng"));
    const json packets = run_dissector(dir.path("lost.pcapng"));
    ASSERT_TRUE(packets.is_array());
    std::map<uint32_t, std::vector<std::string>> marked;
    std::vector<json> layers;
    shown_by_tshark(packets, &layers);
    for (const json &zvte : layers) {
        const uint32_t number = std::stoul(zvte.value("zvte.client", std::string("0")));
        expert_messages(zvte, &marked[number]);
    }
    for (auto *messages : {&marked, &expected}) {
        for (auto &client : *messages) std::sort(client.second.begin(), client.second.end());
    }
    EXPECT_EQ(marked, expected);
    EXPECT_EQ(layers.back()["zvte.type_tree"]["zvte.command"], "selftest");
}

}  // namespace
