// Values as the tools take them and show them, the times they print, the one command-line
// parser, help screens, and the frame of every main.
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "tools.h"

namespace zvt_tools {

bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value) {
    const bool negative = !text.empty() && text[0] == '-';
    const char *digits = text.c_str() + (negative ? 1 : 0);
    const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const char *start = hex ? digits + 2 : digits;
    if (!(hex ? isxdigit(static_cast<unsigned char>(*start))
              : isdigit(static_cast<unsigned char>(*start)))) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long magnitude = strtoull(start, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || magnitude > (negative ? 1ULL << 63 : (1ULL << 63) - 1))
        return false;
    const int64_t result =
        negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (result < min || result > max) return false;
    *value = result;
    return true;
}

bool parse_decimal(const std::string &text, double min, double max, double *value) {
    const size_t point = text.find('.');
    const bool digits_only =
        !text.empty() && text != "." &&
        text.find_first_not_of("0123456789.") == std::string::npos &&
        (point == std::string::npos || text.find('.', point + 1) == std::string::npos);
    if (!digits_only) return false;
    const double parsed = strtod(text.c_str(), nullptr);
    if (!(parsed >= min && parsed <= max)) return false;
    *value = parsed;
    return true;
}

bool parse_bytes(const std::string &text, Bytes *bytes) {
    bytes->clear();
    if (text.compare(0, 4, "hex:") != 0) {
        bytes->assign(text.begin(), text.end());
        return true;
    }
    if (text.size() % 2 != 0) return false;
    for (size_t i = 4; i < text.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(text[i])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    for (size_t start = 0; !text.empty();) {
        const size_t next = text.find(separator, start);
        parts.push_back(text.substr(start, next - start));
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return parts;
}

std::vector<std::string> wrap_words(const std::string &text, size_t width) {
    std::vector<std::string> lines(1);
    for (const std::string &word : split(text, ' ')) {
        if (word.empty()) continue;
        if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width)
            lines.emplace_back();
        lines.back() += (lines.back().empty() ? "" : " ") + word;
    }
    return lines;
}

std::string to_hex(const uint8_t *data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string hex_word(uint64_t value, int digits) {
    char text[24];
    // digits only pads: a longer value is printed whole, and 16 digits with "0x" fit the buffer.
    snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string printable_bytes(const Bytes &bytes) {
    for (uint8_t byte : bytes)
        if (byte < 0x20 || byte > 0x7E) return "hex:" + to_hex(bytes);
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// The length of the valid UTF-8 sequence at text[i] and its code point; 0 for an invalid byte (a
// stray continuation, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t utf8_sequence(const std::string &text, size_t i, uint32_t *code_point) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80             ? 1
                          : (lead & 0xE0) == 0xC0 ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                          : (lead & 0xF8) == 0xF0 ? 4
                                                  : 0;
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length == 0 || i + length > text.size()) return 0;
    uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = value << 6 | (next & 0x3F);
    }
    if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code_point = value;
    return length;
}

bool is_control(uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// The escape that JSON and C share ("\n"), or nullptr.
const char *short_escape(uint32_t code_point) {
    switch (code_point) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

// Both rules in one walk: json picks JSON's escapes, else the text output's.
std::string escaped(const std::string &text, bool json) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(text, i, &code_point);
        const char *escape = length == 0 ? nullptr : short_escape(code_point);
        char hex[12];
        if (escape != nullptr) {
            out += escape;
        } else if (length == 0 && json) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else if (length != 0 && is_control(code_point) && json) {
            snprintf(hex, sizeof(hex), "\\u%04x", static_cast<unsigned>(code_point));
            out += hex;
        } else if (length == 0 || is_control(code_point)) {
            // The bytes as they came: an invalid one, or each byte of a control character.
            for (size_t k = 0; k < (length == 0 ? 1 : length); ++k) {
                snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(text[i + k]));
                out += hex;
            }
        } else {
            out.append(text, i, length);
        }
        i += length == 0 ? 1 : length;
    }
    return out + "\"";
}

}  // namespace

std::string json_string(const std::string &text) { return escaped(text, true); }

std::string quoted_text(const std::string &text) { return escaped(text, false); }

std::string xml_text(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t c = 0;
        const size_t length = utf8_sequence(text, i, &c);
        const bool carried = length != 0 && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') &&
                             c != 0xFFFE && c != 0xFFFF;
        const char *entity = c == '&'    ? "&amp;"
                             : c == '<'  ? "&lt;"
                             : c == '>'  ? "&gt;"
                             : c == '"'  ? "&quot;"
                             : c == '\'' ? "&apos;"
                             : c == '\t' ? "&#9;"
                             : c == '\n' ? "&#10;"
                             : c == '\r' ? "&#13;"
                                         : nullptr;
        if (!carried) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else if (entity != nullptr) {
            out += entity;
        } else {
            out.append(text, i, length);
        }
        i += length == 0 ? 1 : length;
    }
    return out;
}

uint64_t little_endian(const uint8_t *bytes, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = width; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

void append_number(Bytes *bytes, uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

JsonObject &JsonObject::raw(const char *key, const std::string &json) {
    members_ += (members_.empty() ? "" : ",") + json_string(key) + ":" + json;
    return *this;
}

JsonObject &JsonObject::merge(const JsonObject &other) {
    if (!other.members_.empty()) members_ += (members_.empty() ? "" : ",") + other.members_;
    return *this;
}

std::string json_array(const std::vector<std::string> &values) {
    std::string out;
    for (const std::string &value : values) out += (out.empty() ? "" : ",") + value;
    return "[" + out + "]";
}

uint64_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Clock::time_point after_seconds(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

std::string format_time(double value, TimeStyle style) {
    char text[48];
    switch (style) {
        case TimeStyle::kUtcNow: {
            timeval now;
            gettimeofday(&now, nullptr);
            tm utc;
            gmtime_r(&now.tv_sec, &utc);
            const size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
            snprintf(text + length, sizeof(text) - length, ".%03dZ",
                     static_cast<int>(now.tv_usec / 1000));
            break;
        }
        case TimeStyle::kSeconds: snprintf(text, sizeof(text), "%g s", value); break;
        case TimeStyle::kMicroseconds: {
            const uint64_t us = static_cast<uint64_t>(value);
            snprintf(text, sizeof(text), "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
            break;
        }
        case TimeStyle::kMilliseconds:
            snprintf(text, sizeof(text), value < 10 ? "%.2f ms" : "%.0f ms", value);
            break;
        case TimeStyle::kJsonMs: snprintf(text, sizeof(text), "%.3f", value); break;
    }
    return text;
}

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
