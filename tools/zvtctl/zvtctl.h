// zvtctl's command line and subcommands as zvtctl.cpp and the conformance kit (conform/) share
// them.
#ifndef ZVTCTL_H
#define ZVTCTL_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wire.h"
#include "zvte.h"

namespace zvtctl {

using namespace zvt_tools;
using Args = std::vector<std::string>;

struct GlobalOptions {
    std::string socket_path = default_socket_path();  // or --socket
    bool json = false, verbose = false;
    double timeout_seconds = 10.0;
    bool timeout_given = false;
};

struct Subcommand;
struct Request;
class Runner;

struct CommandLine {
    Asked outcome = Asked::kRun;
    GlobalOptions global;
    const Subcommand *subcommand = nullptr;  // null for the general help
    std::string named;                       // the subcommand as it was named, for documents
    Args arguments;
    std::map<std::string, std::string> options;  // the subcommand's own; "" for a flag
    std::string error;
    bool has(const std::string &name) const { return options.count(name) != 0; }
};

struct Subcommand {
    // How it reaches the daemon. kNone: never (help); kOwn: it makes its own connections (own).
    enum class Reach { kLibrary, kBareConnect, kNone, kOwn };
    std::string name;
    const Command *command = nullptr;  // the command it sends first
    std::string usage;                 // its arguments
    std::string summary;               // one line, within 56 columns
    std::string details;               // paragraphs separated by '\n'
    std::vector<OptionSpec> options;
    // Fills the request: kExitOk, or kExitUsage or kExitFile with *error set.
    int (*parse)(const CommandLine &line, Request *request, std::string *error) = nullptr;
    int (*run)(Runner &runner, const Request &request) = nullptr;
    Reach reach = Reach::kLibrary;
    bool streams = false;  // with --json, one line per record as it comes
    int (*own)(const CommandLine &line) = nullptr;
};

// Why zvte_connect() failed, as far as errno tells.
std::string connect_failure(int error, const std::string &path);

// zvtctl conform (conform/): its subcommand entry and the run.
Subcommand conform_subcommand();
int conform_main(const CommandLine &line);

}  // namespace zvtctl

#endif  // ZVTCTL_H
