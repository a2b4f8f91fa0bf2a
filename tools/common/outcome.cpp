/*
 * Runs the frame that the tools' mains share. run_tool looks for --json, lets parse() decide what
 * was asked, and either answers that itself or hands over to run(). Its JSON answers all start
 * from document(), which derives "ok" and "reason" from the exit code, so the three cannot
 * disagree. Results go to standard output and failure lines to standard error.
 */
#include "outcome.h"

#include <stdlib.h>

#include "exits.h"
#include "json.h"

namespace zvt_tools {
namespace {

JsonObject document(const char *tool, int exit_code) {
    JsonObject json;
    json.add("tool", tool)
        .add("ok", exit_code == kExitOk)
        .add("exit_code", exit_code)
        .add("reason", exit_reason(exit_code));
    return json;
}

// "TOOL VERSION": every tool's is the project's.
void print_version(const char *tool, bool json) {
    if (json) {
        // The temporary object lives until the end of the whole statement, so chaining add() onto
        // it and passing c_str() to printf is valid.
        printf("%s\n", document(tool, kExitOk).add("version", ZVT_VERSION).str().c_str());
    } else {
        printf("%s %s\n", tool, ZVT_VERSION);
    }
    fflush(stdout);
}

void print_help(const char *tool, const std::function<void(FILE *)> &print, bool json) {
    if (!json) {
        print(stdout);
        fflush(stdout);
        return;
    }
    char *text = nullptr;
    size_t size = 0;
    // print() can only write to a FILE, so its output is collected in memory to become one JSON
    // string. The buffer is complete only after fclose() and then belongs to this function, which
    // frees it. If the stream cannot be opened, text stays null and "help" is an empty string.
    FILE *memory = open_memstream(&text, &size);
    if (memory != nullptr) {
        print(memory);
        fclose(memory);
    }
    printf("%s\n",
           document(tool, kExitOk).add("help", text != nullptr ? text : "").str().c_str());
    fflush(stdout);
    free(text);
}

// "TOOL: MESSAGE (HINT)" on standard error.
int usage_error(const char *tool, const std::string &message, const std::string &hint,
                bool json) {
    fprintf(stderr, "%s: %s (%s)\n", tool, message.c_str(), hint.c_str());
    // The line on standard error is written in both modes; the document carries the message
    // without the hint.
    if (json) printf("%s\n", document(tool, kExitUsage).add("error", message).str().c_str());
    fflush(stdout);
    return kExitUsage;
}

}  // namespace

void print_help_screen(FILE *out, const char *head, const std::vector<OptionSpec> &options,
                       const char *tail, std::initializer_list<int> exit_codes) {
    fprintf(out, "%s\noptions:\n", head);
    print_options(out, options);
    fprintf(out, "\n%s", tail);
    print_exit_codes(out, exit_codes);
}

int fail(const char *tool, int exit_code, const std::string &message) {
    fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return exit_code;
}

int run_tool(const char *tool, int argc, char **argv,
             const std::function<Asked(std::string *error)> &parse,
             const std::function<void(FILE *)> &help, const std::function<int()> &run,
             const std::function<int(const std::string &error, bool json)> &usage) {
    // Known before anything else is parsed, so that a usage error can be a JSON document too.
    const bool json = has_flag(argc, argv, "--json");
    std::string error;
    switch (parse(&error)) {
        case Asked::kHelp: print_help(tool, help, json); return kExitOk;
        case Asked::kVersion: print_version(tool, json); return kExitOk;
        case Asked::kUsageError:
            // An empty usage function, the default argument, selects usage_error().
            return usage ? usage(error, json) : usage_error(tool, error, "see --help", json);
        case Asked::kRun: break;
    }
    return run();
}

}  // namespace zvt_tools
