// The conformance kit. Every verdict comes from the library's own HAL client: commands through the
// zvte_send_* functions, events through zvte_wait_event and the payload reads, each wait bounded
// by a watchdog that cancels the endpoint. Raw sockets serve where the library would hide what
// came: the first message of a connection, bytes after a response code, and the replay of a
// command that the library could not complete, which shows what the daemon sent. A check that
// leaves the connection out of step makes the next one start on a fresh connection.
#include "conform.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

#include <algorithm>

#include "conform_report.h"
#include "conform_wire.h"
#include "protocol.h"
#include "records.h"
#include "runner.h"

namespace zvtctl {

using zvt_tools::CommandInfo;
using zvt_tools::EventInfo;
using zvt_tools::ItemInfo;
using zvt_tools::ItemKind;
using Result = Check::Result;

const char kConformSummary[] = "check a daemon against the protocol, check by check";
// The text repeats facts held elsewhere: the groups in kGroups, the 5 s of kDefaultTimeout and the
// exit codes that Kit::run() returns. A change to one of those must be made here as well.
const char kConformDetails[] =
    "Runs the groups handshake, commands, events, state and robustness against the daemon at "
    "--socket and prints one line per check: PASS, FAIL with what was expected and what came, "
    "or SKIP with why, then a summary with p50 and p99 response times per group. Exit 0 when "
    "no check failed, 1 when one did, 3 when nothing accepts connections on the socket.\n"
    "--timeout (default 5 s here) bounds every wait on the daemon. The kit changes the "
    "daemon's state only where a check must: the navigation configuration is written back as "
    "it was, navigation is left switched on, and a verification, subscription and injection "
    "are run and stopped.";

namespace {

// Used when no --timeout was given, in place of the 10 s that GlobalOptions holds for the other
// subcommands.
constexpr double kDefaultTimeout = 5.0;

// The values the kit sends, item by item; every one a valid payload.
constexpr char kUserId[] = "conform-user";
constexpr char kLabel[] = "zvtctl conform";
constexpr char kUpgradeData[] = "conform";
constexpr char kUpgradePath[] = "conform";
// Bits 0 and 1 go to the library as two separate arguments, while a replay sends the whole word;
// both must describe the same capture.
constexpr uint32_t kCaptureFlags = 0;
constexpr int32_t kUpgradeValue = 0;
constexpr uint32_t kNavigationOn = 1;

// Subscription frames that come this long after the stop was answered were already on their way.
constexpr double kInFlightSeconds = 0.1;
// Frames to take before the subscription counts as running.
constexpr int kFrames = 2;

// Used to check the names given to --only. The order in which groups run is fixed in Kit::run(),
// so a new group needs an entry here and a call there.
const std::vector<std::string> kGroups = {"handshake", "commands", "events", "state",
                                          "robustness"};

// %g drops trailing zeros: 5.0 gives "5 s" and 0.05 gives "0.05 s".
std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof(text), "%g s", seconds);
    return text;
}

// Appends the word in the host's byte order, without conversion.
void put_word(Bytes *bytes, uint32_t word) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&word);
    bytes->insert(bytes->end(), raw, raw + sizeof(word));
}

// The terminating zero is left out; payload_bytes() adds one where the protocol table asks for it.
Bytes text_bytes(const char *text) {
    return Bytes(reinterpret_cast<const uint8_t *>(text),
                 reinterpret_cast<const uint8_t *>(text) + strlen(text));
}

// The payload that the library sends for the kit's values, built from the protocol table; used
// to replay a command on a raw socket.
Bytes payload_bytes(const CommandInfo &command, const zvte_navigation_config &navigation) {
    // Values are chosen by item name and must match what library_call() passes, or a replay would
    // test a different request. A block with an unlisted name gets kUpgradePath and a word gets
    // kUpgradeValue, so a new item with another value needs a branch here.
    Bytes out;
    for (int i = 0; i < command.payload.count; ++i) {
        const ItemInfo &item = command.payload.items[i];
        const std::string name = item.name;
        switch (item.kind) {
            case ItemKind::kBlock: {
                Bytes content = text_bytes(name == "user id" ? kUserId
                                           : name == "label" ? kLabel
                                           : name == "data"  ? kUpgradeData
                                                             : kUpgradePath);
                // The terminator is part of the counted length: a terminated "conform" goes out as
                // the word 8, seven letters and a zero.
                if (item.terminated) content.push_back(0);
                put_word(&out, static_cast<uint32_t>(content.size()));
                out.insert(out.end(), content.begin(), content.end());
                break;
            }
            case ItemKind::kWord:
                put_word(&out, name == "enabled" ? kNavigationOn
                               : name == "flags" ? kCaptureFlags
                                                 : static_cast<uint32_t>(kUpgradeValue));
                break;
            case ItemKind::kRecord: {
                const auto *raw = reinterpret_cast<const uint8_t *>(&navigation);
                // item.size comes from the protocol table and must not exceed the size of
                // zvte_navigation_config, since that many bytes are read from it.
                out.insert(out.end(), raw, raw + item.size);
                break;
            }
            // Any other kind is sent as zeros of its full width, which keeps the items after it at
            // their proper offsets.
            default: out.resize(out.size() + zvt_tools::fixed_width(item), 0); break;
        }
    }
    return out;
}

// What the daemon sends back, where the library puts it.
struct Reply {
    zvte_navigation_config navigation{};
    zvte_sensor_info info{};
    uint32_t ids[kFingerIdCapacity] = {};
    // Passed to the library by pointer, holding the room in ids when the call starts.
    uint32_t id_count = kFingerIdCapacity;
};

// One command through the library with the kit's values. The status, or the pre-upgrade value.
int64_t library_call(zvte_connection *c, const CommandInfo &command,
                     const zvte_navigation_config &navigation, Reply *reply) {
    // The result is 64 bits wide for the sake of the pre-upgrade value; for the other commands it
    // is a status that callers narrow to int.
    const Bytes user = text_bytes(kUserId);
    switch (command.number) {
        case ZVTE_CMD_VERIFY_USER:
            return zvte_send_verify_user(c, user.data(), static_cast<uint32_t>(user.size()), kLabel,
                                         static_cast<uint32_t>(strlen(kLabel)));
        case ZVTE_CMD_IS_USER_ID_VALID:
            return zvte_send_is_user_id_valid(c, user.data(), static_cast<uint32_t>(user.size()));
        case ZVTE_CMD_CAPTURE:
            return zvte_send_capture(c, kCaptureFlags & 1, (kCaptureFlags >> 1) & 1);
        case ZVTE_CMD_LEGACY_DB_PRE_UPGRADE: return zvte_legacy_db_pre_upgrade(c);
        case ZVTE_CMD_LEGACY_DB_UPGRADE: {
            const Bytes data = text_bytes(kUpgradeData);
            // Set again before the call because a Reply may already have been through one, which
            // could have left another count here.
            reply->id_count = kFingerIdCapacity;
            return zvte_legacy_db_upgrade(c, data.data(), static_cast<uint32_t>(data.size()),
                                          kUpgradeValue, kUpgradePath, reply->ids,
                                          &reply->id_count);
        }
        case ZVTE_CMD_SET_NAVIGATION_ENABLED:
            return zvte_send_set_navigation_enabled(c, static_cast<int>(kNavigationOn));
        case ZVTE_CMD_CONFIG_NAVIGATION: return zvte_send_config_navigation(c, &navigation);
        case ZVTE_CMD_GET_NAVIGATION_CONFIG: return zvte_get_navigation_config(c, &reply->navigation);
        case ZVTE_CMD_GET_SENSOR_INFO: return zvte_get_sensor_info(c, &reply->info);
        case ZVTE_CMD_AUTHENTICATOR_CANCEL: return zvte_send_authenticator_cancel(c);
        case ZVTE_CMD_SENSOR_TEST_CANCEL: return zvte_send_sensor_test_cancel(c);
        case ZVTE_CMD_SELFTEST: return zvte_send_selftest(c);
        case ZVTE_CMD_CHECKERBOARDTEST: return zvte_send_checkerboardtest(c);
        case ZVTE_CMD_IMAGEQUALITYTEST: return zvte_send_imagequalitytest(c);
        case ZVTE_CMD_IMAGECAPACITANCETEST: return zvte_send_imagecapacitancetest(c);
        case ZVTE_CMD_START_IMAGESUBSCRIPTION: return zvte_send_start_imagesubscription(c);
        case ZVTE_CMD_STOP_IMAGESUBSCRIPTION: return zvte_send_stop_imagesubscription(c);
        case ZVTE_CMD_GET_SENSOR_DIMENSIONS: return zvte_send_get_sensor_dimensions(c);
        case ZVTE_CMD_START_IMAGEINJECTION: return zvte_send_start_imageinjection(c);
        case ZVTE_CMD_STOP_IMAGEINJECTION: return zvte_send_stop_imageinjection(c);
        case ZVTE_CMD_RESETPIXELTEST: return zvte_send_resetpixeltest(c);
        case ZVTE_CMD_AFDCALIBRATIONTEST: return zvte_send_afdcalibrationtest(c);
        case ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST:
            return zvte_send_afdcalibrationrubberstamptest(c);
        case ZVTE_CMD_AFDRUBBERSTAMPTEST: return zvte_send_afdrubberstamptest(c);
        // A command in the protocol table without a case here is not sent by the library.
        // judge_command() then replays it raw, and even an OK there does not pass the check, so a
        // new command needs its case.
        default: return -EINVAL;
    }
}

// "qualifier (4 bytes)", "images (a length word and that many bytes)"
std::string describe_item(const ItemInfo &item) {
    if (item.kind == ItemKind::kBlock) return std::string(item.name) + " (a length-prefixed buffer)";
    return std::string(item.name) + " (" + std::to_string(zvt_tools::fixed_width(item)) +
           (zvt_tools::fixed_width(item) == 1 ? " byte)" : " bytes)");
}

// "ZVTE_CB_SELFTESTRESULT (6): qualifier (4 bytes), result (4 bytes)"
std::string describe_event(const EventInfo &event) {
    std::string out = std::string(event.name) + " (" + std::to_string(event.word) + ")";
    if (event.payload.count == 0) return out + " with no payload";
    for (int i = 0; i < event.payload.count; ++i) {
        out += (i == 0 ? ": " : ", ") + describe_item(event.payload.items[i]);
    }
    return out;
}

// Looks the word up by number; a null name marks a word outside the protocol, which is printed as
// a bare number.
std::string event_word_text(int32_t word) {
    const char *name = zvt_tools::event_name(word);
    return name == nullptr ? "the word " + std::to_string(word) + ", which is no event"
                           : std::string(name) + " (" + std::to_string(word) + ")";
}

// How a wait of the library ended, in words.
std::string wait_end(int status, bool timed_out, double timeout_seconds) {
    // The timeout is tested first: once the watchdog has cancelled the endpoint, the status tells
    // of the cancelling and not of the daemon. A status of 1 is the library's sign that the peer
    // closed.
    if (timed_out) return "nothing within " + seconds_text(timeout_seconds);
    if (status == 1) return "the daemon closed the channel";
    return zvt_tools::status_name(status) + " (" + zvt_tools::status_meaning(status) + ")";
}

// One event as it came through the library.
struct EventRead {
    int status = 0;
    bool timed_out = false;
    int32_t word = 0;
    bool known = false;
    std::string items;                // "qualifier 0, result 0", as far as they came
    std::string missing;              // the item that did not come
    std::vector<uint64_t> values;     // the fixed-width items
    std::vector<uint32_t> lengths;    // the lengths of the buffers
    double ms = 0;

    // All three tests are needed. An unknown event word leaves status at 0 without a timeout, yet
    // its payload was never read.
    bool complete() const { return status == 0 && !timed_out && known; }
    std::string describe(double timeout_seconds) const {
        // This text doubles as a marker: read_event() sets it, and subscription() compares against
        // it too, so the three spellings must stay the same.
        if (missing == "the event word") return "no event: " + wait_end(status, timed_out, timeout_seconds);
        if (!known) return event_word_text(word) + ", whose payload is unknown";
        std::string out = event_word_text(word);
        if (!items.empty()) out += ", then " + items;
        // An event cut short names both halves, such as "ZVTE_CB_SELFTESTRESULT (6), then
        // qualifier 0; result (4 bytes): nothing within 5 s".
        if (!missing.empty()) out += "; " + missing + ": " + wait_end(status, timed_out, timeout_seconds);
        return out;
    }
};

uint64_t little_endian(const uint8_t *bytes, uint32_t width) {
    uint64_t value = 0;
    // The bytes fill the low addresses of a zeroed word, so on a little-endian host 01 02 becomes
    // 0x0201, that is 513. The width must not exceed 8.
    memcpy(&value, bytes, width);
    return value;
}

// Runs the groups over one library connection that checks share as long as it stays in step. A
// check that leaves unread or unknown bytes behind sets dirty_, and the next call of connection()
// replaces the connection. Since the daemon serves one client at a time, the library connection
// must be dropped before a raw socket can expect an answer. Verdicts go to report_ as they are
// reached.
class Kit {
public:
    // The settling time is a quarter of the timeout, at most 50 ms: a timeout of 5 s gives 50 ms,
    // one of 0.1 s gives 25 ms. Checks that expect silence wait this long for it.
    Kit(const ConformOptions &options, ConformReport &report)
        : options_(options), report_(report), timeout_(options.timeout_seconds),
          settle_ms_(std::min(50.0, options.timeout_seconds * 1000 / 4)) {}
    ~Kit() { drop(); }

    int run();

private:
    // An empty list stands for every group, which is why conform_options() refuses an --only that
    // names none.
    bool wanted(const std::string &group) const {
        if (options_.groups.empty()) return true;
        return std::find(options_.groups.begin(), options_.groups.end(), group) !=
               options_.groups.end();
    }

    void handshake(int raw);
    void commands();
    void events();
    void test_event(const CommandInfo &command);
    void subscription();
    void injection();
    void state();
    void robustness();

    // Builds a check called, for instance, "commands.capture". It stays out of the report until
    // pass(), fail() or skip() adds it, so each path through a check must end in exactly one of
    // them.
    Check check(const std::string &group, const std::string &name) {
        Check c;
        c.group = group;
        c.name = group + "." + name;
        return c;
    }
    void pass(Check &c) { c.result = Result::kPass; report_.add(c); }
    void fail(Check &c, const std::string &actual) {
        c.result = Result::kFail;
        c.actual = actual;
        report_.add(c);
    }
    // The reason goes into the same field as a failure's finding; result tells the two apart.
    void skip(Check &c, const std::string &why) {
        c.result = Result::kSkip;
        c.actual = why;
        report_.add(c);
    }

    // The library connection for a check: the current one, or a new one when there is none or
    // the last check left it out of step. Null when the library cannot connect (the first such
    // failure is a check of its own; later checks are skipped with the reason).
    zvte_connection *connection(const std::string &group);
    zvte_connection *connect_library(std::string *why, double *ms);
    // dirty_ describes one connection and is cleared along with it. connect_failed_ is left as it
    // is, because it holds for the rest of the run.
    void drop() {
        zvte_close(connection_);
        connection_ = nullptr;
        dirty_ = false;
    }
    std::string no_connection() const { return "no library connection: " + connect_failure_; }

    // The result means something only while *timed_out is false, so callers test both.
    int64_t send(const CommandInfo &command, bool *timed_out, Reply *reply, double *ms);
    // For commands whose reply items the caller does not need. The number must be in the protocol
    // table, as the lookup is not tested.
    int64_t send(uint32_t number, bool *timed_out, double *ms) {
        Reply reply;
        return send(*zvt_tools::find_command(number), timed_out, &reply, ms);
    }
    EventRead read_event(double seconds);
    // After an event check that passed: what else is pending on the event channel must be whole
    // events; anything else fails the check.
    void settle_events(Check &c);
    // Replays a command on a raw connection to tell what the daemon sends; drops the library
    // connection first (one client at a time).
    std::string replay(const CommandInfo &command, Exchange *x);
    // Adds c to the report on every path, so the caller must not report it again. It may replay
    // the command, after which connection_ is null.
    void judge_command(Check &c, const CommandInfo &command, int64_t result, bool timed_out);
    std::string outcome(int status, bool timed_out) const;

    // Held by reference: options and report belong to run_conform() and must outlive the Kit.
    const ConformOptions &options_;
    ConformReport &report_;
    const double timeout_;
    const double settle_ms_;
    Watchdog watchdog_;
    zvte_connection *connection_ = nullptr;
    bool dirty_ = false;
    // Set once and never cleared. It keeps a dead daemon from costing one full timeout per
    // remaining check and from being reported again under every name.
    bool connect_failed_ = false;
    std::string connect_failure_;
    zvte_navigation_config navigation_{};  // the payload of config-navigation
    // injection() sizes its answer from these, so the dimensions check has to run before it. They
    // stay 0 when that check did not pass.
    uint32_t width_ = 0, height_ = 0;      // the sensor's dimensions, once the event gave them
};

zvte_connection *Kit::connect_library(std::string *why, double *ms) {
    const Clock::time_point start = Clock::now();
    // No endpoint exists until zvte_connect() returns, so the watchdog is armed by signal here and
    // not through bounded().
    watchdog_.arm_signal(timeout_);
    // Cleared so that a failure which sets no errno ends in the last branch below and does not
    // show the code of some earlier call.
    errno = 0;
    zvte_connection *c = zvte_connect(options_.socket_path.c_str());
    // Saved at once, because disarming the watchdog may change errno.
    const int error = errno;
    const bool timed_out = watchdog_.disarm();
    *ms = elapsed_ms(start);
    // A connection counts even if the watchdog fired at the last moment; the timeout matters only
    // when none came back.
    if (c != nullptr) return c;
    if (timed_out) {
        *why = "zvte_connect() got no event channel within " + seconds_text(timeout_);
    } else if (error == ETIMEDOUT || error == EAGAIN || error == EINTR) {
        *why = std::string("zvte_connect() got no event channel in time: ") + strerror(error);
    } else if (error == ENOENT || error == ECONNREFUSED || error == EACCES) {
        *why = std::string("zvte_connect() failed: ") + strerror(error);
    } else {
        *why = "zvte_connect() failed: the first message was not one byte with a descriptor";
    }
    return nullptr;
}

zvte_connection *Kit::connection(const std::string &group) {
    // The connection is kept across checks while it is in step, which saves a handshake for each
    // of them.
    if (connection_ != nullptr && !dirty_) return connection_;
    drop();
    if (connect_failed_) return nullptr;
    double ms = 0;
    connection_ = connect_library(&connect_failure_, &ms);
    if (connection_ == nullptr) {
        // The failure is reported as "<group>.connect", under the first group that needed a
        // connection. The caller still gets null and must skip its own check.
        connect_failed_ = true;
        Check c = check(group, "connect");
        c.expected = "zvte_connect() returns a connection within " + seconds_text(timeout_);
        c.timings = {{"connect_ms", ms}};
        fail(c, connect_failure_);
    }
    return connection_;
}

int64_t Kit::send(const CommandInfo &command, bool *timed_out, Reply *reply, double *ms) {
    const Clock::time_point start = Clock::now();
    zvte_connection *c = connection_;
    // The watchdog cancels the command endpoint if the library is still waiting when the timeout
    // ends, which is what brings a stuck call back.
    const int64_t result = bounded(watchdog_, c->command_endpoint, timeout_, timed_out, [&] {
        return library_call(c, command, navigation_, reply);
    });
    *ms = elapsed_ms(start);
    // The rest of a late response could still arrive and be taken for the answer to the next
    // command. Other failures are left to the callers, as a FAILURE or NOT_SUPPORTED is a whole
    // response and leaves the channel in step.
    if (*timed_out) dirty_ = true;
    return result;
}

// Reads the event word and then the payload items that the protocol table lists for it, all under
// one deadline. If the word takes 4.2 of 5 s, the items share the remaining 0.8 s. Any early
// return leaves the connection dirty, since the position in the stream is no longer known.
EventRead Kit::read_event(double seconds) {
    EventRead r;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = after_seconds(seconds);
    auto left = [&] {
        const double s = std::chrono::duration<double>(deadline - Clock::now()).count();
        // Never below a millisecond, so that bounded() gets a positive time even after the
        // deadline; bytes that are already there can still be read.
        return s > 0.001 ? s : 0.001;
    };
    zvte_connection *c = connection_;
    zvte_socket_t *endpoint = c->event_endpoint;
    r.status = bounded(watchdog_, endpoint, left(), &r.timed_out,
                       [&] { return zvte_wait_event(c, &r.word); });
    if (r.status != 0 || r.timed_out) {
        r.missing = "the event word";
        dirty_ = true;
        return r;
    }
    const EventInfo *info = zvt_tools::find_event(r.word);
    if (info == nullptr) {
        dirty_ = true;  // its payload is unknown: the stream is lost
        return r;
    }
    r.known = true;
    for (int i = 0; i < info->payload.count; ++i) {
        const ItemInfo &item = info->payload.items[i];
        std::string got;
        if (item.kind == ItemKind::kBlock) {
            uint8_t *buffer = nullptr;
            uint32_t length = 0;
            r.status = bounded(watchdog_, endpoint, left(), &r.timed_out,
                               [&] { return zvte_get_byte_buffer_msg(c, &buffer, &length); });
            // The library allocates the buffer and the caller releases it. Only the length is of
            // interest here, and a buffer that stayed null needs no special case.
            free(buffer);
            r.lengths.push_back(length);
            got = std::string(item.name) + " " + std::to_string(length) + " bytes";
        } else {
            // Eight bytes is the widest item that can be read this way; a wider one in the table
            // would not fit.
            uint8_t bytes[8] = {};
            const uint32_t width = zvt_tools::fixed_width(item);
            r.status = bounded(watchdog_, endpoint, left(), &r.timed_out,
                               [&] { return zvte_get_msg(c, bytes, width); });
            // Stored before the status is tested, so the last value of a failed read may be a mere
            // zero. Use values and lengths only when complete() is true.
            r.values.push_back(little_endian(bytes, width));
            got = std::string(item.name) + " " + std::to_string(r.values.back());
        }
        if (r.status != 0 || r.timed_out) {
            r.missing = describe_item(item);
            dirty_ = true;
            return r;
        }
        r.items += (r.items.empty() ? "" : ", ") + got;
    }
    r.ms = elapsed_ms(start);
    return r;
}

// The check must come in with kPass set and not yet in the report, because a broken event found
// here still turns it into a failure. The caller adds it afterwards.
void Kit::settle_events(Check &c) {
    // Sixteen events are enough to judge by. The bound also ends the loop with a daemon that keeps
    // sending.
    for (int n = 0; n < 16 && !dirty_; ++n) {
        pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
        // Silence for the settling time means that nothing else is pending, and the check stands.
        if (poll(&ready, 1, static_cast<int>(settle_ms_)) <= 0) return;
        const EventRead r = read_event(timeout_);
        if (!r.complete()) {
            if (c.result == Result::kPass) {
                c.result = Result::kFail;
                c.actual = "the event came; after it, " + r.describe(timeout_);
            }
            return;
        }
    }
}

std::string Kit::replay(const CommandInfo &command, Exchange *x) {
    drop();
    int error = 0;
    const int fd = raw_connect(options_.socket_path, timeout_, &error);
    // On this and the next early return *x keeps the state in which the caller made it, and the
    // text alone says what happened.
    if (fd < 0) return std::string("a replay could not connect: ") + strerror(error);
    const Handshake h = receive_handshake(fd, timeout_);
    if (!h.got_descriptor) {
        close(fd);
        return "a replay got no event channel: " + describe_handshake(h, timeout_);
    }
    *x = exchange(fd, command, payload_bytes(command, navigation_), timeout_, settle_ms_);
    // The handshake's descriptor belongs to this function once it has been received, so both
    // sockets are closed here.
    close(h.fd);
    close(fd);
    std::string out = "replayed on a raw socket: " + describe_exchange(*x, timeout_);
    // Bytes after the reply are printed in hex, since they show where the daemon's idea of the
    // reply's length differs.
    if (x->end == Exchange::End::kAnswered && !x->extra.empty()) {
        out += ", then " + std::to_string(x->extra.size()) + " more bytes (" +
               zvt_tools::to_hex(x->extra) + ")";
    }
    return out;
}

// True when a command got a whole response, whatever its code: the command channel is in step.
bool answered(int status, bool timed_out) {
    return !timed_out && (status == 0 || status == -EIO || status == -EOPNOTSUPP);
}

std::string Kit::outcome(int status, bool timed_out) const {
    if (timed_out) return "no complete response within " + seconds_text(timeout_);
    if (status == 1) return "the daemon closed the command channel";
    if (status == -EIO) {
        return "the library returned -EIO (a FAILURE response or a code outside the three)";
    }
    if (status == -EOPNOTSUPP) {
        return "the library returned -EOPNOTSUPP (the daemon answered NOT_SUPPORTED)";
    }
    return "the library returned " + zvt_tools::status_name(status) + " (" +
           zvt_tools::status_meaning(status) + ")";
}

void Kit::judge_command(Check &c, const CommandInfo &command, int64_t result, bool timed_out) {
    const bool pre_upgrade = command.number == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE;
    // The pre-upgrade value folds every failure into 0, 1, 16 or a negative value: those are
    // told apart by a replay.
    const bool ambiguous = pre_upgrade && (result == 0 || result == 1 || result == 16 || result < 0);
    // A pre-upgrade value such as 5 can only come from a good answer and is mapped to status 0. A
    // value such as 16 may be an answer or an error, so it skips the success path below and goes
    // to a replay.
    const int status = pre_upgrade ? (ambiguous ? static_cast<int>(result) : 0)
                                   : static_cast<int>(result);
    if (!timed_out && (status == 0 && !ambiguous)) {
        bool closed = false;
        // The library stops reading where the protocol says that the reply ends, so a reply that
        // is too long shows up only as bytes left on the socket. They are awaited for the settling
        // time.
        const Bytes extra = stray_bytes(connection_->command_endpoint->socket_fd, settle_ms_, &closed);
        if (!extra.empty()) {
            dirty_ = true;
            fail(c, "the response code, then " + std::to_string(extra.size()) + " more byte" +
                        (extra.size() == 1 ? "" : "s") + " (" + zvt_tools::to_hex(extra) +
                        "): the reply items are longer than the protocol gives, or something "
                        "follows the response");
            return;
        }
        if (closed) {
            dirty_ = true;
            fail(c, "the response code, then the daemon closed the command channel");
            return;
        }
        // A response can be correct while the daemon has given up the event channel; the next
        // event check would then fail for a reason that belongs here.
        if (peer_closed(connection_->event_endpoint->socket_fd)) {
            dirty_ = true;
            fail(c, "the response OK, but the daemon closed the event channel");
            return;
        }
        pass(c);
        return;
    }
    if (!timed_out && status == -EOPNOTSUPP) {
        // dirty_ stays unset on both paths: a refusal is a whole response, and the next command
        // can use the same connection.
        if (zvt_tools::may_be_unsupported(command)) {
            skip(c, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
        } else {
            fail(c, "NOT_SUPPORTED, but every daemon must serve " + std::string(command.name));
        }
        return;
    }
    if (!timed_out && status == -EOVERFLOW) {
        // The connection is given up because it is not known here how much of the oversized reply
        // is still unread.
        dirty_ = true;
        fail(c, "a count of more than " + std::to_string(kFingerIdCapacity) +
                    " finger identifiers, more than the service takes");
        return;
    }
    // Whatever else came is told by a replay on a raw socket: a code outside the three, a reply
    // that stops short, a daemon that closes or says nothing.
    const std::string first = pre_upgrade && !timed_out && ambiguous
                                  ? "the library returned " + std::to_string(result)
                                  : outcome(status, timed_out);
    Exchange x;
    const std::string replayed = replay(command, &x);
    // A clean replay may overturn the first finding in two cases: an OK clears an ambiguous
    // pre-upgrade value, and NOT_SUPPORTED from a command that may be left out becomes a skip.
    // Anything else fails, even an OK after the library had timed out.
    if (x.end == Exchange::End::kAnswered && x.extra.empty() && !x.closed_after) {
        if (x.code == ZVTE_RESPONSE_OK && ambiguous && !timed_out) {
            pass(c);
            return;
        }
        if (x.code == ZVTE_RESPONSE_NOT_SUPPORTED && zvt_tools::may_be_unsupported(command)) {
            skip(c, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
            return;
        }
    }
    // Stays empty when the replay was answered with OK or not answered at all; the two findings
    // then speak for themselves.
    std::string verdict;
    if (x.end == Exchange::End::kAnswered) {
        if (x.code == ZVTE_RESPONSE_FAILURE) verdict = "; FAILURE to a valid request";
        if (!defined_code(x.code)) verdict = "; that code is none of the three defined";
        if (x.code == ZVTE_RESPONSE_NOT_SUPPORTED) {
            verdict = "; NOT_SUPPORTED, but every daemon must serve " + std::string(command.name);
        }
    }
    fail(c, first + "; " + replayed + verdict);
}

// --- handshake ------------------------------------------------------------------------------

void Kit::handshake(int raw) {
    // Takes over raw, which run() has connected, and closes it below. The first message is read
    // without the library, because zvte_connect() would only say that it failed, not what came.
    const Handshake h = receive_handshake(raw, timeout_);
    Check first = check("handshake", "first-message");
    first.expected = "first on the connection: one data byte carrying one descriptor, within " +
                     seconds_text(timeout_);
    first.timings = {{"handshake_ms", h.ms}};
    // Each condition excludes a different deviation: bytes ahead of the descriptor, more than one
    // descriptor, a cut message and other control data.
    if (h.got_descriptor && h.bytes_before == 0 && h.descriptor_count == 1 && !h.truncated &&
        !h.other_control) {
        pass(first);
    } else {
        // Without a descriptor the measured time is only how long the kit waited, and it must not
        // enter the response times.
        if (!h.got_descriptor) first.timings.clear();
        std::string what = describe_handshake(h, timeout_);
        // A daemon busy with another client accepts no second one, which looks from here like
        // plain silence.
        if (h.end == ReadEnd::kTimedOut && h.bytes_before == 0) {
            what += " (is the daemon serving another client?)";
        }
        fail(first, what);
    }

    Check channel = check("handshake", "event-channel");
    channel.expected = "the descriptor is a connected Unix-domain stream socket";
    Check after = check("handshake", "nothing-after");
    after.expected = "nothing more on the command channel until a command is sent (watched " +
                     seconds_text(settle_ms_ / 1000) + ")";
    if (h.fd >= 0) {
        channel.timings = first.timings;
        after.timings = first.timings;
    }
    // Without a descriptor neither of the next two checks has anything to look at, so they are
    // skipped and the fault is counted once.
    if (h.fd < 0) {
        skip(channel, "no descriptor came");
        skip(after, "no descriptor came");
    } else {
        const std::string what = not_a_connected_stream(h.fd);
        if (what.empty()) {
            pass(channel);
        } else {
            fail(channel, what);
        }
        bool closed = false;
        // Watched on the raw command socket. The daemon has no reason to write there before a
        // command, and any stray byte would be taken for the start of the first response.
        const Bytes extra = stray_bytes(raw, settle_ms_, &closed);
        if (!extra.empty()) {
            fail(after, std::to_string(extra.size()) + " byte" + (extra.size() == 1 ? "" : "s") +
                            " after the descriptor message (" + zvt_tools::to_hex(extra) + ")");
        } else if (closed) {
            fail(after, "the daemon closed the command channel");
        } else {
            pass(after);
        }
        close(h.fd);
    }
    // Must come before the library connects: the daemon serves one client at a time, and this
    // socket still holds the place.
    close(raw);

    Check library = check("handshake", "library-connect");
    library.expected = "zvte_connect() returns a connection within " + seconds_text(timeout_);
    double ms = 0;
    // A good connection is kept for the next group. A failed one sets connect_failed_ below, so
    // that connection() does not report the same failure a second time.
    connection_ = connect_library(&connect_failure_, &ms);
    library.timings = {{"connect_ms", ms}};
    if (connection_ != nullptr) {
        pass(library);
    } else {
        connect_failed_ = true;
        fail(library, connect_failure_);
    }
}

// --- commands -------------------------------------------------------------------------------

void Kit::commands() {
    // Sends each command of the protocol table once, in the order of the table.
    int count = 0;
    const CommandInfo *all = zvt_tools::commands(&count);
    for (int i = 0; i < count; ++i) {
        const CommandInfo &command = all[i];
        Check c = check("commands", command.name);
        c.expected = describe_reply(command) + ": OK to this valid request" +
                     (zvt_tools::may_be_unsupported(command)
                          ? " (or NOT_SUPPORTED: a daemon may leave it out)"
                          : "") +
                     "; nothing after it";
        if (connection("commands") == nullptr) {
            skip(c, no_connection());
            continue;
        }
        if (command.number == ZVTE_CMD_CONFIG_NAVIGATION) {
            // The configuration written is the one the daemon holds.
            Reply current;
            bool timed_out = false;
            double ms = 0;
            const CommandInfo &get = *zvt_tools::find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG);
            if (send(get, &timed_out, &current, &ms) == 0 && !timed_out) {
                navigation_ = current.navigation;
            }
            // The read above may have timed out and left the connection out of step, so
            // config-navigation gets a fresh one.
            if (dirty_ && connection("commands") == nullptr) {
                skip(c, no_connection());
                continue;
            }
        }
        Reply reply;
        bool timed_out = false;
        double ms = 0;
        const int64_t result = send(command, &timed_out, &reply, &ms);
        c.timings = {{"response_ms", ms}};
        judge_command(c, command, result, timed_out);
        // judge_command() drops the connection for a replay, so a null here is normal. Nothing
        // below can be done without one in step.
        if (dirty_ || connection_ == nullptr) continue;
        if (command.number == ZVTE_CMD_START_IMAGEINJECTION && result == 0) {
            // Answer the request with no image, so that the daemon is not left waiting.
            const EventRead r = read_event(timeout_);
            // The answer is sent only when the request has really come; otherwise the daemon would
            // receive bytes that it did not ask for.
            if (r.complete() && r.word == ZVTE_CB_INJECTIMAGE) {
                bool answer_timed_out = false;
                bounded(watchdog_, connection_->event_endpoint, timeout_, &answer_timed_out,
                        [&] { return zvte_send_inject_image(connection_, nullptr, 0); });
            }
        }
        // Events that the command produced are not read here: a fresh connection leaves them
        // behind. The starts share a connection with their stops.
        if ((command.event != 0 && command.number != ZVTE_CMD_START_IMAGESUBSCRIPTION &&
             command.number != ZVTE_CMD_START_IMAGEINJECTION) ||
            command.number == ZVTE_CMD_STOP_IMAGESUBSCRIPTION ||
            command.number == ZVTE_CMD_STOP_IMAGEINJECTION) {
            dirty_ = true;
        }
    }
    drop();
}

// --- events ---------------------------------------------------------------------------------

void Kit::test_event(const CommandInfo &command) {
    // The command must have an event in the table, as the lookup is not tested.
    const EventInfo &event = *zvt_tools::find_event(command.event);
    Check c = check("events", command.name);
    c.expected = "OK, then " + describe_event(event) + " within " + seconds_text(timeout_);
    if (command.number == ZVTE_CMD_VERIFY_USER) {
        c.expected += " (ZVTE_CB_AUTHENTICATED_INFO events may come before it)";
    }
    if (connection("events") == nullptr) {
        skip(c, no_connection());
        return;
    }
    Reply reply;
    bool timed_out = false;
    double ms = 0;
    // The time limit runs from here, so the wait for the response and the wait for the event share
    // one timeout.
    const Clock::time_point start = Clock::now();
    const int status = static_cast<int>(send(command, &timed_out, &reply, &ms));
    // The event time is a placeholder until the event arrives. The failure paths take it out
    // again, so that a 0 never reaches the response times.
    c.timings = {{"event_ms", 0}, {"response_ms", ms}};
    if (status != 0 || timed_out) {
        c.timings.pop_back();
        c.timings.front() = {"response_ms", ms};
        if (status == -EOPNOTSUPP && !timed_out && zvt_tools::may_be_unsupported(command)) {
            skip(c, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
        } else {
            // FAILURE and NOT_SUPPORTED are whole responses and leave the connection usable; after
            // any other outcome it is given up.
            if (status != -EOPNOTSUPP && status != -EIO) dirty_ = true;
            // The pointer leads to the check of the same command in the commands group, where a
            // replay shows what the daemon really sent.
            fail(c, std::string(command.name) + ": " + outcome(status, timed_out) +
                        (timed_out || status == -EIO ? " (see commands." + std::string(command.name) + ")" : ""));
        }
        return;
    }
    for (int n = 0;; ++n) {
        const double left = timeout_ - elapsed_ms(start) / 1000;
        const EventRead r = read_event(left > 0.001 ? left : 0.001);
        if (!r.complete()) {
            c.timings.erase(c.timings.begin());
            fail(c, r.describe(timeout_));
            return;
        }
        if (r.word == command.event) {
            c.timings.front().second = elapsed_ms(start);
            if (command.event == ZVTE_CB_GETSENSORDIMENSIONSRESULT) {
                // Relies on the payload order in the protocol table: the width first, then the
                // height.
                width_ = static_cast<uint32_t>(r.values[0]);
                height_ = static_cast<uint32_t>(r.values[1]);
                if (width_ == 0 || height_ == 0) {
                    fail(c, r.describe(timeout_) + ": a sensor without pixels");
                    // Both go back to 0 even if only one of them was, so that injection() sees the
                    // size as unknown.
                    width_ = height_ = 0;
                    return;
                }
            }
            // Marked as passed before the settling, which may still turn it into a failure. For
            // that reason the check is added directly and not through pass().
            c.result = Result::kPass;
            settle_events(c);
            report_.add(c);
            return;
        }
        // Up to 16 progress events may precede the result (n from 0 to 15); the seventeenth fails
        // the check, as does any other event at once.
        if (command.number == ZVTE_CMD_VERIFY_USER && r.word == ZVTE_CB_AUTHENTICATED_INFO &&
            n < 16) {
            continue;
        }
        c.timings.erase(c.timings.begin());
        fail(c, r.describe(timeout_));
        return;
    }
}

void Kit::subscription() {
    // Two checks share one run: the start passes when kFrames frames have come, and the stop
    // passes when the frames cease. The stop is judged only if at least one frame came and the
    // stream is still in step.
    const CommandInfo &start_command = *zvt_tools::find_command(ZVTE_CMD_START_IMAGESUBSCRIPTION);
    const EventInfo &frame = *zvt_tools::find_event(ZVTE_CB_IMAGESUBSCRIPTIONRESULT);
    Check start = check("events", start_command.name);
    start.expected = "OK, then " + std::to_string(kFrames) + " frames " + describe_event(frame) +
                     " within " + seconds_text(timeout_);
    Check stop = check("events", "stop-imagesubscription");
    char in_flight[32];
    snprintf(in_flight, sizeof(in_flight), "%g s", kInFlightSeconds);
    stop.expected = std::string("OK, then no frame later than ") + in_flight +
                    " after the answer";
    if (connection("events") == nullptr) {
        skip(start, no_connection());
        skip(stop, no_connection());
        return;
    }
    bool timed_out = false;
    double ms = 0;
    const Clock::time_point begun = Clock::now();
    const int status = static_cast<int>(send(ZVTE_CMD_START_IMAGESUBSCRIPTION, &timed_out, &ms));
    if (status != 0 || timed_out) {
        start.timings = {{"response_ms", ms}};
        if (status == -EOPNOTSUPP && !timed_out) {
            skip(start, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
            skip(stop, "the subscription is not supported");
        } else {
            if (status != -EIO) dirty_ = true;
            fail(start, std::string(start_command.name) + ": " + outcome(status, timed_out));
            skip(stop, "the subscription did not start");
        }
        return;
    }
    int frames = 0;
    std::vector<double> arrivals;
    std::string trouble;
    while (frames < kFrames) {
        const double left = timeout_ - elapsed_ms(begun) / 1000;
        const EventRead r = read_event(left > 0.001 ? left : 0.001);
        if (!r.complete() || r.word != ZVTE_CB_IMAGESUBSCRIPTIONRESULT) {
            // With one good frame behind it, a wrong event reads "frame 2: came ...", while a
            // broken read leaves out "came".
            trouble = (frames == 0 ? "no frame: " : "frame " + std::to_string(frames + 1) + ": ") +
                      (r.complete() ? "came " : "") + r.describe(timeout_);
            if (!r.complete() && r.missing == "the event word" && frames == 0) {
                // Worded anew because describe() would begin with "no event: " and give "no frame:
                // no event: ...".
                trouble = "no frame: " + wait_end(r.status, r.timed_out, timeout_);
            }
            break;
        }
        arrivals.push_back(elapsed_ms(begun));
        ++frames;
    }
    if (trouble.empty()) {
        // The arrival list cannot be empty here: without trouble the loop ends only after kFrames
        // frames.
        start.timings = {{"first_frame_ms", arrivals.front()}, {"response_ms", ms}};
        pass(start);
    } else {
        start.timings = {{"response_ms", ms}};
        fail(start, trouble);
    }
    if (frames == 0) {
        skip(stop, "no frame came, so none could stop");
        // The subscription was accepted, so it is stopped even though the stop cannot be judged;
        // the result is not looked at. The connection is then given up, as frames may still be on
        // their way.
        if (!dirty_) send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION, &timed_out, &ms);
        dirty_ = true;
        return;
    }
    if (dirty_) {
        skip(stop, "the frames could not be read");
        return;
    }
    // The stop, sent whatever came.
    const int stopped = static_cast<int>(send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION, &timed_out, &ms));
    stop.timings = {{"response_ms", ms}};
    if (stopped != 0 || timed_out) {
        if (stopped != -EIO) dirty_ = true;
        fail(stop, "stop-imagesubscription: " + outcome(stopped, timed_out));
        return;
    }
    const Clock::time_point answered = Clock::now();
    // Watch for three frame periods, at least half a second, at most the timeout.
    double watch = 0.5;
    // The gap between the first two frames serves as the period. Frames at 200 and 500 ms give 3 x
    // 300 ms, so 0.9 s; a gap of 40 ms gives 0.12 s and the half second stands.
    if (arrivals.size() >= 2) watch = std::max(watch, 3 * (arrivals[1] - arrivals[0]) / 1000);
    watch = std::min(watch, timeout_);
    int late = 0;
    double first_late_ms = 0;
    for (;;) {
        const double left = watch - elapsed_ms(answered) / 1000;
        if (left <= 0) break;
        pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
        // The added millisecond rounds up, so that a remainder below 1 ms does not become a wait
        // of 0 and a busy loop. A quiet poll only goes back to the test of the time left.
        if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        // Taken before the frame is read, so the time needed to read a large frame does not make
        // it count as late.
        const double at = elapsed_ms(answered);
        const EventRead r = read_event(timeout_);
        if (!r.complete()) {
            fail(stop, "after the stop: " + r.describe(timeout_));
            return;
        }
        // A frame within the first 100 ms is read and passed over as already sent. Events of other
        // kinds are read too, which keeps the stream in step, but do not count against the stop.
        if (r.word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT && at > kInFlightSeconds * 1000) {
            if (late++ == 0) first_late_ms = at;
        }
    }
    if (late > 0) {
        char text[96];
        snprintf(text, sizeof(text), "%d frame%s after the stop, the first %.0f ms after the answer",
                 late, late == 1 ? "" : "s", first_late_ms);
        fail(stop, text);
        return;
    }
    // The watched time is known only now, because it depends on how fast the frames came.
    stop.expected += " (watched " + seconds_text(watch) + ")";
    pass(stop);
}

void Kit::injection() {
    // The second check needs the request of the first, and its size needs width_ and height_ from
    // the dimensions check. After a good answer, another command shows that the daemon carried on.
    Check request = check("events", "start-imageinjection");
    request.expected = "OK, then ZVTE_CB_INJECTIMAGE (12) with no payload within " +
                       seconds_text(timeout_);
    Check answer = check("events", "inject-answer");
    answer.expected = "an answer of the sensor's size (width x height bytes) is read by the "
                      "daemon within " + seconds_text(timeout_) +
                      ", and get-sensor-info then gets a response";
    if (connection("events") == nullptr) {
        skip(request, no_connection());
        skip(answer, no_connection());
        return;
    }
    bool timed_out = false;
    double ms = 0;
    const Clock::time_point begun = Clock::now();
    const int status = static_cast<int>(send(ZVTE_CMD_START_IMAGEINJECTION, &timed_out, &ms));
    if (status != 0 || timed_out) {
        request.timings = {{"response_ms", ms}};
        if (status == -EOPNOTSUPP && !timed_out) {
            skip(request, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
            skip(answer, "injection is not supported");
        } else {
            if (status != -EIO) dirty_ = true;
            fail(request, "start-imageinjection: " + outcome(status, timed_out));
            skip(answer, "no injection request came");
        }
        return;
    }
    const EventRead r = read_event(timeout_);
    if (!r.complete() || r.word != ZVTE_CB_INJECTIMAGE) {
        request.timings = {{"response_ms", ms}};
        fail(request, r.describe(timeout_));
        skip(answer, "no injection request came");
        if (r.complete()) dirty_ = true;  // the daemon may still wait for an answer
        return;
    }
    request.timings = {{"event_ms", elapsed_ms(begun)}, {"response_ms", ms}};
    pass(request);

    const uint32_t size = width_ * height_;
    Bytes image(size);
    // Gives 0, 7, 14 and so on, wrapping at 256: pixel 37 is 259 & 255 = 3. The pattern runs
    // through all 256 byte values before it repeats.
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 7) & 0xff);
    if (size == 0) {
        // The daemon has asked and may be waiting, so it gets an empty answer although the check
        // is skipped.
        bounded(watchdog_, connection_->event_endpoint, timeout_, &timed_out,
                [&] { return zvte_send_inject_image(connection_, nullptr, 0); });
        skip(answer, "the sensor's size is unknown (events.get-sensor-dimensions did not pass)");
        dirty_ = true;
        return;
    }
    answer.expected = "an answer of " + std::to_string(width_) + " x " + std::to_string(height_) +
                      " = " + std::to_string(size) + " bytes (the sensor's size) is read by the "
                      "daemon within " + seconds_text(timeout_) +
                      ", and get-sensor-info then gets a response";
    const Clock::time_point sent = Clock::now();
    // The write is bounded too, because it blocks once the socket's buffer is full and the daemon
    // does not read.
    const int written = bounded(watchdog_, connection_->event_endpoint, timeout_, &timed_out,
                                [&] { return zvte_send_inject_image(connection_, image.data(), size); });
    if (written != 0 || timed_out) {
        dirty_ = true;
        fail(answer, "sending the answer: " + wait_end(written, timed_out, timeout_));
        return;
    }
    // The daemon has read the answer once nothing of it is left in the channel.
    const int fd = connection_->event_endpoint->socket_fd;
    int unread = unread_outgoing(fd);
    // A write that succeeds only shows that the kernel took the bytes. The count of those still
    // unread is polled every 2 ms until it reaches 0 or the timeout ends.
    while (unread > 0 && elapsed_ms(sent) < timeout_ * 1000) {
        usleep(2000);
        unread = unread_outgoing(fd);
    }
    const double read_ms = elapsed_ms(sent);
    if (unread > 0) {
        dirty_ = true;
        // The 4 stands for the length word in front of the image.
        fail(answer, std::to_string(unread) + " of the " + std::to_string(size + 4) +
                         " bytes of the answer still unread after " + seconds_text(timeout_));
        return;
    }
    Reply reply;
    const int next = static_cast<int>(
        send(*zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_INFO), &timed_out, &reply, &ms));
    answer.timings = {{"answer_read_ms", read_ms}, {"next_response_ms", ms}};
    // Any whole response will do, even FAILURE: the question is whether the daemon still serves,
    // not what it answers. The content of the reply is judged in the commands group.
    if (!answered(next, timed_out)) {
        if (next != -EIO) dirty_ = true;
        fail(answer, "the answer was read; then get-sensor-info: " + outcome(next, timed_out));
        return;
    }
    pass(answer);
    // Sent to leave the daemon without an injection; the outcome is no part of this check. The
    // connection is then given up together with whatever injection events may still arrive.
    send(ZVTE_CMD_STOP_IMAGEINJECTION, &timed_out, &ms);
    dirty_ = true;
}

void Kit::events() {
    // First, because injection() at the end needs the sensor's size from it.
    test_event(*zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_DIMENSIONS));
    int count = 0;
    const CommandInfo *all = zvt_tools::commands(&count);
    for (int i = 0; i < count; ++i) {
        // The self-tests are found by their kind of event, so a new one in the protocol table is
        // covered without a change here.
        if (zvt_tools::is_test_result_event(all[i].event)) test_event(all[i]);
    }
    test_event(*zvt_tools::find_command(ZVTE_CMD_VERIFY_USER));
    test_event(*zvt_tools::find_command(ZVTE_CMD_IS_USER_ID_VALID));
    subscription();
    injection();
    drop();
}

// --- state ----------------------------------------------------------------------------------

void Kit::state() {
    // Reads the configuration, writes a changed copy, reads that back and finally restores the
    // original.
    Check c = check("state", "navigation-config");
    c.expected = "a navigation configuration written with config-navigation is read back "
                 "equal by get-navigation-config";
    if (connection("state") == nullptr) {
        skip(c, no_connection());
        return;
    }
    const CommandInfo &get = *zvt_tools::find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG);
    const CommandInfo &set = *zvt_tools::find_command(ZVTE_CMD_CONFIG_NAVIGATION);
    Reply original;
    bool timed_out = false;
    double get_ms = 0, set_ms = 0;
    int status = static_cast<int>(send(get, &timed_out, &original, &get_ms));
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        fail(c, "reading the configuration: get-navigation-config: " + outcome(status, timed_out));
        return;
    }
    // A few fields changed within their ordinary ranges.
    zvte_navigation_config changed = original.navigation;
    // Each change yields a value other than the one held, so a daemon that answers OK but ignores
    // the write is caught by the comparison.
    changed.flip_x ^= 1;
    changed.disable_y ^= 1;
    changed.direction_threshold_x += 1;
    changed.single_click_time_max += 10;
    // send() takes the payload of config-navigation from this member, so it must be set before the
    // command goes out.
    navigation_ = changed;
    Reply unused;
    status = static_cast<int>(send(set, &timed_out, &unused, &set_ms));
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        // The changed values must not remain here, where a later replay or write would pick them
        // up.
        navigation_ = original.navigation;
        fail(c, "writing the configuration: config-navigation: " + outcome(status, timed_out));
        return;
    }
    Reply back;
    status = static_cast<int>(send(get, &timed_out, &back, &get_ms));
    c.timings = {{"write_ms", set_ms}, {"read_ms", get_ms}};
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        fail(c, "reading it back: get-navigation-config: " + outcome(status, timed_out));
    } else if (memcmp(&back.navigation, &changed, sizeof(changed)) != 0) {
        const auto wrote = zvt_tools::navigation_fields(changed);
        const auto read = zvt_tools::navigation_fields(back.navigation);
        std::string differences;
        // Both lists come from the same function and hold the fields in the same order, so equal
        // indexes mean the same field.
        for (size_t i = 0; i < wrote.size(); ++i) {
            if (wrote[i].value == read[i].value) continue;
            differences += (differences.empty() ? "" : ", ") + wrote[i].name + " written " +
                           wrote[i].value + ", read " + read[i].value;
        }
        fail(c, "read back differently: " + differences);
    } else {
        pass(c);
    }
    // Put the daemon's own configuration back.
    navigation_ = original.navigation;
    // Done after a failed comparison as well, as long as the connection is in step. The verdict is
    // already in the report, so the outcome of this write does not alter it.
    if (!dirty_) send(set, &timed_out, &unused, &set_ms);
    drop();
}

// --- robustness -----------------------------------------------------------------------------

void Kit::robustness() {
    const CommandInfo &info = *zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_INFO);
    const CommandInfo &verify = *zvt_tools::find_command(ZVTE_CMD_VERIFY_USER);
    // Judges whether the daemon serves a newcomer after since. It connects directly and not
    // through connection(), so a failure counts against the check c and does not set
    // connect_failed_. No connection may be open when it is called, because it overwrites
    // connection_.
    auto served = [&](Check &c, Clock::time_point since, const std::string &before) {
        std::string why;
        double connect_ms = 0;
        connection_ = connect_library(&why, &connect_ms);
        if (connection_ == nullptr) {
            fail(c, before + "a new client: " + why);
            return;
        }
        Reply reply;
        bool timed_out = false;
        double ms = 0;
        const int status = static_cast<int>(send(info, &timed_out, &reply, &ms));
        // Counted from the moment the former client left, so the time covers the daemon's
        // clean-up, the handshake and the response.
        c.timings = {{"served_ms", elapsed_ms(since)}, {"response_ms", ms}};
        if (!answered(status, timed_out)) {
            fail(c, before + "a new client's get-sensor-info: " + outcome(status, timed_out));
        } else {
            pass(c);
        }
        drop();
    };
    // Read once at the start: if the library never got a connection in the earlier groups, these
    // checks could say nothing about the disturbance that they cause.
    const bool skip_all = connect_failed_;

    Check mid = check("robustness", "mid-frame-disconnect");
    mid.expected = "after a client leaves in the middle of a command frame, a new client is "
                   "served (get-sensor-info gets a response)";
    Check pending = check("robustness", "pending-event-disconnect");
    pending.expected = "after a client leaves with events pending (dimensions, an injection "
                       "request), a new client is served (get-sensor-info gets a response)";
    Check second = check("robustness", "second-client");
    second.expected = "a second client gets no event channel while the first is connected, "
                      "and is served once the first leaves";
    if (skip_all) {
        for (Check *c : {&mid, &pending, &second}) skip(*c, no_connection());
        return;
    }

    // A verify-user frame cut after its first few bytes.
    drop();
    int error = 0;
    int fd = raw_connect(options_.socket_path, timeout_, &error);
    Handshake h;
    if (fd >= 0) h = receive_handshake(fd, timeout_);
    if (fd < 0 || !h.got_descriptor) {
        fail(mid, fd < 0 ? std::string("cannot connect: ") + strerror(error)
                         : "no event channel: " + describe_handshake(h, timeout_));
    } else {
        Bytes part;
        put_word(&part, verify.number);
        // Announces a user id of 32 bytes, of which 4 follow. The daemon has then read a valid
        // start and still waits for 28 bytes when the client leaves.
        put_word(&part, 32);
        part.insert(part.end(), {'c', 'o', 'n', 'f'});
        send_all(fd, part, &error);
        close(h.fd);
        close(fd);
        // Marks the socket as closed for the line after this block, which closes it only when the
        // handshake had failed.
        fd = -1;
        served(mid, Clock::now(), "");
    }
    if (fd >= 0) close(fd);

    // Events left unread and an injection request left unanswered.
    if (connection("robustness") == nullptr) {
        skip(pending, no_connection());
        skip(second, no_connection());
        return;
    }
    bool timed_out = false;
    double ms = 0;
    send(ZVTE_CMD_GET_SENSOR_DIMENSIONS, &timed_out, &ms);
    // Sent only if the first command came back in time. Neither response is judged, since what
    // matters is the unread events that the client leaves behind.
    if (!timed_out) send(ZVTE_CMD_START_IMAGEINJECTION, &timed_out, &ms);
    if (!timed_out) {
        // Let the daemon send what it has before the client goes.
        usleep(static_cast<useconds_t>(settle_ms_ * 1000));
    }
    drop();
    served(pending, Clock::now(), "");

    // A second client while one is connected.
    if (connection("robustness") == nullptr) {
        skip(second, no_connection());
        return;
    }
    // Connecting succeeds even while the daemon is busy, because the kernel queues the connection
    // until it is accepted. The missing event channel, not a refusal, is the sign of being kept
    // waiting.
    fd = raw_connect(options_.socket_path, timeout_, &error);
    if (fd < 0) {
        fail(second, std::string("the second client cannot connect: ") + strerror(error));
        drop();
        return;
    }
    // Half a second of silence is taken as waiting; a shorter timeout shortens it.
    const double hold = std::min(0.5, timeout_);
    h = receive_handshake(fd, hold);
    if (h.got_descriptor) {
        close(h.fd);
        close(fd);
        drop();
        fail(second, "the second client got its event channel while the first was connected");
        return;
    }
    Reply reply;
    // The waiting client must not disturb the one being served, so the first has to get its
    // response before it leaves.
    const int first_status = static_cast<int>(send(info, &timed_out, &reply, &ms));
    drop();
    if (!answered(first_status, timed_out)) {
        close(fd);
        fail(second, "the first client, while the second waited: get-sensor-info: " +
                         outcome(first_status, timed_out));
        return;
    }
    const Clock::time_point left_at = Clock::now();
    // The same socket is read again: the earlier wait took no descriptor from it, and the
    // handshake is due now that the place is free.
    h = receive_handshake(fd, timeout_);
    if (!h.got_descriptor) {
        close(fd);
        fail(second, "after the first client left, the second got " +
                         describe_handshake(h, timeout_));
        return;
    }
    // The second client was connected before the first left, so it speaks on its raw socket: a
    // library connection is made only once a daemon is ready to pass the event channel.
    const double handshake_ms = elapsed_ms(left_at);
    // get-sensor-info carries no payload, hence the empty bytes, and with a settling time of 0
    // nothing is watched after the reply.
    const Exchange x = exchange(fd, info, {}, timeout_, 0);
    close(h.fd);
    close(fd);
    second.timings = {{"served_ms", handshake_ms}, {"response_ms", x.ms}};
    // Any answered code passes, as in the other checks of this group.
    if (x.end != Exchange::End::kAnswered) {
        fail(second, "the second client's get-sensor-info: " + describe_exchange(x, timeout_));
    } else {
        pass(second);
    }
}

int Kit::run() {
    int error = 0;
    // This socket serves two ends: it shows that something accepts connections at all, and the
    // handshake group then reads the first message from it.
    const int raw = raw_connect(options_.socket_path, timeout_, &error);
    if (raw < 0) {
        report_.abort("cannot connect to the daemon at " + options_.socket_path + ": " +
                      strerror(error));
        return kExitNoConnection;
    }
    if (wanted("handshake")) {
        handshake(raw);
    } else {
        // Closed before the other groups connect, for it would otherwise hold the daemon's one
        // place.
        close(raw);
    }
    if (wanted("commands")) commands();
    if (wanted("events")) events();
    if (wanted("state")) state();
    if (wanted("robustness")) robustness();
    drop();
    // Skipped checks do not count as failed, so a daemon that leaves out optional commands still
    // ends with kExitOk.
    return report_.failed() == 0 ? kExitOk : kExitFailed;
}

const std::vector<OptionSpec> kOptionSpecs = {
    {"--only", "GROUP", "run only these groups (comma-separated): handshake,\ncommands, events, "
                        "state, robustness"},
};

}  // namespace

const std::vector<std::string> &conform_groups() { return kGroups; }

const std::vector<OptionSpec> &conform_option_specs() { return kOptionSpecs; }

// On false, *error holds the rest of a sentence that conform_main() starts with "conform ". Fields
// set before the failure keep their new values.
bool conform_options(const CommandLine &line, ConformOptions *options, std::string *error) {
    if (!line.arguments.empty()) {
        *error = "takes no arguments";
        return false;
    }
    options->socket_path = line.global.socket_path;
    options->json = line.global.json;
    // Decided by timeout_given and not by the value, so an explicit "--timeout 10" is kept.
    options->timeout_seconds = line.global.timeout_given ? line.global.timeout_seconds
                                                         : kDefaultTimeout;
    // A 0, which means no limit for the other subcommands, is refused: a check of a silent daemon
    // would never end.
    if (options->timeout_seconds <= 0) {
        *error = "needs a --timeout above 0: every check waits on the daemon";
        return false;
    }
    options->groups.clear();
    if (line.has("--only")) {
        // The list only selects: the order given does not change the order of the run, and a group
        // named twice runs once.
        for (const std::string &group : zvt_tools::split(line.option("--only"), ',')) {
            if (std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end()) {
                *error = "unknown group '" + group +
                         "' (handshake, commands, events, state, robustness)";
                return false;
            }
            options->groups.push_back(group);
        }
        // An empty list would mean all groups to Kit::wanted(), the opposite of a narrowed run.
        if (options->groups.empty()) {
            *error = "--only needs a group";
            return false;
        }
    }
    return true;
}

int run_conform(const ConformOptions &options, FILE *out) {
    ConformReport report(out, options.json, options.socket_path, options.timeout_seconds);
    int code = kExitOk;
    {
        // The inner block ends the Kit, and with it the connection to the daemon, before the
        // report is finished.
        Kit kit(options, report);
        code = kit.run();
    }
    report.finish(code);
    return code;
}

int conform_main(const CommandLine &line) {
    ConformOptions options;
    std::string error;
    if (!conform_options(line, &options, &error)) {
        fprintf(stderr, "zvtctl: conform %s (see 'zvtctl help conform')\n", error.c_str());
        // A reader of JSON gets a complete document on stdout for a usage error too; the message
        // for people goes to stderr in both modes.
        if (line.global.json) {
            ConformReport report(stdout, true, line.global.socket_path, options.timeout_seconds);
            report.abort("conform " + error);
            report.finish(kExitUsage);
        }
        return kExitUsage;
    }
    // The library reports failures to the platform log; the kit says them in its own words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    return run_conform(options, stdout);
}

}  // namespace zvtctl
