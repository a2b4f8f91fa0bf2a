// zvtctl's subcommands: one per command row of the protocol table that names a subcommand, each
// printing the reply and the event that belongs to it, some with more of their own (nav-set,
// legacy-pre-upgrade, subscribe, inject), and a few of the job's own (monitor, probe, conform,
// help).
#ifndef ZVTCTL_SUBCOMMANDS_H
#define ZVTCTL_SUBCOMMANDS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cli.h"
#include "image_files.h"
#include "protocol.h"
#include "runner.h"

namespace zvtctl {

// A subcommand's arguments, checked before anything is sent.
struct Request {
    const zvt_tools::CommandInfo *command = nullptr;  // the subcommand's protocol command
    zvt_tools::CommandValues values;  // the payload of the command it sends
    std::string text;                 // subscribe: the folder; inject: the file
    uint32_t count = 0;               // subscribe: the frames
    bool force = false;               // subscribe: replace an earlier run's frames
    bool pgm = false;                 // subscribe: PGM files instead of PNG
    Image image;                      // inject: the pixels and, for an image file, its size
    bool timeout_given = false;
};

struct Subcommand {
    // How the subcommand reaches the daemon. kNone: never (help, which the command line
    // answers); kOwn: it makes its own connections, `own` runs it from the command line.
    enum class Reach { kLibrary, kBareConnect, kNone, kOwn };

    const char *name;
    const char *arguments;
    const char *summary;  // one line, within 56 columns
    const char *details;  // paragraphs separated by '\n', or ""
    // The protocol command it sends first, or nullptr. Every spelling of that command
    // (verify-user, ZVTE_CMD_VERIFY_USER, 2, ...) names the subcommand too.
    const zvt_tools::CommandInfo *command;
    std::vector<OptionSpec> options;
    // Fills the request from the command line; returns kExitOk, or kExitUsage / kExitFile with
    // *error set.
    int (*parse)(const CommandLine &line, Request *request, std::string *error);
    int (*run)(Runner &runner, const Request &request);
    Reach reach = Reach::kLibrary;
    bool streams = false;  // with --json, one line per record as it comes
    int (*own)(const CommandLine &line) = nullptr;  // for Reach::kOwn; returns the exit code
};

const std::vector<Subcommand> &subcommands();
const Subcommand *find_subcommand(const std::string &name);

// A command without payload or reply items, through its row; reported as the runner's command.
int send_plain(Runner &runner, uint32_t number);
// Sends a stop command after a successful start, on every way out: also when a signal or the
// timeout ended the wait (code is what the start and the wait gave).
int stop_after(Runner &runner, uint32_t stop, int code);

// Gives the subcommands of the image starts (subscribe, inject) what zvtctl adds to their rows:
// arguments, options, help, parser and run (image_subcommands.cpp).
void add_image_parts(Subcommand *subcommand);

}  // namespace zvtctl

#endif  // ZVTCTL_SUBCOMMANDS_H
