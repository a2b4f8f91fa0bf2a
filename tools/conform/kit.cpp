// zvtctl conform: checks a live daemon against the protocol description through the library's
// HAL client, raw sockets where the library would hide what came. A check that leaves the
// connection out of step makes the next start afresh; the navigation configuration is put back.
#include <android/log.h>
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "zvtctl.h"

namespace zvtctl {
namespace {

// --- raw sockets ---

// How a raw read, or a raw exchange, ended.
enum class ReadEnd { kComplete, kTimedOut, kClosed, kFailed, kSendFailed, kTooManyIds };

// What came first on an accepted connection, a byte at a time as the library receives it.
struct Handshake {
    Bytes before;         // data bytes that came without a descriptor
    int descriptors = 0;  // carried by the first byte that had any
    bool truncated = false, other_control = false;
    UniqueFd fd;  // the first descriptor
    ReadEnd end = ReadEnd::kTimedOut;
    int error = 0;
    double ms = 0;
    bool got_descriptor() const { return descriptors > 0; }
};

// One command frame on a raw socket, its reply read by the frame reader, never past it.
struct RawExchange {
    ReadEnd end = ReadEnd::kComplete;
    int error = 0;
    Bytes received;       // reply items and response code, as far as they came
    size_t expected = 0;  // of them, what the description asks for as far as it is known
    uint32_t code = 0;
    uint64_t id_count = 0;
    Bytes extra;  // what came after the response code
    bool closed_after = false;
    double ms = 0;
};

std::string seconds(double value) { return format_time(value, TimeStyle::kSeconds); }

std::string wait_end(int status, bool timed_out, double timeout) {
    if (timed_out) return "nothing within " + seconds(timeout);
    if (status == 1) return "the daemon closed the channel";
    return status_name(status) + " (" + status_meaning(status) + ")";
}

// Bytes before the descriptor counted at most.
constexpr size_t kMaxBytesBefore = 64;

// False at the deadline or a stop.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        const int ready =
            poll(fds, 2, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 1 << 30))));
        if (ready > 0) return fds[1].revents == 0;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows says what failed
    }
}

// Appends until n more bytes came, the peer closed, a read failed (*error) or the deadline came.
ReadEnd read_until(int fd, size_t n, Clock::time_point deadline, Bytes *out, int *error) {
    for (size_t missing = n; missing > 0;) {
        if (!wait_readable(fd, deadline)) return ReadEnd::kTimedOut;
        uint8_t chunk[4096];
        const ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), missing), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return ReadEnd::kClosed;
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return with_error(error, ReadEnd::kFailed, errno);
        if (got > 0) out->insert(out->end(), chunk, chunk + got);
        if (got > 0) missing -= static_cast<size_t>(got);
    }
    return ReadEnd::kComplete;
}

// One byte of a descriptor-passing message and exactly what came with it.
ssize_t receive_byte(int fd, uint8_t *byte, Handshake *h) {
    iovec data = {byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    h->truncated = got > 0 && (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        const bool rights = header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS;
        h->other_control = h->other_control || !rights;
        const size_t count = rights ? (header->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
        h->descriptors += static_cast<int>(count);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UniqueFd owned(passed);  // the protocol passes one; any further one is closed
            if (!h->fd) h->fd = std::move(owned);
        }
    }
    return got;
}

uint32_t word_at(const Bytes &bytes, size_t offset) {
    return static_cast<uint32_t>(little_endian(bytes.data() + offset, 4));
}

bool defined_code(uint32_t code) {
    return code == ZVTE_RESPONSE_OK || code == ZVTE_RESPONSE_FAILURE ||
           code == ZVTE_RESPONSE_NOT_SUPPORTED;
}

Bytes stray_bytes(int fd, double ms, bool *closed) {
    Bytes out;
    *closed = false;
    const Clock::time_point deadline = after_seconds(ms / 1000.0);
    while (out.size() < 4096 && !*closed && wait_readable(fd, deadline)) {
        uint8_t chunk[4096];
        const ssize_t got = recv(fd, chunk, sizeof(chunk) - out.size(), MSG_DONTWAIT);
        *closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
        if (got > 0) out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

bool send_all(int fd, const Bytes &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno != EINTR && errno != EAGAIN) return false;
        pollfd ready = {fd, POLLOUT, 0};
        if (sent < 0 && errno == EAGAIN) poll(&ready, 1, 100);
        if (sent > 0) done += static_cast<size_t>(sent);
    }
    return true;
}

UniqueFd raw_connect(const std::string &path, double timeout_seconds, int *error) {
    UniqueFd fd;
    *error = stop_count() > 0 ? EINTR : -connect_socket(path, true, timeout_seconds, &fd);
    if (*error != 0) fd.reset();
    return fd;
}

bool peer_closed(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0;
}

bool outgoing_unread(int fd) {
    int memory = 0;
    return ioctl(fd, TIOCOUTQ, &memory) == 0 && memory > 0;
}

std::string not_a_connected_stream(int fd) {
    struct stat status;
    int type = 0, domain = 0;
    socklen_t length = sizeof(type);
    if (fstat(fd, &status) != 0) return std::string("fstat failed: ") + strerror(errno);
    if (!S_ISSOCK(status.st_mode)) return "a descriptor that is no socket";
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return std::string("a socket whose type cannot be read: ") + strerror(errno);
    length = sizeof(domain);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain != AF_UNIX)
        return "a socket of address family " + std::to_string(domain) + ", not AF_UNIX";
    const char *kind = type == SOCK_DGRAM       ? "datagram"
                       : type == SOCK_SEQPACKET ? "seqpacket"
                                                : "non-stream";
    if (type != SOCK_STREAM)
        return std::string("a ") + kind + " socket (type " + std::to_string(type) + ")";
    sockaddr_un peer;
    length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) return "";
    return errno == ENOTCONN ? "a stream socket that is not connected"
                             : std::string("a stream socket without a peer: ") + strerror(errno);
}

Handshake receive_handshake(int fd, double timeout_seconds) {
    Handshake h;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = after_seconds(timeout_seconds);
    while (h.before.size() <= kMaxBytesBefore && wait_readable(fd, deadline)) {
        uint8_t byte;
        const ssize_t got = receive_byte(fd, &byte, &h);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            h.end = got == 0 || errno == ECONNRESET ? ReadEnd::kClosed : ReadEnd::kFailed;
            h.error = errno;
            return h;
        }
        if (h.got_descriptor()) {
            h.end = ReadEnd::kComplete;
            h.ms = elapsed_ms(start);
            return h;
        }
        h.before.push_back(byte);
    }
    return h;
}

std::string describe_handshake(const Handshake &h, double timeout_seconds) {
    const size_t before = h.before.size();
    std::string out;
    if (before > 0) {
        out = std::to_string(before) + " data byte" + (before == 1 ? "" : "s") +
              " without a descriptor (" + to_hex(h.before) + ")" +
              (h.got_descriptor() ? "" : " came first");
    }
    if (h.got_descriptor()) {
        return out + (out.empty() ? "" : ", then ") + "a byte with " +
               std::to_string(h.descriptors) + " descriptor" + (h.descriptors == 1 ? "" : "s") +
               (h.truncated ? " (more than room for 8)" : "") +
               (h.other_control ? " and other ancillary data" : "");
    }
    out += out.empty() ? "" : "; then ";
    if (h.end == ReadEnd::kClosed) return out + "the daemon closed the connection";
    if (h.end == ReadEnd::kFailed) return out + "the receive failed: " + strerror(h.error);
    if (before > kMaxBytesBefore) return out + "no descriptor";
    return out + "no descriptor within " + format_time(timeout_seconds, TimeStyle::kSeconds);
}

std::string describe_reply(const Command &command) {
    std::string out;
    for (const Item &item : command.reply) {
        const uint32_t width = zvt_protocol::fixed_width(item);
        out += std::string(item.name) + " (" +
               (item.kind == Kind::kBlock     ? "a length word and that many bytes"
                : item.kind == Kind::kCounted ? "4 bytes each"
                : item.kind == Kind::kCount
                    ? "a count of at most " + std::to_string(zvt_protocol::kFingerIdCapacity)
                    : std::to_string(width) + " bytes") +
               "), then ";
    }
    return out + "the response code (4 bytes)";
}

RawExchange exchange(int fd, const Command &command, const Bytes &payload, double timeout_seconds,
                     double settle_ms) {
    RawExchange x;
    Bytes request;
    append_number(&request, command.word, 4);
    request.insert(request.end(), payload.begin(), payload.end());
    const Clock::time_point start = Clock::now();
    if (!send_all(fd, request)) {
        x.error = errno;
        x.end = ReadEnd::kSendFailed;
        return x;
    }
    const Clock::time_point deadline = after_seconds(timeout_seconds);
    // Read never past what belongs to the reply: what comes after the response code stays.
    Expectations expectations;
    expectations.replies.push_back(command.word);
    Frame reply;
    bool whole = false;
    StreamDecoder decoder(Stream::kReplies, &expectations, 0, [&](const Frame &frame) {
        reply = frame;
        whole = true;
    });
    while (!whole) {
        if (x.end != ReadEnd::kComplete) return x;
        const size_t before = x.received.size();
        x.end = read_until(fd, decoder.needed(), deadline, &x.received, &x.error);
        decoder.feed(x.received.data() + before, x.received.size() - before, 0);
        const Frame &sofar = whole ? reply : decoder.current();
        // What the description asks for as far as the length words that came tell.
        x.expected = 4;
        for (uint32_t i = 0; i < command.reply.count; ++i) {
            const Item &item = command.reply[i];
            const bool known = i < sofar.items.size() && sofar.items[i].size_known();
            const uint32_t width = zvt_protocol::fixed_width(item);
            x.expected += known                         ? sofar.items[i].wire_size()
                          : width > 0                   ? width
                          : item.kind == Kind::kCounted ? 0
                                                        : 4;
            // A finger identifier count above what the Java bridge takes, once it came.
            if (known && item.kind == Kind::kCount &&
                sofar.items[i].number > zvt_protocol::kFingerIdCapacity) {
                x.id_count = sofar.items[i].number;
                x.end = ReadEnd::kTooManyIds;
                return x;
            }
        }
    }
    x.ms = elapsed_ms(start);
    x.code = reply.response;
    if (settle_ms > 0) x.extra = stray_bytes(fd, settle_ms, &x.closed_after);
    return x;
}

std::string describe_exchange(const RawExchange &x, double timeout_seconds) {
    const std::string got =
        std::to_string(x.received.size()) + " of " + std::to_string(x.expected) + " bytes, then ";
    std::string out;
    switch (x.end) {
        case ReadEnd::kComplete: return response_name(x.code);
        case ReadEnd::kSendFailed:
            return std::string("the request could not be sent: ") + strerror(x.error);
        case ReadEnd::kTooManyIds:
            return "a count of " + std::to_string(x.id_count) + " finger identifiers";
        case ReadEnd::kTimedOut: out = got + wait_end(0, true, timeout_seconds); break;
        case ReadEnd::kClosed: out = got + "the daemon closed the command channel"; break;
        case ReadEnd::kFailed: out = got + strerror(x.error); break;
    }
    const size_t size = x.received.size();
    if (size > 0 && size <= 96) out += " (" + to_hex(x.received) + ")";
    // A reply that stops short shifts the response code into the reply items.
    if (size >= 4 && size < x.expected && defined_code(word_at(x.received, size - 4))) {
        const size_t missing = x.expected - size;
        out += "; they end with the response code " + response_name(word_at(x.received, size - 4)) +
               ", so the reply items are " + std::to_string(missing) + " byte" +
               (missing == 1 ? "" : "s") + " short";
    }
    return out;
}

// --- the kit ---

struct Check {
    enum class Result { kPass, kFail, kSkip };
    Check(const std::string &in, const std::string &check, std::string expecting)
        : group(in), name(in + "." + check), expected(std::move(expecting)) {}
    std::string group;
    std::string name;  // "commands.get-sensor-info"
    std::string expected;
    Result result = Result::kPass;
    std::string actual;  // what came; for SKIP, why it was not made
    // Named timings in milliseconds, the check's response time first.
    std::vector<std::pair<std::string, double>> timings;
};

const char *result_name(Check::Result result) {
    return result == Check::Result::kPass   ? "PASS"
           : result == Check::Result::kFail ? "FAIL"
                                            : "SKIP";
}

std::string text_ms(double ms) { return format_time(ms, TimeStyle::kMilliseconds); }
std::string json_ms(double ms) { return format_time(ms, TimeStyle::kJsonMs); }

// The p-th percentile (0 < p <= 100) by nearest rank, as text and as JSON; "-" and null for none.
std::string percentile(std::vector<double> values, double p, bool json) {
    if (values.empty()) return json ? "null" : "-";
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(ceil(p / 100.0 * static_cast<double>(values.size())));
    const double value = values[std::min(std::max<size_t>(rank, 1), values.size()) - 1];
    return json ? json_ms(value) : text_ms(value);
}

// Each group's counts by result and first timings, in run order, after the totals.
struct GroupSummary {
    std::string group;
    int checks = 0, counts[3] = {0, 0, 0};  // by Check::Result
    std::vector<double> times;
};

std::vector<GroupSummary> summarize(const std::vector<Check> &checks) {
    std::vector<GroupSummary> groups(1);
    for (const Check &check : checks) {
        if (groups.size() == 1 || groups.back().group != check.group) groups.emplace_back();
        groups.back().group = check.group;
        for (GroupSummary *g : {&groups.front(), &groups.back()}) {
            ++g->checks;
            ++g->counts[static_cast<int>(check.result)];
            if (!check.timings.empty()) g->times.push_back(check.timings.front().second);
        }
    }
    return groups;
}

// One line per check as it completes, or one JSON document, and the summary.
class ConformReport {
public:
    ConformReport(bool json, std::string socket_path, double timeout_seconds)
        : json_(json), socket_path_(std::move(socket_path)), timeout_seconds_(timeout_seconds) {}

    void add(Check check) {
        std::string line = std::string(result_name(check.result)) + " " + check.name;
        if (!check.timings.empty()) line += " (" + text_ms(check.timings.front().second) + ")";
        if (check.result == Check::Result::kSkip) line += ": " + check.actual;
        if (check.result == Check::Result::kFail)
            line += "\n     expected: " + check.expected + "\n     actual:   " + check.actual;
        if (!json_) print(line + "\n");
        checks_.push_back(std::move(check));
    }

    void fail(const std::string &message, const std::string &hint = "") {
        tell("zvtctl: " + message + (hint.empty() ? "" : " (" + hint + ")") + "\n");
        error_ = message;
    }
    void interrupt(const std::string &signal_name) {
        interrupted_by_ = signal_name;
        fail("interrupted by " + signal_name + " while checking the daemon");
    }
    bool failed() const { return summarize(checks_).front().counts[1] > 0; }

    int finish(int code) {
        if (!json_ && (error_.empty() || !interrupted_by_.empty())) print(summary_text());
        if (!json_) return code;
        JsonObject extra;
        extra.add("subcommand", "conform")
            .add("socket", socket_path_)
            .raw("timeout_s", json_ms(timeout_seconds_));
        JsonObject document = outcome_document("zvtctl", code, extra);
        if (!error_.empty()) document.add("error", error_);
        std::vector<std::string> checks;
        for (const Check &c : checks_) {
            JsonObject timings;
            for (const auto &timing : c.timings)
                timings.raw(timing.first.c_str(), json_ms(timing.second));
            checks.push_back(JsonObject()
                                 .add("group", c.group)
                                 .add("name", c.name)
                                 .add("result", result_name(c.result))
                                 .add("expected", c.expected)
                                 .add("actual", c.actual)
                                 .raw("timings_ms", timings.str())
                                 .str());
        }
        document.raw("checks", json_array(checks)).raw("summary", summary_json());
        print(document.str() + "\n");
        return code;
    }

private:
    std::string summary_text() const {
        const std::vector<GroupSummary> groups = summarize(checks_);
        const int *all = groups.front().counts;
        char line[160];
        snprintf(line, sizeof(line),
                 "\nsummary: %zu checks, %d passed, %d failed, %d skipped\n  %-11s %6s %6s %6s "
                 "%6s %10s %10s\n",
                 checks_.size(), all[0], all[1], all[2], "group", "checks", "pass", "fail", "skip",
                 "p50", "p99");
        std::string out = line;
        for (size_t i = 1; i < groups.size(); ++i) {
            const GroupSummary &g = groups[i];
            snprintf(line, sizeof(line), "  %-11s %6d %6d %6d %6d %10s %10s\n", g.group.c_str(),
                     g.checks, g.counts[0], g.counts[1], g.counts[2],
                     percentile(g.times, 50, false).c_str(),
                     percentile(g.times, 99, false).c_str());
            out += line;
        }
        const std::string verdict = !interrupted_by_.empty() ? "interrupted by " + interrupted_by_
                                    : all[1] == 0            ? "PASS"
                                                  : "FAIL (" + std::to_string(all[1]) + " check" +
                                                        (all[1] == 1 ? "" : "s") + " failed)";
        return out + "conform: " + verdict + "\n";
    }

    static JsonObject counts_json(const GroupSummary &g, bool group) {
        JsonObject row;
        if (group) row.add("group", g.group);
        row.add("checks", g.checks)
            .add("passed", g.counts[0])
            .add("failed", g.counts[1])
            .add("skipped", g.counts[2]);
        return row;
    }

    std::string summary_json() const {
        const std::vector<GroupSummary> groups = summarize(checks_);
        std::vector<std::string> rows;
        for (size_t i = 1; i < groups.size(); ++i) {
            rows.push_back(counts_json(groups[i], true)
                               .raw("p50_ms", percentile(groups[i].times, 50, true))
                               .raw("p99_ms", percentile(groups[i].times, 99, true))
                               .str());
        }
        return counts_json(groups.front(), false).raw("groups", json_array(rows)).str();
    }

    const bool json_;
    const std::string socket_path_;
    const double timeout_seconds_;
    std::vector<Check> checks_;
    std::string error_, interrupted_by_;
};

struct ConformOptions {
    std::string socket_path;
    std::vector<std::string> groups;  // in run order; empty for all
    double timeout_seconds = 5.0;
};

using Result = Check::Result;

const char kMayLeaveOut[] = "the daemon answers NOT_SUPPORTED; a daemon may leave it out";
// Subscription frames that come this long after the stop was answered were on their way.
constexpr double kInFlightSeconds = 0.1;
// Frames taken before the subscription counts as running.
constexpr size_t kFrames = 2;

// The kit's values, each a valid payload: a block or text "conform-FIELD" ("conform-user_id"),
// every number 1 (navigation is left switched on), a record as given.
std::vector<Value> kit_values(const Command &command, const Bytes &record) {
    std::vector<Value> values;
    for (const Item &item : command.payload) {
        const std::string text = std::string("conform-") + item.field;
        const bool block = item.kind == Kind::kBlock || item.kind == Kind::kText;
        values.push_back(item.kind == Kind::kRecord ? bytes_value(item, record)
                         : block ? bytes_value(item, Bytes(text.begin(), text.end()))
                                 : number_value(item, 1));
    }
    return values;
}

std::string describe_item(const Item &item) {
    if (item.kind == Kind::kBlock) return std::string(item.name) + " (a length-prefixed buffer)";
    const uint32_t width = zvt_protocol::fixed_width(item);
    return std::string(item.name) + " (" + std::to_string(width) +
           (width == 1 ? " byte)" : " bytes)");
}

// "ZVTE_CB_SELFTESTRESULT (6): qualifier (4 bytes), result (4 bytes)"
std::string describe_event(const zvt_protocol::Event &event) {
    std::string out = std::string(event.constant) + " (" + std::to_string(event.word) + ")";
    const Items items = sent_items(event);
    for (uint32_t i = 0; i < items.count; ++i)
        out += (i == 0 ? ": " : ", ") + describe_item(items[i]);
    return items.count == 0 ? out + " with no payload" : out;
}

std::string event_word_text(uint32_t word) {
    const zvt_protocol::Event *event = find_event(word);
    if (event == nullptr)
        return "the word " + std::to_string(static_cast<int32_t>(word)) + ", which is no event";
    return std::string(event->constant) + " (" + std::to_string(word) + ")";
}

const Command *reader_of(const Command &command) {
    if (command.payload.count != 1 || command.payload[0].kind != Kind::kRecord) return nullptr;
    for (const Command *reader : commands()) {
        if (reader->reply.count == 1 && reader->reply[0].record == command.payload[0].record)
            return reader;
    }
    return nullptr;
}

struct Sent {
    int64_t result = 0;  // the status, or the pre-upgrade value
    bool timed_out = false;
    double ms = 0;
    std::vector<Value> reply;
    int status() const { return static_cast<int>(result); }
    bool ok() const { return result == 0 && !timed_out; }
    // A whole response, whatever its code.
    bool answered() const {
        return !timed_out && (result == 0 || result == -EIO || result == -EOPNOTSUPP);
    }
};

std::string outcome(const Sent &sent, double timeout) {
    const int status = sent.status();
    if (sent.timed_out) return "no complete response within " + seconds(timeout);
    if (status == 1) return "the daemon closed the command channel";
    if (status == -EIO)
        return "the library returned -EIO (a FAILURE response or a code outside the three)";
    if (status == -EOPNOTSUPP)
        return "the library returned -EOPNOTSUPP (the daemon answered NOT_SUPPORTED)";
    return "the library returned " + status_name(status) + " (" + status_meaning(status) + ")";
}

struct EventRead {
    int status = 0;
    bool timed_out = false;
    Frame frame;
    std::string items;    // "qualifier 0, result 0", as far as they came
    std::string missing;  // the item that did not come
    bool complete() const { return status == 0 && !timed_out && frame.event != nullptr; }
    std::string describe(double timeout) const {
        if (missing == "the event word") return "no event: " + wait_end(status, timed_out, timeout);
        if (frame.event == nullptr)
            return event_word_text(frame.word) + ", whose payload is unknown";
        const std::string out =
            event_word_text(frame.word) + (items.empty() ? "" : ", then " + items);
        return missing.empty() ? out
                               : out + "; " + missing + ": " + wait_end(status, timed_out, timeout);
    }
};

class Kit {
public:
    Kit(const ConformOptions &options, ConformReport &report)
        : options_(options),
          report_(report),
          timeout_(options.timeout_seconds),
          settle_ms_(std::min(50.0, options.timeout_seconds * 1000 / 4)) {}
    ~Kit() { drop(); }

    int run() {
        int error = 0;
        UniqueFd raw = raw_connect(options_.socket_path, timeout_, &error);
        if (!raw && error == EAGAIN) {
            // A full listen queue: the connect waited for room until the timeout.
            report_.fail("daemon busy: " + options_.socket_path + " took no connection within " +
                         seconds(timeout_) + " (its listen queue is full)");
            return kExitBusy;
        }
        if (!raw && !interrupted()) {
            report_.fail("cannot connect to the daemon at " + options_.socket_path + ": " +
                         strerror(error));
            return kExitNoConnection;
        }
        if (raw && runs("handshake")) handshake(std::move(raw));
        raw.reset();
        if (runs("commands")) commands();
        if (runs("events")) events();
        if (runs("state")) state();
        if (runs("robustness")) robustness();
        drop();
        restore();
        if (!interrupted()) return report_.failed() ? kExitFailed : kExitOk;
        if (stop_signal() == 0) return kExitFile;  // its output failed; said at the end
        report_.interrupt(signal_name(stop_signal()));
        return kExitSignalBase + stop_signal();
    }

private:
    bool runs(const char *group) {
        const std::vector<std::string> &wanted = options_.groups;
        return !interrupted() &&
               (wanted.empty() || std::find(wanted.begin(), wanted.end(), group) != wanted.end());
    }

    // A check in progress when a stop came is not reported: its waits were cut short.
    void add(Check &c, Result result, const std::string &actual = "") {
        c.result = result;
        c.actual = actual;
        if (!interrupted()) report_.add(c);
    }
    void fail(Check &c, const std::string &actual) { add(c, Result::kFail, actual); }
    void skip(Check &c, const std::string &why) { add(c, Result::kSkip, why); }
    void judge(Check &c, const std::string &failure) {
        add(c, failure.empty() ? Result::kPass : Result::kFail, failure);
    }
    bool sent_ok(Check &c, const std::string &what, const Sent &sent) {
        if (sent.ok()) return true;
        dirty_ = dirty_ || !sent.answered();
        fail(c, what + ": " + outcome(sent, timeout_));
        return false;
    }
    bool interrupted() const { return stop_count() > 0; }
    std::string no_connection() const { return "no library connection: " + connect_failure_; }

    zvte_connection *connect_library(std::string *why, double *ms, unsigned ends_at = 1) {
        const Clock::time_point start = Clock::now();
        *ms = 0;
        if (stop_count() >= ends_at) {
            *why = "interrupted";
            return nullptr;
        }
        Deadline deadline(nullptr, timeout_, ends_at);
        errno = 0;
        zvte_connection *c = zvte_connect(options_.socket_path.c_str());
        const int error = errno;
        *ms = elapsed_ms(start);
        if (c != nullptr) return c;
        *why = deadline.passed()
                   ? "zvte_connect() got no event channel within " + seconds(timeout_)
                   : "zvte_connect() failed: " + connect_failure(error, options_.socket_path);
        return nullptr;
    }

    zvte_connection *connection(const std::string &group) {
        if (interrupted()) return nullptr;
        if (connection_ != nullptr && !dirty_) return connection_;
        drop();
        if (connect_failed_) return nullptr;
        double ms = 0;
        connection_ = connect_library(&connect_failure_, &ms);
        connect_failed_ = connection_ == nullptr;
        if (connect_failed_) {
            Check c(group, "connect",
                    "zvte_connect() returns a connection within " + seconds(timeout_));
            c.timings = {{"connect_ms", ms}};
            fail(c, connect_failure_);
        }
        return connection_;
    }

    void drop() {
        zvte_close(connection_);
        connection_ = nullptr;
        dirty_ = false;
    }

    int bounded(zvte_socket_t *endpoint, double seconds, bool *timed_out,
                const std::function<int()> &call, unsigned ends_at = 1) {
        Deadline deadline(endpoint, seconds, ends_at);
        const int status = call();
        *timed_out = deadline.passed() || (status == -EINTR && stop_count() >= ends_at);
        return status;
    }

    Sent send(const Command &command, const Bytes &record = Bytes(), unsigned ends_at = 1) {
        const bool navigation = command.word == ZVTE_CMD_CONFIG_NAVIGATION;
        // A change is marked before it goes: a stop during the wait still puts it back.
        if (navigation && (navigation_.empty() || record != navigation_))
            navigation_changed_ = true;
        Sent sent;
        const Clock::time_point start = Clock::now();
        const auto call = [&] {
            sent.result =
                library_call(connection_, command, kit_values(command, record), &sent.reply);
            return 0;
        };
        bounded(connection_->command_endpoint, timeout_, &sent.timed_out, call, ends_at);
        sent.ms = elapsed_ms(start);
        dirty_ = dirty_ || sent.timed_out;
        if (navigation && sent.ok() && record == navigation_) navigation_changed_ = false;
        return sent;
    }
    Sent send(uint32_t word) { return send(*find_command(word)); }

    EventRead read_event(double seconds) {
        EventRead r;
        const Clock::time_point deadline = after_seconds(seconds);
        zvte_connection *c = connection_;
        // Each library wait is bounded by what is left of the time.
        r.status = read_library_event(c, &r.frame, [&](const std::function<int()> &call) {
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            const int status =
                bounded(c->event_endpoint, std::max(left, 0.001), &r.timed_out, call);
            return r.timed_out && status == 0 ? -EINTR : status;
        });
        if (!r.frame.has_word) r.missing = "the event word";
        for (const Value &value : r.frame.items) {
            if (!value.complete) {
                r.missing = describe_item(*value.item);
                break;
            }
            r.items += (r.items.empty() ? "" : ", ") + std::string(value.item->name) + " " +
                       std::to_string(value.number) +
                       (value.item->kind == Kind::kBlock ? " bytes" : "");
        }
        // A word that did not come whole, an unknown one, a payload cut short: the stream is lost.
        dirty_ = dirty_ || !r.missing.empty() || r.frame.unknown;
        return r;
    }

    // After an event check that passed: what else waits must be whole events.
    void settle_events(Check &c) {
        for (int n = 0; n < 16 && !dirty_; ++n) {
            pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(settle_ms_)) <= 0) return;
            const EventRead r = read_event(timeout_);
            if (r.complete()) continue;
            if (c.result == Result::kPass) {
                c.result = Result::kFail;
                c.actual = "the event came; after it, " + r.describe(timeout_);
            }
            return;
        }
    }

    // Replays a command on a raw connection (the library's goes first) to tell what came.
    std::string replay(const Command &command, RawExchange *x) {
        drop();
        int error = 0;
        const UniqueFd fd = raw_connect(options_.socket_path, timeout_, &error);
        if (!fd) return std::string("a replay could not connect: ") + strerror(error);
        const Handshake h = receive_handshake(fd.get(), timeout_);
        if (!h.got_descriptor())
            return "a replay got no event channel: " + describe_handshake(h, timeout_);
        *x = exchange(fd.get(), command, encode(kit_values(command, navigation_)), timeout_,
                      settle_ms_);
        const bool extra = x->end == ReadEnd::kComplete && !x->extra.empty();
        return "replayed on a raw socket: " + describe_exchange(*x, timeout_) +
               (extra ? ", then " + std::to_string(x->extra.size()) + " more bytes (" +
                            to_hex(x->extra) + ")"
                      : "");
    }

    // The daemon's navigation configuration put back on a connection of its own; a further stop ends it.
    void restore() {
        if (!navigation_changed_ || navigation_.empty()) return;
        drop();
        const unsigned ends_at = stop_count() + 1;
        std::string why;
        double ms = 0;
        connection_ = connect_library(&why, &ms, ends_at);
        const Sent sent = connection_ == nullptr ? Sent()
                                                 : send(*find_command(ZVTE_CMD_CONFIG_NAVIGATION),
                                                        navigation_, ends_at);
        if (connection_ != nullptr && !sent.ok())
            why = "config-navigation: " + outcome(sent, timeout_);
        drop();
        if (!why.empty()) {
            tell("zvtctl: the daemon's navigation configuration could not be put back: " + why +
                 "\n");
        }
    }

    // --- handshake -------------------------------------------------------------------------

    void handshake(UniqueFd raw) {
        Handshake h = receive_handshake(raw.get(), timeout_);
        Check first("handshake", "first-message",
                    "first on the connection: one data byte carrying one descriptor, within " +
                        seconds(timeout_));
        if (h.got_descriptor()) first.timings = {{"handshake_ms", h.ms}};
        const bool one = h.got_descriptor() && h.before.empty() && h.descriptors == 1 &&
                         !h.truncated && !h.other_control;
        const bool waiting = h.end == ReadEnd::kTimedOut && h.before.empty();
        judge(first, one ? ""
                         : describe_handshake(h, timeout_) +
                               (waiting ? " (is the daemon serving another client?)" : ""));
        Check channel("handshake", "event-channel",
                      "the descriptor is a connected Unix-domain stream socket");
        Check after("handshake", "nothing-after",
                    "nothing more on the command channel until a command is sent (watched " +
                        seconds(settle_ms_ / 1000) + ")");
        channel.timings = after.timings = first.timings;
        if (!h.fd) {
            skip(channel, "no descriptor came");
            skip(after, "no descriptor came");
        } else {
            judge(channel, not_a_connected_stream(h.fd.get()));
            bool closed = false;
            const Bytes extra = stray_bytes(raw.get(), settle_ms_, &closed);
            judge(after, !extra.empty()
                             ? std::to_string(extra.size()) + " byte" +
                                   (extra.size() == 1 ? "" : "s") +
                                   " after the descriptor message (" + to_hex(extra) + ")"
                         : closed ? "the daemon closed the command channel"
                                  : "");
        }
        h.fd.reset();
        raw.reset();
        Check library("handshake", "library-connect",
                      "zvte_connect() returns a connection within " + seconds(timeout_));
        double ms = 0;
        connection_ = connect_library(&connect_failure_, &ms);
        library.timings = {{"connect_ms", ms}};
        connect_failed_ = connection_ == nullptr;
        judge(library, connect_failed_ ? connect_failure_ : "");
    }

    // --- commands --------------------------------------------------------------------------

    // After an OK nothing may follow, on either channel.
    void judge_ok(Check &c) {
        bool closed = false;
        const Bytes extra =
            stray_bytes(connection_->command_endpoint->socket_fd, settle_ms_, &closed);
        const bool event_closed =
            extra.empty() && !closed && peer_closed(connection_->event_endpoint->socket_fd);
        dirty_ = !extra.empty() || closed || event_closed;
        const std::string bytes =
            std::to_string(extra.size()) + " more byte" + (extra.size() == 1 ? "" : "s");
        judge(c, !extra.empty()
                     ? "the response code, then " + bytes + " (" + to_hex(extra) +
                           "): the reply items are longer than the protocol gives, or something "
                           "follows the response"
                 : closed       ? "the response code, then the daemon closed the command channel"
                 : event_closed ? "the response OK, but the daemon closed the event channel"
                                : "");
    }

    void judge_command(Check &c, const Command &command, const Sent &sent) {
        // The pre-upgrade value folds every failure into 0, 1, 16 or a negative value.
        const bool pre_upgrade = command.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE;
        const int64_t result = sent.result;
        const bool folded =
            pre_upgrade && (result == 0 || result == 1 || result == 16 || result < 0);
        const int status = pre_upgrade && !folded ? 0 : sent.status();
        if (!sent.timed_out && status == 0 && !folded) return judge_ok(c);
        const std::string must =
            "NOT_SUPPORTED, but every daemon must serve " + std::string(command.name);
        if (!sent.timed_out && status == -EOPNOTSUPP) {
            return add(c, command.optional ? Result::kSkip : Result::kFail,
                       command.optional ? kMayLeaveOut : must);
        }
        if (!sent.timed_out && status == -EOVERFLOW) {
            dirty_ = true;
            return fail(c, "a count of more than " +
                               std::to_string(zvt_protocol::kFingerIdCapacity) +
                               " finger identifiers, more than the service takes");
        }
        // Whatever else came is told by a replay on a raw socket.
        const std::string first = folded && !sent.timed_out
                                      ? "the library returned " + std::to_string(result)
                                      : outcome(sent, timeout_);
        RawExchange x;
        const std::string replayed = replay(command, &x);
        const bool answered = x.end == ReadEnd::kComplete;
        const bool clean = answered && x.extra.empty() && !x.closed_after;
        if (clean && x.code == ZVTE_RESPONSE_OK && folded && !sent.timed_out)
            return add(c, Result::kPass);
        if (clean && x.code == ZVTE_RESPONSE_NOT_SUPPORTED && command.optional)
            return skip(c, kMayLeaveOut);
        const std::string verdict =
            !answered                               ? ""
            : x.code == ZVTE_RESPONSE_FAILURE       ? "; FAILURE to a valid request"
            : x.code == ZVTE_RESPONSE_NOT_SUPPORTED ? "; " + must
            : x.code == ZVTE_RESPONSE_OK            ? ""
                                                    : "; that code is none of the three defined";
        fail(c, first + "; " + replayed + verdict);
    }

    void commands() {
        for (const Command *command : zvt_tools::commands()) {
            Check c(
                "commands", command->name,
                describe_reply(*command) + ": OK to this valid request" +
                    (command->optional ? " (or NOT_SUPPORTED: a daemon may leave it out)" : "") +
                    "; nothing after it");
            if (connection("commands") == nullptr) {
                skip(c, no_connection());
                continue;
            }
            // A record written is the one the daemon holds, read first (what arrived).
            Bytes record;
            if (const Command *reader = reader_of(*command)) {
                const Sent read = send(*reader);
                record = read.reply[0].bytes;
                if (read.ok() && navigation_.empty()) navigation_ = record;
                if (dirty_ && connection("commands") == nullptr) {
                    skip(c, no_connection());
                    continue;
                }
            }
            const Sent sent = send(*command, record);
            c.timings = {{"response_ms", sent.ms}};
            judge_command(c, *command, sent);
            if (!dirty_ && connection_ != nullptr) after_command(*command, sent);
        }
        drop();
    }

    // An injection request answered with no image; the connection goes but for the starts.
    void after_command(const Command &command, const Sent &sent) {
        const uint32_t word = command.word;
        if (word == ZVTE_CMD_START_IMAGEINJECTION && sent.ok()) {
            const EventRead r = read_event(timeout_);
            bool timed_out = false;
            if (r.complete() && r.frame.word == ZVTE_CB_INJECTIMAGE) {
                bounded(connection_->event_endpoint, timeout_, &timed_out,
                        [&] { return zvte_send_inject_image(connection_, nullptr, 0); });
            }
        }
        const bool start =
            word == ZVTE_CMD_START_IMAGESUBSCRIPTION || word == ZVTE_CMD_START_IMAGEINJECTION;
        const bool stop =
            word == ZVTE_CMD_STOP_IMAGESUBSCRIPTION || word == ZVTE_CMD_STOP_IMAGEINJECTION;
        if ((command.event != 0 && !start) || stop) dirty_ = true;
    }

    // --- events ----------------------------------------------------------------------------

    void events() {
        // The dimensions first: the injection's answer takes the sensor's size.
        test_event(*find_command(ZVTE_CMD_GET_SENSOR_DIMENSIONS));
        for (const Delivery delivery :
             {Delivery::kTestResult, Delivery::kAuthentication, Delivery::kValidity}) {
            for (const Command *command : zvt_tools::commands()) {
                const zvt_protocol::Event *event = event_of(*command);
                if (event != nullptr && event->delivery == delivery) test_event(*command);
            }
        }
        subscription();
        injection();
        drop();
    }

    void test_event(const Command &command) {
        const zvt_protocol::Event &event = *event_of(command);
        const bool verify = event.delivery == Delivery::kAuthentication;
        Check c =
            Check("events", command.name,
                  "OK, then " + describe_event(event) + " within " + seconds(timeout_) +
                      (verify ? " (ZVTE_CB_AUTHENTICATED_INFO events may come before it)" : ""));
        if (connection("events") == nullptr) return skip(c, no_connection());
        const Clock::time_point start = Clock::now();
        const Sent sent = send(command);
        c.timings = {{"response_ms", sent.ms}};
        if (sent.status() == -EOPNOTSUPP && !sent.timed_out && command.optional)
            return skip(c, kMayLeaveOut);
        if (!sent.ok()) {
            dirty_ = dirty_ || !sent.answered();
            const bool see = sent.timed_out || sent.status() == -EIO;
            return fail(c, std::string(command.name) + ": " + outcome(sent, timeout_) +
                               (see ? " (see commands." + std::string(command.name) + ")" : ""));
        }
        for (int n = 0;; ++n) {
            const EventRead r = read_event(std::max(timeout_ - elapsed_ms(start) / 1000, 0.001));
            const bool info = verify && r.frame.word == ZVTE_CB_AUTHENTICATED_INFO && n < 16;
            if (!r.complete() || (r.frame.word != event.word && !info))
                return fail(c, r.describe(timeout_));
            if (r.frame.word != event.word) continue;
            c.timings.insert(c.timings.begin(), {"event_ms", elapsed_ms(start)});
            if (event.delivery == Delivery::kDimensions) {
                width_ = static_cast<uint32_t>(r.frame.items[0].number);
                height_ = static_cast<uint32_t>(r.frame.items[1].number);
                if (width_ == 0 || height_ == 0) {
                    width_ = height_ = 0;
                    return fail(c, r.describe(timeout_) + ": a sensor without pixels");
                }
            }
            c.result = Result::kPass;
            settle_events(c);
            return add(c, c.result, c.actual);
        }
    }

    // Sends the command that starts a stream; false, both checks reported, when it got no OK.
    bool start_stream(uint32_t word, Check &first, Check &second, const char *unsupported,
                      Clock::time_point *begun, double *ms) {
        if (connection("events") == nullptr) {
            skip(first, no_connection());
            skip(second, no_connection());
            return false;
        }
        *begun = Clock::now();
        const Sent sent = send(word);
        *ms = sent.ms;
        if (sent.ok()) return true;
        first.timings = {{"response_ms", sent.ms}};
        if (sent.status() == -EOPNOTSUPP && !sent.timed_out) {
            skip(first, kMayLeaveOut);
            skip(second, unsupported);
        } else {
            sent_ok(first, find_command(word)->name, sent);
            skip(second, word == ZVTE_CMD_START_IMAGEINJECTION ? "no injection request came"
                                                               : "the subscription did not start");
        }
        return false;
    }

    void subscription() {
        const Command &command = *find_command(ZVTE_CMD_START_IMAGESUBSCRIPTION);
        Check start =
            Check("events", command.name,
                  "OK, then " + std::to_string(kFrames) + " frames " +
                      describe_event(*event_of(command)) + " within " + seconds(timeout_));
        Check stop(
            "events", "stop-imagesubscription",
            "OK, then no frame later than " + seconds(kInFlightSeconds) + " after the answer");
        Clock::time_point begun;
        double ms = 0;
        if (!start_stream(command.word, start, stop, "the subscription is not supported", &begun,
                          &ms)) {
            return;
        }
        std::vector<double> arrivals;
        std::string trouble;
        while (arrivals.size() < kFrames && trouble.empty()) {
            const EventRead r = read_event(std::max(timeout_ - elapsed_ms(begun) / 1000, 0.001));
            if (r.complete() && r.frame.word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT) {
                arrivals.push_back(elapsed_ms(begun));
            } else if (!r.complete() && r.missing == "the event word" && arrivals.empty()) {
                trouble = "no frame: " + wait_end(r.status, r.timed_out, timeout_);
            } else {
                trouble =
                    (arrivals.empty() ? "no frame: "
                                      : "frame " + std::to_string(arrivals.size() + 1) + ": ") +
                    (r.complete() ? "came " : "") + r.describe(timeout_);
            }
        }
        start.timings = {{"response_ms", ms}};
        if (trouble.empty())
            start.timings.insert(start.timings.begin(), {"first_frame_ms", arrivals.front()});
        judge(start, trouble);
        if (arrivals.empty()) {
            skip(stop, "no frame came, so none could stop");
            if (!dirty_) send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION);
            dirty_ = true;
        } else if (dirty_) {
            skip(stop, "the frames could not be read");
        } else {
            stop_subscription(stop, arrivals);
        }
    }

    // The stop, then a watch for late frames: three frame periods, 0.5 s to the timeout.
    void stop_subscription(Check &stop, const std::vector<double> &arrivals) {
        const Sent stopped = send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION);
        stop.timings = {{"response_ms", stopped.ms}};
        if (!sent_ok(stop, "stop-imagesubscription", stopped)) return;
        const Clock::time_point answered = Clock::now();
        const double period = arrivals.size() >= 2 ? (arrivals[1] - arrivals[0]) / 1000 : 0;
        const double watch = std::min(std::max(0.5, 3 * period), timeout_);
        int late = 0;
        double first_late_ms = 0;
        for (double left = watch; left > 0 && !interrupted();
             left = watch - elapsed_ms(answered) / 1000) {
            pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            const double at = elapsed_ms(answered);
            const EventRead r = read_event(timeout_);
            if (!r.complete()) return fail(stop, "after the stop: " + r.describe(timeout_));
            if (r.frame.word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT && at > kInFlightSeconds * 1000 &&
                late++ == 0) {
                first_late_ms = at;
            }
        }
        if (late > 0) {
            char text[96];
            snprintf(text, sizeof(text),
                     "%d frame%s after the stop, the first %.0f ms after the answer", late,
                     late == 1 ? "" : "s", first_late_ms);
            return fail(stop, text);
        }
        stop.expected += " (watched " + seconds(watch) + ")";
        add(stop, Result::kPass);
    }

    void injection() {
        Check request =
            Check("events", "start-imageinjection",
                  "OK, then ZVTE_CB_INJECTIMAGE (12) with no payload within " + seconds(timeout_));
        Check answer("events", "inject-answer",
                     "an answer of the sensor's size (width x height bytes) is read by the daemon "
                     "within " +
                         seconds(timeout_) + ", and get-sensor-info then gets a response");
        Clock::time_point begun;
        double ms = 0;
        if (!start_stream(ZVTE_CMD_START_IMAGEINJECTION, request, answer,
                          "injection is not supported", &begun, &ms)) {
            return;
        }
        const EventRead r = read_event(timeout_);
        if (!r.complete() || r.frame.word != ZVTE_CB_INJECTIMAGE) {
            request.timings = {{"response_ms", ms}};
            fail(request, r.describe(timeout_));
            skip(answer, "no injection request came");
            dirty_ = dirty_ || r.complete();  // the daemon may still wait for an answer
            return;
        }
        request.timings = {{"event_ms", elapsed_ms(begun)}, {"response_ms", ms}};
        add(request, Result::kPass);
        answer_injection(answer);
    }

    // An image of the sensor's size, which the daemon must read before the next command.
    void answer_injection(Check &answer) {
        bool timed_out = false;
        const uint32_t size = width_ * height_;
        Bytes image(size);
        for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 7) & 0xff);
        zvte_socket_t *endpoint = connection_->event_endpoint;
        const int written = bounded(endpoint, timeout_, &timed_out, [&] {
            return zvte_send_inject_image(connection_, image.data(), size);
        });
        dirty_ = true;  // the connection has served: the next check starts afresh
        if (size == 0) {
            return skip(answer,
                        "the sensor's size is unknown (events.get-sensor-dimensions did not pass)");
        }
        answer.expected = "an answer of " + std::to_string(width_) + " x " +
                          std::to_string(height_) + " = " + std::to_string(size) +
                          " bytes (the sensor's size) is read by the daemon within " +
                          seconds(timeout_) + ", and get-sensor-info then gets a response";
        const Clock::time_point sent = Clock::now();
        if (written != 0 || timed_out)
            return fail(answer, "sending the answer: " + wait_end(written, timed_out, timeout_));
        // The daemon has read the answer once nothing of it is left in the channel.
        bool unread = outgoing_unread(endpoint->socket_fd);
        for (; unread && elapsed_ms(sent) < timeout_ * 1000 && !interrupted();
             unread = outgoing_unread(endpoint->socket_fd))
            usleep(2000);
        const double read_ms = elapsed_ms(sent);
        if (unread) {
            return fail(answer, "the daemon had not read the whole answer (" +
                                    std::to_string(size + 4) + " bytes) after " +
                                    seconds(timeout_));
        }
        dirty_ = false;
        const Sent next = send(ZVTE_CMD_GET_SENSOR_INFO);
        answer.timings = {{"answer_read_ms", read_ms}, {"next_response_ms", next.ms}};
        dirty_ = dirty_ || !next.answered();
        if (!next.answered()) {
            return fail(answer,
                        "the answer was read; then get-sensor-info: " + outcome(next, timeout_));
        }
        add(answer, Result::kPass);
        send(ZVTE_CMD_STOP_IMAGEINJECTION);
        dirty_ = true;
    }

    // --- state -----------------------------------------------------------------------------

    static std::string differences(const Record &record, const Bytes &wrote, const Bytes &read) {
        const std::vector<Field> a = record_fields(record, wrote.data());
        const std::vector<Field> b = record_fields(record, read.data());
        std::string out;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].value != b[i].value) {
                out += (out.empty() ? "" : ", ") + a[i].name + " written " + a[i].value +
                       ", read " + b[i].value;
            }
        }
        return out;
    }

    void state() {
        Check c("state", "navigation-config",
                "a navigation configuration written with config-navigation is read back equal by "
                "get-navigation-config");
        if (connection("state") == nullptr) return skip(c, no_connection());
        const Command &get = *find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG);
        const Command &set = *find_command(ZVTE_CMD_CONFIG_NAVIGATION);
        const Sent original = send(get);
        if (!sent_ok(c, "reading the configuration: get-navigation-config", original)) return;
        if (navigation_.empty()) navigation_ = original.reply[0].bytes;
        // A few fields changed within their ordinary ranges.
        zvte_navigation_config config;
        memcpy(&config, navigation_.data(), sizeof(config));
        config.flip_x ^= 1;
        config.disable_y ^= 1;
        config.direction_threshold_x += 1;
        config.single_click_time_max += 10;
        const auto *raw = reinterpret_cast<const uint8_t *>(&config);
        const Bytes changed(raw, raw + sizeof(config));
        const Sent written = send(set, changed);
        if (sent_ok(c, "writing the configuration: config-navigation", written)) {
            const Sent back = send(get);
            c.timings = {{"write_ms", written.ms}, {"read_ms", back.ms}};
            if (sent_ok(c, "reading it back: get-navigation-config", back)) {
                const std::string changes =
                    differences(*get.reply[0].record, changed, back.reply[0].bytes);
                judge(c, changes.empty() ? "" : "read back differently: " + changes);
            }
        }
        // The daemon's own configuration goes back (restore() tries again).
        if (!dirty_) send(set, navigation_);
        drop();
    }

    // --- robustness ------------------------------------------------------------------------

    void robustness() {
        Check mid("robustness", "mid-frame-disconnect",
                  "after a client leaves in the middle of a command frame, a new client is served "
                  "(get-sensor-info gets a response)");
        Check pending("robustness", "pending-event-disconnect",
                      "after a client leaves with events pending (dimensions, an injection "
                      "request), a new client is served (get-sensor-info gets a response)");
        Check second("robustness", "second-client",
                     "a second client gets no event channel while the first is connected, and is "
                     "served once the first leaves");
        if (connect_failed_) {
            for (Check *c : {&mid, &pending, &second}) skip(*c, no_connection());
            return;
        }
        mid_frame_disconnect(mid);
        if (connection("robustness") == nullptr) {
            skip(pending, no_connection());
            return skip(second, no_connection());
        }
        pending_event_disconnect(pending);
        if (connection("robustness") == nullptr) return skip(second, no_connection());
        second_client(second);
    }

    void served(Check &c, Clock::time_point since) {
        std::string why;
        double connect_ms = 0;
        connection_ = connect_library(&why, &connect_ms);
        if (connection_ == nullptr) return fail(c, "a new client: " + why);
        const Sent sent = send(ZVTE_CMD_GET_SENSOR_INFO);
        c.timings = {{"served_ms", elapsed_ms(since)}, {"response_ms", sent.ms}};
        judge(c,
              sent.answered() ? "" : "a new client's get-sensor-info: " + outcome(sent, timeout_));
        drop();
    }

    void mid_frame_disconnect(Check &c) {
        drop();
        int error = 0;
        UniqueFd fd = raw_connect(options_.socket_path, timeout_, &error);
        const Handshake h = fd ? receive_handshake(fd.get(), timeout_) : Handshake();
        if (!h.got_descriptor()) {
            return fail(c, !fd ? std::string("cannot connect: ") + strerror(error)
                               : "no event channel: " + describe_handshake(h, timeout_));
        }
        Bytes part;
        append_number(&part, ZVTE_CMD_VERIFY_USER, 4);
        append_number(&part, 32, 4);
        part.insert(part.end(), {'c', 'o', 'n', 'f'});
        send_all(fd.get(), part);
        fd.reset();
        served(c, Clock::now());
    }

    // Events left unread and an injection request unanswered.
    void pending_event_disconnect(Check &c) {
        const bool sent = !send(ZVTE_CMD_GET_SENSOR_DIMENSIONS).timed_out &&
                          !send(ZVTE_CMD_START_IMAGEINJECTION).timed_out;
        if (sent) usleep(static_cast<useconds_t>(settle_ms_ * 1000));
        drop();
        served(c, Clock::now());
    }

    void second_client(Check &c) {
        int error = 0;
        const UniqueFd fd = raw_connect(options_.socket_path, timeout_, &error);
        Handshake h = fd ? receive_handshake(fd.get(), std::min(0.5, timeout_)) : Handshake();
        const Sent first = fd && !h.got_descriptor() ? send(ZVTE_CMD_GET_SENSOR_INFO) : Sent();
        drop();
        if (!fd)
            return fail(c, std::string("the second client cannot connect: ") + strerror(error));
        if (h.got_descriptor())
            return fail(c, "the second client got its event channel while the first was connected");
        if (!first.answered()) {
            return fail(c, "the first client, while the second waited: get-sensor-info: " +
                               outcome(first, timeout_));
        }
        const Clock::time_point left_at = Clock::now();
        h = receive_handshake(fd.get(), timeout_);
        if (!h.got_descriptor()) {
            return add(
                c, Result::kFail,
                "after the first client left, the second got " + describe_handshake(h, timeout_));
        }
        // The second client was connected before the first left, so it speaks on its raw socket.
        const double handshake_ms = elapsed_ms(left_at);
        const RawExchange x =
            exchange(fd.get(), *find_command(ZVTE_CMD_GET_SENSOR_INFO), {}, timeout_, 0);
        c.timings = {{"served_ms", handshake_ms}, {"response_ms", x.ms}};
        judge(c, x.end == ReadEnd::kComplete
                     ? ""
                     : "the second client's get-sensor-info: " + describe_exchange(x, timeout_));
    }

    const ConformOptions &options_;
    ConformReport &report_;
    const double timeout_;
    const double settle_ms_;
    zvte_connection *connection_ = nullptr;
    bool dirty_ = false;
    bool connect_failed_ = false;
    std::string connect_failure_;
    Bytes navigation_;                 // the daemon's own configuration, once read
    bool navigation_changed_ = false;  // another may be in the daemon
    uint32_t width_ = 0, height_ = 0;  // the sensor's, once the event gave them
};

// --- the subcommand ---

const std::vector<std::string> kGroups = {"handshake", "commands", "events", "state", "robustness"};

// --only GROUP[,GROUP...], --socket and --timeout (default 5 s; 0 is refused): "" or the error.
std::string conform_options_of(const CommandLine &line, ConformOptions *options) {
    options->socket_path = line.global.socket_path;
    options->timeout_seconds = line.global.timeout_given ? line.global.timeout_seconds : 5.0;
    if (!line.arguments.empty()) return "conform takes no arguments";
    if (options->timeout_seconds <= 0)
        return "conform needs a --timeout above 0: every check waits on the daemon";
    const auto only = line.options.find("--only");
    if (only == line.options.end()) return "";
    for (const std::string &group : split(only->second, ',')) {
        if (std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end()) {
            return "conform: unknown group '" + group +
                   "' (handshake, commands, events, state, robustness)";
        }
        options->groups.push_back(group);
    }
    return options->groups.empty() ? "conform: --only needs a group" : "";
}

}  // namespace

int conform_main(const CommandLine &line) {
    ConformOptions options;
    const std::string error = conform_options_of(line, &options);
    ConformReport report(line.global.json, options.socket_path, options.timeout_seconds);
    if (!error.empty()) {
        report.fail(error, "see 'zvtctl help conform'");
        return report.finish(kExitUsage);
    }
    // The library reports failures to the platform log; the kit says them in its own words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    return report.finish(Kit(options, report).run());
}

Subcommand conform_subcommand() {
    static const char kDetails[] =
        "Runs the groups handshake, commands, events, state and robustness against the daemon at "
        "--socket and prints one line per check: PASS, FAIL with what was expected and what came, "
        "or SKIP with why, then a summary with p50 and p99 response times per group. Exit 0 when "
        "no "
        "check failed, 1 when one did, 3 when nothing accepts connections on the socket, 5 when "
        "the "
        "daemon stays busy, 130 on Ctrl-C (the summary then covers the checks done).\n--timeout "
        "(default 5 s here) bounds every wait on the daemon. The kit changes the daemon's state "
        "only where a check must: the navigation configuration is put back as it was on every way "
        "out, Ctrl-C included, navigation is left switched on, and a verification, subscription "
        "and "
        "injection are run and stopped.";
    Subcommand conform;
    conform.name = "conform";
    conform.summary = "check a daemon against the protocol, check by check";
    conform.details = kDetails;
    conform.options = {{"--only", "GROUP",
                        "run only these groups (comma-separated): handshake,\ncommands, "
                        "events, state, robustness"}};
    conform.reach = Subcommand::Reach::kOwn;
    conform.own = conform_main;
    return conform;
}

}  // namespace zvtctl
