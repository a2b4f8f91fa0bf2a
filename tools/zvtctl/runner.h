// The steps every subcommand is made of: one command exchange, one awaited event, and the
// failure that ends the subcommand with its exit code.
#ifndef ZVTCTL_RUNNER_H
#define ZVTCTL_RUNNER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "events.h"
#include "exits.h"
#include "protocol.h"
#include "report.h"
#include "waits.h"
#include "zvte.h"

namespace zvtctl {

// Exit codes: the tools' one table.
using zvt_tools::exit_reason;
using zvt_tools::kExitBusy;
using zvt_tools::kExitFailed;
using zvt_tools::kExitFile;
using zvt_tools::kExitNoConnection;
using zvt_tools::kExitOk;
using zvt_tools::kExitSignalBase;
using zvt_tools::kExitTimedOut;
using zvt_tools::kExitUsage;
using zvt_tools::Waits;

class Runner {
public:
    Runner(zvte_connection *connection, Report &report, Waits &waits)
        : connection_(connection), report_(report), waits_(waits) {}

    zvte_connection *connection() const { return connection_; }
    Report &report() { return report_; }

    // Sends the command through its row with values, leaving the reply there, and reports it,
    // with the reply fields when it succeeded. Returns kExitOk or the exit code of the failure.
    int command(const zvt_tools::CommandInfo &command, zvt_tools::CommandValues *values,
                const std::function<std::vector<Field>()> &fields = nullptr);

    // Reads events, reporting each, until one with the given word arrives; that one is stored
    // in *event and left for the caller to report.
    int await(int32_t word, ReceivedEvent *event);
    // Awaits the event and reports it as it came.
    int await_and_report(int32_t word);

    // Ends the subcommand after a failed step: names the status, or the signal or timeout that
    // cancelled the wait. Returns the exit code.
    int fail(int status, const std::string &subject, const std::string &activity);

    // Runs a step that may wait, under the time limit.
    void waiting(const std::function<void()> &step) {
        waits_.arm();
        step();
        waits_.disarm();
    }
    // True once a signal or the time limit has cancelled a wait.
    bool cancelled() const { return waits_.signal_number() != 0 || waits_.timed_out(); }
    bool signalled() const { return waits_.signal_number() != 0; }

    // A command that undoes a start (a stop), sent also after a cancelled wait: a cancel still
    // pending makes the first attempt fail with -EINTR before anything is written, and then it
    // is sent once more. The outcome is reported; a failure is reported as one unless quiet
    // (another failure has already been reported). Returns kExitOk or the failure's exit code.
    int cleanup(const zvt_tools::CommandInfo &command, bool quiet);

    // Reports a failure that has no library status (an unknown event, ...).
    int fail_plain(const std::string &message);
    // Reports a failure of a local file (exit kExitFile).
    int fail_file(const std::string &message);

private:
    zvte_connection *connection_;
    Report &report_;
    Waits &waits_;
};

void report_event(Report &report, const ReceivedEvent &event, bool field_lines = false);

}  // namespace zvtctl

#endif  // ZVTCTL_RUNNER_H
