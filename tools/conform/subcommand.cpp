// zvtctl conform as a subcommand: its options, its help and its run.
#include <android/log.h>
#include <string.h>

#include <memory>

#include "kit.h"
#include "recording.h"

namespace zvtctl {
namespace kit {
namespace {

// The JUnit document of the run; a write that fails is said, the part written removed, exit 6.
int write_junit(const OutputFile &file, int code, ConformReport &report) {
    Output output(file.fd());
    if (output.write(report.junit(code))) return code;
    const int error = output.error();
    file.remove_own();
    report.output_failed("cannot write " + file.path() + ": " + strerror(error));
    return kExitFile;
}

// The files of the run, claimed before the daemon is reached, and the recording into the
// capture; false with *why, nothing left of them.
bool start_files(const ConformOptions &options, OutputFile *junit, OutputFile *capture,
                 std::unique_ptr<Recording> *recording, std::string *why) {
    const bool opened =
        (options.junit_path.empty() || junit->open(options.junit_path, options.force, why)) &&
        (options.capture_path.empty() || capture->open(options.capture_path, options.force, why));
    if (opened && !options.capture_path.empty()) {
        recording->reset(new Recording(options.socket_path, options.capture_path, capture->fd(),
                                       options.timeout_seconds));
    }
    if (opened && (!*recording || (*recording)->start(why))) return true;
    recording->reset();
    junit->remove_own();
    capture->remove_own();
    return false;
}

// The capture's end: its sessions end, each within the timeout; a capture that could not be
// written is said, the part written removed, exit 6.
int end_recording(Recording &recording, const OutputFile &capture, double timeout, int code,
                  ConformReport &report) {
    const std::string why = recording.end(timeout);
    if (why.empty()) return code;
    capture.remove_own();
    report.output_failed("cannot write " + capture.path() + ": " + why);
    return kExitFile;
}

const std::vector<std::string> kGroups = {"handshake", "commands", "events", "state", "robustness"};

// --only GROUP[,GROUP...], --junit FILE, --capture FILE, --force (for those two), --socket and
// --timeout (default 5 s; 0 is refused): "" or the error.
std::string conform_options_of(const CommandLine &line, ConformOptions *options) {
    options->socket_path = line.global.socket_path;
    options->timeout_seconds = line.global.timeout_given ? line.global.timeout_seconds : 5.0;
    if (!line.arguments.empty()) return "conform takes no arguments";
    if (options->timeout_seconds <= 0)
        return "conform needs a --timeout above 0: every check waits on the daemon";
    const std::pair<const char *, std::string *> files[] = {{"--junit", &options->junit_path},
                                                            {"--capture", &options->capture_path}};
    for (const auto &file : files) {
        const auto given = line.options.find(file.first);
        if (given != line.options.end() && given->second.empty())
            return std::string(file.first) + " needs a file";
        if (given != line.options.end()) *file.second = given->second;
    }
    options->force = line.has("--force");
    if (options->force && options->junit_path.empty() && options->capture_path.empty())
        return "--force needs --junit or --capture";
    const auto only = line.options.find("--only");
    if (only == line.options.end()) return "";
    for (const std::string &group : split(only->second, ',')) {
        if (std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end()) {
            return "conform: unknown group '" + group +
                   "' (handshake, commands, events, state, robustness)";
        }
        options->groups.push_back(group);
    }
    return options->groups.empty() ? "conform: --only needs a group" : "";
}

}  // namespace
}  // namespace kit

int conform_main(const CommandLine &line) {
    kit::ConformOptions options;
    const std::string error = kit::conform_options_of(line, &options);
    kit::ConformReport report(line.global.json, options.socket_path, options.timeout_seconds);
    if (!error.empty()) {
        report.fail(error, "see 'zvtctl help conform'");
        return report.finish(kExitUsage);
    }
    OutputFile junit, capture;
    std::unique_ptr<kit::Recording> recording;
    std::string why;
    if (!kit::start_files(options, &junit, &capture, &recording, &why)) {
        report.fail(why);
        return report.finish(kExitFile);
    }
    // The library reports failures to the platform log; the kit says them in its own words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    int code = kit::Kit(options, report, recording.get()).run();
    if (recording) {
        code = kit::end_recording(*recording, capture, options.timeout_seconds, code, report);
    }
    if (!options.junit_path.empty()) code = kit::write_junit(junit, code, report);
    return report.finish(code);
}

Subcommand conform_subcommand() {
    static const char kDetails[] =
        "Runs the groups handshake, commands, events, state and robustness against the daemon at "
        "--socket and prints one line per check: PASS, FAIL with what was expected and what came, "
        "or SKIP with why, then a summary with p50 and p99 response times per group. Exit 0 when "
        "no "
        "check failed, 1 when one did, 3 when nothing accepts connections on the socket, 5 when "
        "the "
        "daemon stays busy, 6 when standard output or a file it writes cannot be written, 130 "
        "on Ctrl-C (the summary then covers the checks done).\n--timeout "
        "(default 5 s here) bounds every wait on the daemon. The kit changes the daemon's state "
        "only where a check must: the navigation configuration is put back as it was on every way "
        "out, Ctrl-C included, navigation is left switched on, and a verification, subscription "
        "and "
        "injection are run and stopped.";
    Subcommand conform;
    conform.name = "conform";
    conform.summary = "check a daemon against the protocol, check by check";
    conform.details = kDetails;
    conform.options = {{"--only", "GROUP",
                        "run only these groups (comma-separated): handshake,\ncommands, "
                        "events, state, robustness"},
                       {"--junit", "FILE",
                        "also write the results to FILE as JUnit XML; an\nexisting file only "
                        "with --force"},
                       {"--capture", "FILE",
                        "also record the kit's exchange with the daemon, both\nchannels, to FILE, "
                        "a pcapng capture as zvt_trace\n--capture writes it; an existing file "
                        "only with\n--force"},
                       {"--force", nullptr,
                        "let --junit and --capture replace an existing file (a\nnew file is "
                        "renamed over it)"}};
    conform.reach = Subcommand::Reach::kOwn;
    conform.own = conform_main;
    return conform;
}

}  // namespace zvtctl
