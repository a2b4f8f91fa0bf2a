// The commands group: every command of the protocol table with a valid request, judged by its reply
// and response code, and replayed on a raw socket where the library cannot tell what came.
#include "kit.h"

#include <errno.h>

namespace zvtctl {

void Kit::judge_command(Check &c, const CommandInfo &command, int64_t result, bool timed_out) {
    const bool pre_upgrade = command.number == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE;
    // The pre-upgrade value folds every failure into 0, 1, 16 or a negative value: those are
    // told apart by a replay.
    const bool ambiguous = pre_upgrade && (result == 0 || result == 1 || result == 16 || result < 0);
    const int status = pre_upgrade ? (ambiguous ? static_cast<int>(result) : 0)
                                   : static_cast<int>(result);
    if (!timed_out && (status == 0 && !ambiguous)) {
        bool closed = false;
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
        if (peer_closed(connection_->event_endpoint->socket_fd)) {
            dirty_ = true;
            fail(c, "the response OK, but the daemon closed the event channel");
            return;
        }
        pass(c);
        return;
    }
    if (!timed_out && status == -EOPNOTSUPP) {
        if (zvt_tools::may_be_unsupported(command)) {
            skip(c, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
        } else {
            fail(c, "NOT_SUPPORTED, but every daemon must serve " + std::string(command.name));
        }
        return;
    }
    if (!timed_out && status == -EOVERFLOW) {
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

void Kit::commands() {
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
        if (dirty_ || connection_ == nullptr) continue;
        if (command.number == ZVTE_CMD_START_IMAGEINJECTION && result == 0) {
            // Answer the request with no image, so that the daemon is not left waiting.
            const EventRead r = read_event(timeout_);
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

}  // namespace zvtctl
