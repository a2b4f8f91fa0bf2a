// zvtctl: a command-line client for the sensor HAL daemon, on the library's exported HAL client.
// Its command subcommands come from the protocol description: each command with a subcommand
// alias is one, its arguments parsed from its payload items, its reply and event printed from its
// reply and event items. What stays per command is a form of its own on the command line
// (subcommands.cpp, images.cpp), and the subcommands that are zvtctl's own (monitor, probe,
// conform, help).
#ifndef ZVTCTL_H
#define ZVTCTL_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wire.h"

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

// An 8-bit greyscale image, or a file's raw bytes.
struct Image {
    Bytes pixels;                    // row by row from the top
    uint32_t width = 0, height = 0;  // 0 for raw bytes
    std::string format;              // "PNG", "PGM", "raw"
};

// A subcommand's arguments, checked before anything is sent.
struct Request {
    const Command *command = nullptr;                      // the subcommand's
    std::vector<Value> payload;                            // one per payload item of its command
    std::vector<std::pair<std::string, int64_t>> changes;  // nav-set's FIELD=VALUE
    uint32_t capacity = zvt_protocol::kFingerIdCapacity;   // legacy-upgrade's room for ids
    std::string path;    // subscribe: the folder; inject: the file
    uint32_t count = 0;  // subscribe: the frames
    bool force = false, pgm = false;
    Image image;
};

// What zvtctl prints: every reply and event as it comes in text, or collected into one JSON
// document printed at the end (streaming subcommands: one JSON line per record as it comes, then
// the document); failures as one message on standard error.
class Report {
public:
    Report(bool json, const std::string &subcommand, bool stream = false)
        : json_(json), stream_(stream), subcommand_(subcommand) {}
    void reply(const Command &command, int status, const std::vector<Field> &fields = {});
    // In text one line, or with field_lines "event NAME:" and a line per field.
    void event(const Frame &frame, const std::vector<Field> &fields, bool field_lines = false);
    // The message, with the library's status that caused it when there is one.
    void fail(const std::string &message, const int *status = nullptr);
    void fail_usage(const std::string &message, const std::string &hint);
    void note(const std::string &text);    // a line of standard output, in text only
    void notice(const std::string &text);  // "zvtctl: TEXT" on standard error, in text only
    // Prints the JSON document; returns the exit code.
    int finish(int code);

private:
    void add(const std::string &record);
    const bool json_, stream_;
    const std::string subcommand_;
    int streamed_ = 0;
    std::vector<std::string> records_;
    std::string error_;
    bool failed_ = false, has_status_ = false;
    int status_ = 0;
};

// The fields of a frame's items.
std::vector<Field> fields_of(const std::vector<Value> &values);

// The steps every subcommand is made of, each wait bounded by --timeout and ended by a stop.
class Runner {
public:
    Runner(zvte_connection *connection, Report &report, const GlobalOptions &options)
        : connection_(connection), report_(report), options_(options) {}
    zvte_connection *connection() const { return connection_; }
    Report &report() { return report_; }

    // Sends the command and reports it, on success with the reply's fields, or those given, or
    // none when quiet. kExitOk or the failure's exit code.
    int command(const Command &command, const Request &request, std::vector<Value> *reply = nullptr,
                const std::vector<Field> *shown = nullptr, bool quiet = false);
    // Reads events, reporting each, until one with the word comes; that one is left in *event.
    int await(uint32_t word, Frame *event);
    // Reads the next event, as a wait of its own.
    int next_event(Frame *event, bool bounded);
    // Ends the subcommand after a failed step: the output that failed, the signal or the timeout
    // that ended the wait, or the status. Returns the exit code.
    int fail(int status, const std::string &subject, const std::string &activity);
    // The stop after a start, sent on every way out (a cancel may still be pending: then once
    // more); code is what the start and what followed gave.
    int stop_after(uint32_t stop, int code);
    // A call that waits on the endpoint, bounded by --timeout and ended by the stops reaching
    // ends_at.
    int bounded(zvte_socket_t *endpoint, const std::function<int()> &call, unsigned ends_at = 1);
    // True once a stop or the timeout has ended a wait.
    bool cancelled() const { return stop_count() > 0 || timed_out_; }

private:
    zvte_connection *connection_;
    Report &report_;
    const GlobalOptions &options_;
    bool timed_out_ = false;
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

const std::vector<Subcommand> &subcommands();
const Subcommand *find_subcommand(const std::string &name);
// The command, then the event that reports it (information events may come before it).
int run_derived(Runner &runner, const Request &request);

// The image subcommands' arguments, options, help, parse and run (images.cpp).
void subscribe_form(Subcommand *subcommand);
void inject_form(Subcommand *subcommand);

// zvtctl conform (conform/): its subcommand entry and the run.
Subcommand conform_subcommand();
int conform_main(const CommandLine &line);

}  // namespace zvtctl

#endif  // ZVTCTL_H
