// zvtctl conform: the subcommand's options and help, and the run of the groups.
#include "conform.h"

#include <android/log.h>

#include <algorithm>

#include "kit.h"

namespace zvtctl {

// Constants at namespace scope are local to their file by default; the extern declarations in
// conform.h make this one and the next visible elsewhere.
const char kConformSummary[] = "check a daemon against the protocol, check by check";
const char kConformDetails[] =
    "Runs the groups handshake, commands, events, state and robustness against the daemon at "
    "--socket and prints one line per check: PASS, FAIL with what was expected and what came, "
    "or SKIP with why, then a summary with p50 and p99 response times per group. Exit 0 when "
    "no check failed, 1 when one did, 3 when nothing accepts connections on the socket, 5 "
    "when the daemon stays busy, 130 on Ctrl-C (the summary then covers the checks done).\n"
    "--timeout (default 5 s here) bounds every wait on the daemon. The kit changes the "
    "daemon's state only where a check must: the navigation configuration is written back as "
    "it was, navigation is left switched on, and a verification, subscription and injection "
    "are run and stopped.";

namespace {

// Used only when --timeout was not given. The help text spells out the same 5 s by hand, so the
// two must change together.
constexpr double kDefaultTimeout = 5.0;

// The names --only accepts, compared exactly. The option help, the long help and the unknown-group
// message repeat them as plain text, so a new group has to be added there too.
const std::vector<std::string> kGroups = {"handshake", "commands", "events", "state",
                                          "robustness"};

const std::vector<OptionSpec> kOptionSpecs = {
    {"--only", "GROUP", "run only these groups (comma-separated): handshake,\ncommands, events, "
                        "state, robustness"},
};

}  // namespace

const std::vector<OptionSpec> &conform_option_specs() { return kOptionSpecs; }

// Fills options step by step, so after false some fields may be set while others keep their
// defaults.
bool conform_options(const CommandLine &line, ConformOptions *options, std::string *error) {
    if (!line.arguments.empty()) {
        *error = "conform takes no arguments";
        return false;
    }
    options->socket_path = line.global.socket_path;
    options->json = line.global.json;
    // An explicit 0 counts as given: the default does not replace it, and it reaches the refusal
    // below.
    options->timeout_seconds = line.global.timeout_given ? line.global.timeout_seconds
                                                         : kDefaultTimeout;
    if (options->timeout_seconds <= 0) {
        *error = "conform needs a --timeout above 0: every check waits on the daemon";
        return false;
    }
    options->groups.clear();
    if (line.has("--only")) {
        // Names are kept in the order given, repeats included. "events," yields "events" and an
        // empty name, which is refused as unknown.
        for (const std::string &group : zvt_tools::split(line.option("--only"), ',')) {
            if (std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end()) {
                *error = "conform: unknown group '" + group +
                         "' (handshake, commands, events, state, robustness)";
                return false;
            }
            options->groups.push_back(group);
        }
        // split gives no parts for an empty value; without this test the empty list would stand
        // for all groups.
        if (options->groups.empty()) {
            *error = "conform: --only needs a group";
            return false;
        }
    }
    return true;
}

int run_conform(const ConformOptions &options, FILE *out) {
    ConformReport report(out, options.json, options.socket_path, options.timeout_seconds);
    int code = kExitOk;
    {
        // The inner block ends the kit's life, so its destructor has run before finish is called
        // on the report.
        Kit kit(options, report);
        code = kit.run();
    }
    report.finish(code);
    return code;
}

int conform_main(const CommandLine &line) {
    ConformOptions options;
    std::string error;
    if (!conform_options(line, &options, &error)) {
        // A usage error goes through the report too, so it follows --json. Socket and JSON setting
        // come from line because conform_options can fail before copying them.
        ConformReport report(stdout, line.global.json, line.global.socket_path,
                             options.timeout_seconds);
        report.fail(error, "see 'zvtctl help conform'");
        report.finish(kExitUsage);
        return kExitUsage;
    }
    // The library reports failures to the platform log; the kit says them in its own words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    return run_conform(options, stdout);
}

}  // namespace zvtctl
