#include "exits.h"

#include <signal.h>

#include <string>

#include "command_line.h"

namespace zvt_tools {

const std::vector<ExitInfo> &exit_codes() {
    static const std::vector<ExitInfo> kCodes = {
        {kExitOk, "ok", "success; a server: stopped on SIGINT or SIGTERM"},
        {kExitFailed, "daemon-failure", "a command or event failed (status named)"},
        {kExitUsage, "usage", "usage error; nothing was sent or listened on"},
        {kExitNoConnection, "no-connection", "no daemon at the socket, or it passed no event "
                                             "channel"},
        {kExitTimedOut, "timeout", "a wait outlasted --timeout"},
        {kExitBusy, "daemon-busy", "the daemon took no connection until --timeout"},
        {kExitFile, "file", "a file to read or write: unreadable, no image, wrong size, "
                            "would be overwritten, or writing it failed"},
        {kExitPathTaken, "path-taken", "the socket path holds a live socket or no socket, or "
                                       "another tool holds its lock"},
        {kExitListen, "listen-failed", "cannot listen on the socket path, or waiting for "
                                       "clients failed"},
        {kExitSignalBase + SIGINT, "interrupted", "Ctrl-C (SIGINT); 143 for SIGTERM"},
    };
    return kCodes;
}

const char *exit_reason(int code) {
    // The table has a row for 130 (128 + SIGINT) alone, so this test is what gives 143 its reason.
    // 128 itself is not above the base and ends at the fallback below.
    if (code > kExitSignalBase) return "interrupted";
    for (const ExitInfo &info : exit_codes()) {
        if (info.code == code) return info.reason;
    }
    return "daemon-failure";
}

const char *signal_name(int signal_number) {
    if (signal_number == SIGINT) return "SIGINT";
    if (signal_number == SIGTERM) return "SIGTERM";
    // Each thread has its own buffer, but the next unnamed signal in the same thread overwrites
    // the text, so use it before calling again.
    static thread_local char text[24];
    snprintf(text, sizeof(text), "signal %d", signal_number);
    return text;
}

void print_exit_codes(FILE *out, std::initializer_list<int> codes) {
    fputs("exit status:\n", out);
    for (const int code : codes) {
        for (const ExitInfo &info : exit_codes()) {
            if (info.code != code) continue;
            // 22 is the width of the columns before the text: 2 spaces, 4 for the code, 1 space,
            // 15 for the reason. That leaves 56 for the meaning, and continuation lines are
            // indented by the same 22.
            const std::vector<std::string> lines = wrap_words(info.meaning, 78 - 22);
            for (size_t i = 0; i < lines.size(); ++i) {
                if (i == 0) {
                    fprintf(out, "  %-4d %-15s%s\n", info.code, info.reason, lines[i].c_str());
                } else {
                    fprintf(out, "%22s%s\n", "", lines[i].c_str());
                }
            }
        }
    }
}

}  // namespace zvt_tools
