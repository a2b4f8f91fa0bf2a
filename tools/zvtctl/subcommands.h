// zvtctl's subcommands: one per command of the protocol, each printing the reply and the events
// that belong to it.
#ifndef ZVTCTL_SUBCOMMANDS_H
#define ZVTCTL_SUBCOMMANDS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "runner.h"
#include "text.h"

namespace zvtctl {

// A subcommand's arguments, checked before anything is sent.
struct Request {
    uint32_t command = 0;  // the test, or the command of a subcommand without arguments
    zvt_tools::Bytes bytes;
    std::string text;
    int32_t value = 0;
    uint32_t count = 0;
    bool first = false;
    bool second = false;
    std::vector<std::pair<std::string, int32_t>> assignments;
};

struct Subcommand {
    const char *name;
    const char *arguments;
    const char *summary;
    // Fills the request from the arguments; false with *error set on a usage error.
    bool (*parse)(const std::vector<std::string> &args, Request *request, std::string *error);
    int (*run)(Runner &runner, const Request &request);
};

const std::vector<Subcommand> &subcommands();
const Subcommand *find_subcommand(const std::string &name);

}  // namespace zvtctl

#endif  // ZVTCTL_SUBCOMMANDS_H
