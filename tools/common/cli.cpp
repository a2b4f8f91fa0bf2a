// The one command-line parser, help screens, and the frame of every main.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "tools.h"

namespace zvt_tools {
namespace {

std::string g_failure;  // the last failure said by fail()

// An option by its name, or a long one by a prefix that only it has.
const OptionSpec *find_option(const std::vector<OptionSpec> &options, const std::string &given) {
    const OptionSpec *prefixed = nullptr;
    int prefixes = 0;
    for (const OptionSpec &spec : options) {
        if (given == spec.name) return &spec;
        if (given.size() > 2 && given.compare(0, 2, "--") == 0 &&
            strncmp(spec.name, given.c_str(), given.size()) == 0) {
            prefixed = &spec;
            ++prefixes;
        }
    }
    return prefixes == 1 ? prefixed : nullptr;
}

bool has_flag(int argc, char **argv, const char *flag) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (strcmp(argv[i], flag) == 0) return true;
    return false;
}

}  // namespace

std::vector<Token> parse_command_line(int argc, char **argv,
                                      const std::vector<OptionSpec> &options) {
    std::vector<Token> tokens;
    bool arguments_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arguments_only || arg.size() < 2 || arg[0] != '-' ||
            isdigit(static_cast<unsigned char>(arg[1]))) {
            tokens.push_back({"", arg, ""});
            continue;
        }
        if (arg == "--") {
            arguments_only = true;
            continue;
        }
        const size_t equals = arg[1] == '-' ? arg.find('=') : std::string::npos;
        const std::string given = arg.substr(0, equals);
        const OptionSpec *spec = find_option(options, given);
        if (spec == nullptr) {
            tokens.push_back({given, "", "unknown option '" + given + "'"});
            continue;
        }
        Token token = {spec->name, "", ""};
        if (spec->value_name == nullptr) {
            if (equals != std::string::npos) token.error = token.name + " takes no value";
        } else if (equals != std::string::npos) {
            token.value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            token.value = argv[++i];
        } else {
            token.error = token.name + " needs a value";
        }
        tokens.push_back(token);
    }
    return tokens;
}

std::vector<OptionSpec> with_help_options(std::vector<OptionSpec> options, const char *help_text) {
    options.push_back({"-h", nullptr, help_text});
    options.push_back({"--help", nullptr, "the same as -h"});
    options.push_back({"--version", nullptr, "show the version"});
    return options;
}

Asked parse_options(int argc, char **argv, const std::vector<OptionSpec> &options,
                    const std::function<std::string(const Token &)> &take, std::string *error) {
    bool help = false, version = false;
    for (const Token &token : parse_command_line(argc, argv, options)) {
        if (!token.error.empty()) {
            *error = token.error;
        } else if (!token.is_option()) {
            *error = "unexpected argument '" + token.value + "'";
        } else if (token.name == "-h" || token.name == "--help") {
            help = true;
        } else if (token.name == "--version") {
            version = true;
        } else {
            *error = take(token);
        }
        if (!error->empty()) return Asked::kUsageError;
    }
    return help ? Asked::kHelp : version ? Asked::kVersion : Asked::kRun;
}

std::string default_socket_path() {
    const char *path = getenv("ZVT_SOCKET");
    return path != nullptr && path[0] != '\0' ? path : "/data/zvt/socket";
}

std::string options_text(const std::vector<OptionSpec> &options) {
    std::string out;
    for (const OptionSpec &spec : options) {
        std::string head = spec.name;
        if (spec.value_name != nullptr) head += std::string(" ") + spec.value_name;
        const std::vector<std::string> lines = split(spec.help, '\n');
        if (head.size() > 18) out += "  " + head + "\n";
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string left = i == 0 && head.size() <= 18 ? head : "";
            left.resize(18, ' ');
            out += "  " + left + " " + lines[i] + "\n";
        }
    }
    return out;
}

std::string wrapped(const std::string &text, size_t indent) {
    const size_t continuation = indent + 2;
    const std::vector<std::string> first = wrap_words(text, 78 - indent);
    std::string out = std::string(indent, ' ') + first[0] + "\n";
    std::string rest;
    for (size_t i = 1; i < first.size(); ++i) rest += (i == 1 ? "" : " ") + first[i];
    if (rest.empty()) return out;
    for (const std::string &line : wrap_words(rest, 78 - continuation))
        out += std::string(continuation, ' ') + line + "\n";
    return out;
}

std::string help_screen(const char *head, const std::vector<OptionSpec> &options,
                        const std::string &tail, const std::vector<int> &exit_codes, bool server) {
    return std::string(head) + "options:\n" + options_text(options) + "\n" + tail +
           exit_codes_text(exit_codes, server);
}

int fail(const char *tool, int code, const std::string &message) {
    tell(std::string(tool) + ": " + message + "\n");
    g_failure = message;
    return code;
}

JsonObject outcome_document(const char *tool, int code, const JsonObject &extra) {
    JsonObject document;
    document.add("tool", tool).merge(extra);
    return document.add("ok", code == kExitOk)
        .add("exit_code", code)
        .add("reason", exit_reason(code));
}

int run_tool(int argc, char **argv, const ToolFrame &frame) {
    start_stop_path();
    // Known before anything else is parsed, so that a usage error can be a JSON document too.
    const bool json = has_flag(argc, argv, "--json");
    std::string error;
    const Asked asked = frame.parse(&error);
    const JsonObject extra = frame.extra ? frame.extra() : JsonObject();
    int code = kExitOk;
    if (asked == Asked::kHelp) {
        const std::string text = frame.help();
        print(json ? outcome_document(frame.tool, code, extra).add("help", text).str() + "\n"
                   : text);
    } else if (asked == Asked::kVersion) {
        print(json ? outcome_document(frame.tool, code, extra).add("version", ZVT_VERSION).str() +
                         "\n"
                   : std::string(frame.tool) + " " ZVT_VERSION "\n");
    } else if (asked == Asked::kUsageError && frame.usage) {
        code = frame.usage(error, json);
    } else if (asked == Asked::kUsageError) {
        code = kExitUsage;
        tell(std::string(frame.tool) + ": " + error + " (see --help)\n");
        if (json) print(outcome_document(frame.tool, code, extra).add("error", error).str() + "\n");
    } else {
        code = frame.run();
        if (json && frame.documents && code != kExitOk && !g_failure.empty())
            print(outcome_document(frame.tool, code, extra).add("error", g_failure).str() + "\n");
    }
    return finish(frame.tool, code);
}

}  // namespace zvt_tools
