// Exit codes: one table for every tool, printed by each help screen and named by the "reason"
// of the JSON documents.
#ifndef ZVT_TOOLS_EXITS_H
#define ZVT_TOOLS_EXITS_H

#include <stdio.h>

#include <initializer_list>
#include <vector>

namespace zvt_tools {

enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,        // a command or the event channel failed; the status is named
    kExitUsage = 2,         // nothing was sent, nothing was listened on
    kExitNoConnection = 3,  // no daemon, or it did not pass the event channel
    kExitTimedOut = 4,
    kExitBusy = 5,          // the daemon's listen queue stayed full until the timeout
    kExitFile = 6,          // a local file: unreadable, not an image, wrong size, would overwrite
    kExitPathTaken = 7,     // a socket path held by a live socket or by something else
    kExitListen = 8,        // cannot listen on a free socket path, or waiting for clients failed
    kExitSignalBase = 128,  // 128 + the signal: Ctrl-C gives 130
};

struct ExitInfo {
    int code;
    const char *reason;   // the JSON document's "reason"
    const char *meaning;  // for help screens
};
const std::vector<ExitInfo> &exit_codes();
// The reason of an exit code: "ok", "daemon-failure", ..., "interrupted" for 128 + a signal.
const char *exit_reason(int code);
// "SIGINT", "SIGTERM" or "signal N".
const char *signal_name(int signal_number);
// The "exit status:" section of a help screen with the codes a tool uses, within 80 columns.
void print_exit_codes(FILE *out, std::initializer_list<int> codes);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_EXITS_H
