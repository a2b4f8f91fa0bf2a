// The shared layer against expected bytes written out by hand: the text rules, the encoder, the
// frame reader, and every command of the protocol description through its library call.

#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plain_daemon.h"
#include "process.h"
#include "wire.h"
#include "zvte.h"

namespace {

struct TextCase {
    const char *name;
    std::string in;
    std::string json;    // json_string's literal
    std::string quoted;  // quoted_text's
    std::string xml;     // xml_text's
};

// One rule for daemon text: JSON is valid UTF-8 (U+FFFD for a byte that is no UTF-8, control
// characters escaped, "€" kept), text output escapes the same characters as C does, XML carries
// what it can and U+FFFD for the rest.
TEST(SharedText, DaemonTextIsEscapedOneWay) {
    const std::vector<TextCase> cases = {
        {"plain", "abc", "\"abc\"", "\"abc\"", "abc"},
        {"quote and backslash", "a\"\\", R"("a\"\\")", R"("a\"\\")", "a&quot;\\"},
        {"controls", std::string("\x01\n\t\r\x7f", 5), R"("\u0001\n\t\r\u007f")",
         R"("\x01\n\t\r\x7f")", "\xef\xbf\xbd&#10;&#9;&#13;\x7f"},
        {"nul", std::string("a\0b", 3), R"("a\u0000b")", R"("a\x00b")", "a\xef\xbf\xbd" "b"},
        {"unit separator, the last C0 control", "\x1f", R"("\u001f")", R"("\x1f")",
         "\xef\xbf\xbd"},
        {"space, the first character after them", " ", R"(" ")", R"(" ")", " "},
        {"euro", "\xe2\x82\xac", "\"\xe2\x82\xac\"", "\"\xe2\x82\xac\"", "\xe2\x82\xac"},
        {"invalid byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\"", R"("a\xffb")",
         "a\xef\xbf\xbd" "b"},
        {"cut sequence", "\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\xe2\x82")",
         "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\xc0\xaf")",
         "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         R"("\xed\xa0\x80")", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"C1 control", "\xc2\x85", R"("\u0085")", R"("\xc2\x85")", "\xc2\x85"},
        {"markup", "<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")",
         R"("<a href='x'>&amp;</a>")", "&lt;a href=&apos;x&apos;&gt;&amp;amp;&lt;/a&gt;"},
        {"U+FFFE and U+FFFF, no characters in XML", "\xef\xbf\xbe\xef\xbf\xbf",
         "\"\xef\xbf\xbe\xef\xbf\xbf\"", "\"\xef\xbf\xbe\xef\xbf\xbf\"",
         "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string literal = zvt_tools::json_string(c.in);
        EXPECT_EQ(literal, c.json);
        EXPECT_TRUE(nlohmann::json::accept(literal)) << literal;
        EXPECT_EQ(zvt_tools::quoted_text(c.in), c.quoted);
        EXPECT_EQ(zvt_tools::xml_text(c.in), c.xml);
    }
}

// The values of a list of items: integers in order, then blocks, texts, records and counted words
// in order.
std::vector<zvt_tools::Value> values_of(const zvt_tools::Items &items, const std::vector<uint64_t> &numbers,
                                        const std::vector<zvt_tools::Bytes> &blocks) {
    std::vector<zvt_tools::Value> values;
    size_t number = 0, block = 0;
    for (const zvt_tools::Item &item : items) {
        const bool bytes = item.kind == zvt_tools::Kind::kBlock || item.kind == zvt_tools::Kind::kText ||
                           item.kind == zvt_tools::Kind::kRecord || item.kind == zvt_tools::Kind::kCounted;
        values.push_back(bytes ? zvt_tools::bytes_value(item, blocks.at(block++))
                               : zvt_tools::number_value(item, numbers.at(number++)));
    }
    return values;
}

struct EncodingCase {
    const char *name;
    zvt_tools::Items items;
    std::vector<uint64_t> numbers;
    std::vector<zvt_tools::Bytes> blocks;
    std::vector<uint8_t> wire;
};

// Values are laid out as the protocol description gives their items, each at its width,
// little-endian; a block after its length word, a text with its NUL; counted words as they are.
TEST(SharedEncoder, LaysValuesOutAsTheDescriptionGivesThem) {
    const zvt_tools::Command &upgrade = *zvt_tools::find_command(ZVTE_CMD_LEGACY_DB_UPGRADE);
    const std::vector<EncodingCase> cases = {
        {"test result", zvt_tools::find_event(ZVTE_CB_SELFTESTRESULT)->payload, {1, 0xfffffffbu}, {},
         {1, 0, 0, 0, 0xfb, 0xff, 0xff, 0xff}},
        {"dimensions, bytes", zvt_tools::find_event(ZVTE_CB_GETSENSORDIMENSIONSRESULT)->payload, {0xc0, 0x50}, {},
         {0xc0, 0x50}},
        {"authenticated: word, two longs, a block", zvt_tools::find_event(ZVTE_CB_AUTHENTICATED)->payload,
         {0xfffffffeu, 2, 0x1122334455667788ull}, {{9, 8}},
         {0xfe, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2, 0, 0, 0, 9, 8}},
        {"injection request, nothing the daemon sends", zvt_tools::sent_items(*zvt_tools::find_event(ZVTE_CB_INJECTIMAGE)),
         {}, {}, {}},
        {"upgrade payload: a block, a signed word, a text", upgrade.payload, {0xfffffff9u}, {{1, 2}, {'/', 'x'}},
         {2, 0, 0, 0, 1, 2, 0xf9, 0xff, 0xff, 0xff, 3, 0, 0, 0, '/', 'x', 0}},
        {"upgrade reply: a count and its words", upgrade.reply, {2}, {zvt_test::words({7, 8})},
         zvt_test::words({2, 7, 8})},
        {"a record, as long as it is", zvt_tools::find_command(ZVTE_CMD_CONFIG_NAVIGATION)->payload, {}, {{5}},
         [] { zvt_tools::Bytes record(72, 0); record[0] = 5; return record; }()},
    };
    for (const EncodingCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zvt_tools::encode(values_of(c.items, c.numbers, c.blocks)), c.wire);
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const zvt_tools::Frame &frame) {
    std::vector<zvt_tools::Field> fields;
    for (const zvt_tools::Value &value : frame.items) zvt_tools::add_fields(value, &fields);
    Fields out;
    for (const zvt_tools::Field &field : fields) out.emplace_back(field.name, field.value);
    return out;
}

zvt_tools::Bytes block(const zvt_tools::Bytes &bytes) {
    return zvt_test::concat({zvt_test::words({static_cast<uint32_t>(bytes.size())}), bytes});
}

struct EventCase {
    const char *name;
    zvt_tools::Bytes wire;  // laid out by hand, little-endian
    int32_t word;
    Fields fields;
};

// One event reader: the stream decoder fed a byte at a time (the tracer, the kit) and the reads
// through the library item by item (zvtctl) give the same items, and the same fields.
TEST(SharedFrames, TheDecoderAndTheLibraryReadGiveTheSameFields) {
    using zvt_test::concat;
    using zvt_test::words;
    const std::vector<EventCase> cases = {
        {"test result", words({6, 1, 5}), 6, {{"qualifier", "1"}, {"result", "5"}}},
        {"authenticated: signed word, two longs, a block",
         concat({words({3, 0xfffffffeu}), zvt_tools_test::u64_bytes(2),
                 zvt_tools_test::u64_bytes(0x1122334455667788ull), block({9, 8})}),
         3,
         {{"result", "-2"}, {"finger_id", "2"}, {"secure_id", "0x1122334455667788"},
          {"token", "0908"}}},
        {"dimensions, bytes", concat({words({11}), zvt_tools::Bytes{0xc0, 0x50}}), 11,
         {{"width", "192"}, {"height", "80"}}},
        {"subscription frame", concat({words({10, 0xffffffffu, 7}), block({1, 2, 3}), block({4, 5})}),
         10,
         {{"image_state", "-1"}, {"sequence", "7"}, {"images_blob_bytes", "3"},
          {"dead_pixel_byte_list", "0405"}}},
        {"injection request, no payload", words({12}), 12, {}},
    };
    zvt_tools::Bytes stream;
    for (const EventCase &c : cases) stream.insert(stream.end(), c.wire.begin(), c.wire.end());

    std::vector<zvt_tools::Frame> decoded;
    zvt_tools::Expectations expectations;
    zvt_tools::StreamDecoder decoder(zvt_tools::Stream::kEvents, &expectations, 64,
                                     [&](const zvt_tools::Frame &f) { decoded.push_back(f); });
    for (uint8_t byte : stream) decoder.feed(&byte, 1, 0);
    ASSERT_EQ(decoded.size(), cases.size());

    zvt_tools_test::PlainDaemon daemon;
    bool accepted = false;
    std::thread accepting([&] { accepted = daemon.accept_client(); });
    zvte_connection *connection = zvte_connect(daemon.path().c_str());
    accepting.join();
    ASSERT_TRUE(accepted);
    ASSERT_NE(connection, nullptr);
    daemon.send(daemon.event(), stream);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        zvt_tools::Frame read;
        ASSERT_EQ(zvt_tools::read_library_event(connection, &read), 0);
        EXPECT_EQ(static_cast<int32_t>(decoded[i].word), cases[i].word);
        EXPECT_EQ(static_cast<int32_t>(read.word), cases[i].word);
        EXPECT_FALSE(decoded[i].cut);
        EXPECT_FALSE(read.cut);
        EXPECT_EQ(fields_of(decoded[i]), cases[i].fields);
        EXPECT_EQ(fields_of(read), cases[i].fields);
    }
    zvte_close(connection);
}

struct ReplyCase {
    const char *name;
    uint32_t command;
    zvt_tools::Bytes reply;  // reply items and response code
    uint32_t response;
    Fields fields;
};

// A reader that takes no more than needed() at a time stops exactly at the end of the reply:
// what the daemon sent after the response code stays unread for the next look.
TEST(SharedFrames, ReadingWhatIsNeededNeverReadsPastTheReply) {
    using zvt_test::concat;
    using zvt_test::words;
    zvte_sensor_info sensor{};
    sensor.hardware_id = 0x1234;
    sensor.vendor_data_size = 2;
    sensor.vendor_data[0] = 0xab;
    zvt_tools::Bytes record(sizeof(sensor));
    memcpy(record.data(), &sensor, sizeof(sensor));
    const std::vector<ReplyCase> cases = {
        {"no reply items", ZVTE_CMD_SELFTEST, words({0}), 0, {}},
        {"a long", ZVTE_CMD_LEGACY_DB_PRE_UPGRADE,
         concat({zvt_tools_test::u64_bytes(0x200000003ull), words({0})}), 0,
         {{"value", "8589934595"}}},
        {"a count and its words", ZVTE_CMD_LEGACY_DB_UPGRADE, words({3, 7, 8, 9, 2}), 2,
         {{"count", "3"}, {"finger_ids", "7,8,9"}}},
        {"a count of none", ZVTE_CMD_LEGACY_DB_UPGRADE, words({0, 1}), 1, {{"count", "0"}, {"finger_ids", ""}}},
        {"a record", ZVTE_CMD_GET_SENSOR_INFO, concat({record, words({0})}), 0, {}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const zvt_tools::Bytes wire = concat({c.reply, words({0xabababab})});
        zvt_tools::Expectations expectations;
        expectations.replies.push_back(c.command);
        std::vector<zvt_tools::Frame> frames;
        zvt_tools::StreamDecoder decoder(zvt_tools::Stream::kReplies, &expectations, 0,
                                         [&](const zvt_tools::Frame &f) { frames.push_back(f); });
        size_t used = 0;
        while (frames.empty() && used < wire.size()) {
            const size_t take = std::min(decoder.needed(), wire.size() - used);
            ASSERT_GT(take, 0u);
            decoder.feed(wire.data() + used, take, 0);
            used += take;
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(used, c.reply.size());
        EXPECT_EQ(frames[0].response, c.response);
        if (c.command == ZVTE_CMD_GET_SENSOR_INFO) {
            const Fields fields = fields_of(frames[0]);
            ASSERT_EQ(fields.size(), 10u);
            EXPECT_EQ(fields[0], (std::pair<std::string, std::string>("hardware_id", "4660")));
            EXPECT_EQ(fields[8], (std::pair<std::string, std::string>("vendor_data", "ab00")));
        } else {
            EXPECT_EQ(fields_of(frames[0]), c.fields);
        }
    }
}

using nlohmann::json;
using zvt_tools_test::Finished;
using zvt_tools_test::run;

struct Tool {
    const char *name;
    std::string path;
    std::string hint;  // where a usage error points
};

std::vector<Tool> tools() {
    return {{"zvtctl", zvt_tools_test::zvtctl_path(), "see 'zvtctl --help'"},
            {"zvt_simulator", zvt_tools_test::simulator_path(), "see --help"},
            {"zvt_trace", ZVT_TRACE_PATH, "see --help"}};
}

// The one JSON document that text must be, on one line.
json document(const std::string &text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    if (!json::accept(text)) {
        ADD_FAILURE() << "not JSON: " << text;
        return json::object();
    }
    return json::parse(text);
}

// One vocabulary: the same version, help within 80 columns listing the shared exit codes, and
// help, version and a usage error as one JSON document with --json.
TEST(SharedConventions, EveryToolHasOneVersionHelpAndJsonOutcome) {
    for (const Tool &tool : tools()) {
        SCOPED_TRACE(tool.name);
        const Finished version = run({tool.path, "--version"});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, std::string(tool.name) + " " ZVT_VERSION "\n");

        const Finished help = run({tool.path, "--help"});
        EXPECT_EQ(help.exit_code, 0);
        size_t start = 0;
        while (start < help.out.size()) {
            const size_t end = help.out.find('\n', start);
            EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
            start = end + 1;
        }
        EXPECT_NE(help.out.find("\nexit status:\n  0    ok"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("\n  2    usage"), std::string::npos) << help.out;

        const json version_doc = document(run({tool.path, "--json", "--version"}).out);
        EXPECT_EQ(version_doc["tool"], tool.name);
        EXPECT_EQ(version_doc["version"], ZVT_VERSION);
        EXPECT_EQ(version_doc["ok"], true);
        EXPECT_EQ(version_doc["exit_code"], 0);
        EXPECT_EQ(version_doc["reason"], "ok");

        const json help_doc = document(run({tool.path, "--help", "--json"}).out);
        EXPECT_EQ(help_doc["help"], help.out);
        EXPECT_EQ(help_doc["reason"], "ok");

        const Finished bogus = run({tool.path, "--json", "--bogus"});
        EXPECT_EQ(bogus.exit_code, 2);
        EXPECT_EQ(bogus.err,
                  std::string(tool.name) + ": unknown option '--bogus' (" + tool.hint + ")\n");
        const json usage = document(bogus.out);
        EXPECT_EQ(usage["tool"], tool.name);
        EXPECT_EQ(usage["ok"], false);
        EXPECT_EQ(usage["exit_code"], 2);
        EXPECT_EQ(usage["reason"], "usage");
        EXPECT_EQ(usage["error"], "unknown option '--bogus'");
    }
    const std::string zvtctl = zvt_tools_test::zvtctl_path();
    json verify = document(run({zvtctl, "--json", "help", "verify"}).out);
    EXPECT_EQ(verify["help"].get<std::string>().rfind("usage: zvtctl [OPTION...] verify ", 0), 0u);
    // The document names the subcommand that was run.
    EXPECT_EQ(verify["subcommand"], "help");
    EXPECT_EQ(document(run({zvtctl, "--json", "verify", "--help"}).out)["subcommand"], "verify");
    const Finished extra = run({zvtctl, "help", "selftest", "extra"});
    EXPECT_EQ(extra.exit_code, 2);
    EXPECT_EQ(extra.out, "");
    EXPECT_EQ(extra.err, "zvtctl: help expects [SUBCOMMAND] (see 'zvtctl --help')\n");
}

// One exit table, its rows as each tool has them: success for a client, a stop for a server, and
// the reason names that a program reads, here those of a socket path that is taken, in the help
// screen and in the outcome's JSON document.
TEST(SharedConventions, TheExitTableAndItsReasons) {
    EXPECT_NE(run({zvt_tools_test::zvtctl_path(), "--help"}).out.find("\n  0    ok             success\n"),
              std::string::npos);
    zvt_tools_test::Simulator simulator;
    const std::string taken = simulator.socket_path();
    zvt_test::TempDir dir;
    const std::vector<std::vector<std::string>> servers = {
        {zvt_tools_test::simulator_path(), "--json", "--socket", taken},
        {ZVT_TRACE_PATH, "--json", "--listen", taken, "--daemon", dir.path("daemon")}};
    for (const std::vector<std::string> &argv : servers) {
        SCOPED_TRACE(argv[0]);
        const std::string help = run({argv[0], "--help"}).out;
        EXPECT_NE(help.find("\n  0    ok             stopped on SIGINT or SIGTERM\n"), std::string::npos) << help;
        EXPECT_NE(help.find("\n  7    path-taken     the socket path holds a live socket"), std::string::npos)
            << help;
        const Finished finished = run(argv);
        EXPECT_EQ(finished.exit_code, 7);
        json outcome = document(finished.out);
        EXPECT_EQ(outcome["ok"], false);
        EXPECT_EQ(outcome["exit_code"], 7);
        EXPECT_EQ(outcome["reason"], "path-taken");
        EXPECT_EQ(outcome["error"], "cannot listen on " + taken + ": address in use (a daemon is listening there)");
    }
}

using zvt_test::Bytes;
using zvt_test::concat;
using zvt_test::words;

Bytes block(const std::string &content) {
    return concat({words({static_cast<uint32_t>(content.size())}),
                   Bytes(content.begin(), content.end())});
}

Bytes text_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

struct RowCase {
    uint32_t word;
    std::vector<uint64_t> numbers;  // the payload's integers, in order
    std::vector<Bytes> blocks;      // its blocks, texts and records, in order
    Bytes payload;                  // what follows the command word
    Bytes reply;                    // what the daemon sends before its OK
};

// Every command of the description, sent through its library function to a plain daemon: the
// command word and the payload arrive as written out here, and as the encoder lays the values out;
// the reply's items come back as values, and the response OK is the call's status.
TEST(SharedCommands, EveryCommandIsSentThroughItsLibraryFunction) {
    const Bytes sensor(sizeof(zvte_sensor_info), 0x11);
    const Bytes navigation(sizeof(zvte_navigation_config), 0);
    const std::vector<RowCase> special = {
        {ZVTE_CMD_VERIFY_USER, {}, {text_of("owner"), text_of("demo")}, concat({block("owner"), block("demo")}), {}},
        {ZVTE_CMD_VERIFY_USER, {}, {{0, 0xff}, text_of("zvtctl")}, concat({block(std::string("\0\xff", 2)), block("zvtctl")}), {}},
        {ZVTE_CMD_IS_USER_ID_VALID, {}, {{}}, block(""), {}},
        {ZVTE_CMD_CAPTURE, {0}, {}, words({0}), {}},
        {ZVTE_CMD_CAPTURE, {2}, {}, words({2}), {}},
        {ZVTE_CMD_SET_NAVIGATION_ENABLED, {1}, {}, words({1}), {}},
        {ZVTE_CMD_SET_NAVIGATION_ENABLED, {0}, {}, words({0}), {}},
        {ZVTE_CMD_CONFIG_NAVIGATION, {}, {navigation}, navigation, {}},
        {ZVTE_CMD_GET_NAVIGATION_CONFIG, {}, {}, {}, navigation},
        {ZVTE_CMD_GET_SENSOR_INFO, {}, {}, {}, sensor},
        {ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, {}, {}, {}, zvt_tools_test::u64_bytes(0x200000003ull)},
        {ZVTE_CMD_LEGACY_DB_UPGRADE, {0xfffffff9u}, {{1, 2}, text_of("/x")},
         concat({block("\x01\x02"), words({0xfffffff9u}), block(std::string("/x\0", 3))}), words({2, 7, 8})},
    };
    std::vector<RowCase> cases = special;
    for (const zvt_tools::Command *command : zvt_tools::commands()) {
        if (command->payload.count == 0 && command->reply.count == 0) cases.push_back({command->word, {}, {}, {}, {}});
    }
    EXPECT_EQ(cases.size(), special.size() + 15) << "fifteen commands without items";
    zvt_tools_test::PlainDaemon daemon;
    std::thread accepting([&] { EXPECT_TRUE(daemon.accept_client()); });
    zvte_connection *connection = zvte_connect(daemon.path().c_str());
    accepting.join();
    ASSERT_NE(connection, nullptr);
    for (const RowCase &c : cases) {
        const zvt_tools::Command *command = zvt_tools::find_command(c.word);
        ASSERT_NE(command, nullptr);
        SCOPED_TRACE(command->name);
        const std::vector<zvt_tools::Value> payload = values_of(command->payload, c.numbers, c.blocks);
        EXPECT_EQ(zvt_tools::encode(payload), c.payload);
        // The answer waits in the socket before the call reads it.
        daemon.send(daemon.command(), concat({c.reply, words({ZVTE_RESPONSE_OK})}));
        std::vector<zvt_tools::Value> reply;
        const int64_t result = zvt_tools::library_call(connection, *command, payload, &reply);
        EXPECT_EQ(result, c.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE ? 0x200000003ll : 0);
        const Bytes frame = concat({words({c.word}), c.payload});
        EXPECT_EQ(daemon.read(daemon.command(), frame.size()), frame);
        ASSERT_EQ(reply.size(), command->reply.count);
        if (c.word == ZVTE_CMD_GET_SENSOR_INFO) {
            EXPECT_EQ(reply[0].bytes, sensor);
        }
        if (c.word == ZVTE_CMD_LEGACY_DB_UPGRADE) {
            EXPECT_EQ(reply[0].number, 2u);
            EXPECT_EQ(reply[1].bytes, words({7, 8}));
        }
    }
    zvte_close(connection);
}

}  // namespace
