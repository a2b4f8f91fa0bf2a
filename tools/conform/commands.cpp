// The commands group: each command with a valid payload, its reply items of the protocol's widths
// and nothing after its response code; what the library cannot complete is replayed raw.
#include "kit.h"

namespace zvtctl {
namespace kit {

namespace {

const Command *reader_of(const Command &command) {
    if (command.payload.count != 1 || command.payload[0].kind != Kind::kRecord) return nullptr;
    for (const Command *reader : commands()) {
        if (reader->reply.count == 1 && reader->reply[0].record == command.payload[0].record)
            return reader;
    }
    return nullptr;
}

}  // namespace

// After an OK nothing may follow, on either channel.
void Kit::judge_ok(Check &c) {
    bool closed = false;
    const Bytes extra = stray_bytes(connection_->command_endpoint->socket_fd, settle_ms_, &closed);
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

void Kit::judge_command(Check &c, const Command &command, const Sent &sent) {
    // The pre-upgrade value folds every failure into 0, 1, 16 or a negative value.
    const bool pre_upgrade = command.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE;
    const int64_t result = sent.result;
    const bool folded = pre_upgrade && (result == 0 || result == 1 || result == 16 || result < 0);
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
        return fail(c, "a count of more than " + std::to_string(zvt_protocol::kFingerIdCapacity) +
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
    const std::string verdict = !answered                         ? ""
                                : x.code == ZVTE_RESPONSE_FAILURE ? "; FAILURE to a valid request"
                                : x.code == ZVTE_RESPONSE_NOT_SUPPORTED ? "; " + must
                                : x.code == ZVTE_RESPONSE_OK
                                    ? ""
                                    : "; that code is none of the three defined";
    fail(c, first + "; " + replayed + verdict);
}

void Kit::commands() {
    for (const Command *command : zvt_tools::commands()) {
        Check c("commands", command->name,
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
void Kit::after_command(const Command &command, const Sent &sent) {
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

}  // namespace kit
}  // namespace zvtctl
