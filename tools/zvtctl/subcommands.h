// zvtctl's subcommands: one per command of the protocol, each printing the reply and the events
// that belong to it, and a few of the job's own (monitor, probe, help).
#ifndef ZVTCTL_SUBCOMMANDS_H
#define ZVTCTL_SUBCOMMANDS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "image_files.h"
#include "runner.h"
#include "text.h"

namespace zvtctl {

// A subcommand's arguments, checked before anything is sent.
struct Request {
    uint32_t command = 0;  // the subcommand's protocol command
    zvt_tools::Bytes bytes;
    std::string text;
    int32_t value = 0;
    uint32_t count = 0;
    bool first = false;
    bool second = false;
    bool force = false;
    bool pgm = false;  // subscribe: PGM files instead of PNG
    std::vector<std::pair<std::string, int32_t>> assignments;
    Image image;            // inject: the pixels and, for an image file, its size
    bool timeout_given = false;
};

struct Subcommand {
    // How the subcommand reaches the daemon.
    // kOwn: the subcommand makes its own connections; `own` runs it from the command line.
    enum class Reach { kLibrary, kBareConnect, kNone, kOwn };

    const char *name;
    const char *arguments;
    const char *summary;  // one line, within 56 columns
    const char *details;  // paragraphs separated by '\n', or ""
    // The protocol command it sends first, or 0. Every spelling of that command in the protocol
    // table (verify-user, ZVTE_CMD_VERIFY_USER, 2, ...) names the subcommand too.
    uint32_t command;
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

}  // namespace zvtctl

#endif  // ZVTCTL_SUBCOMMANDS_H
