#include "subcommands.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "conform.h"
#include "contact_sheet.h"
#include "image_files.h"
#include "protocol.h"
#include "records.h"

namespace zvtctl {

using zvt_tools::Bytes;
using zvt_tools::Field;

namespace {

using Args = std::vector<std::string>;

// The functions of the commands that carry no arguments, by command number.
int send_plain(zvte_connection *connection, uint32_t command) {
    switch (command) {
        case ZVTE_CMD_AUTHENTICATOR_CANCEL: return zvte_send_authenticator_cancel(connection);
        case ZVTE_CMD_SENSOR_TEST_CANCEL: return zvte_send_sensor_test_cancel(connection);
        case ZVTE_CMD_SELFTEST: return zvte_send_selftest(connection);
        case ZVTE_CMD_CHECKERBOARDTEST: return zvte_send_checkerboardtest(connection);
        case ZVTE_CMD_IMAGEQUALITYTEST: return zvte_send_imagequalitytest(connection);
        case ZVTE_CMD_IMAGECAPACITANCETEST: return zvte_send_imagecapacitancetest(connection);
        case ZVTE_CMD_START_IMAGESUBSCRIPTION: return zvte_send_start_imagesubscription(connection);
        case ZVTE_CMD_STOP_IMAGESUBSCRIPTION: return zvte_send_stop_imagesubscription(connection);
        case ZVTE_CMD_GET_SENSOR_DIMENSIONS: return zvte_send_get_sensor_dimensions(connection);
        case ZVTE_CMD_START_IMAGEINJECTION: return zvte_send_start_imageinjection(connection);
        case ZVTE_CMD_STOP_IMAGEINJECTION: return zvte_send_stop_imageinjection(connection);
        case ZVTE_CMD_RESETPIXELTEST: return zvte_send_resetpixeltest(connection);
        case ZVTE_CMD_AFDCALIBRATIONTEST: return zvte_send_afdcalibrationtest(connection);
        case ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST:
            return zvte_send_afdcalibrationrubberstamptest(connection);
        case ZVTE_CMD_AFDRUBBERSTAMPTEST: return zvte_send_afdrubberstamptest(connection);
        default: return -EINVAL;
    }
}

int plain(Runner &runner, uint32_t command) {
    return runner.command(command, [&] { return send_plain(runner.connection(), command); });
}

// The parsers of the arguments: true, or false with *error set (a usage error).
bool no_arguments(const Args &args, Request *, std::string *error) {
    if (!args.empty()) *error = "takes no arguments";
    return args.empty();
}

bool parse_flag(const std::string &text, bool *flag) {
    if (text == "1" || text == "on" || text == "true") {
        *flag = true;
    } else if (text == "0" || text == "off" || text == "false") {
        *flag = false;
    } else {
        return false;
    }
    return true;
}

// --- the sensor tests and the two cancels ---------------------------------------------------

int run_test(Runner &runner, const Request &request) {
    const int code = plain(runner, request.command);
    if (code != kExitOk) return code;
    return runner.await_and_report(zvt_tools::find_command(request.command)->event);
}

int run_sensor_test_cancel(Runner &runner, const Request &) {
    return plain(runner, ZVTE_CMD_SENSOR_TEST_CANCEL);
}

int run_authenticator_cancel(Runner &runner, const Request &) {
    return plain(runner, ZVTE_CMD_AUTHENTICATOR_CANCEL);
}

// --- authentication ----------------------------------------------------------------------------

// " ('hex:zz' is no hex: an even number of hexadecimal digits after hex:)", for a usage error.
std::string bad_hex(const std::string &arg) {
    return " ('" + arg + "' is no hex: an even number of hexadecimal digits after hex:)";
}

bool parse_verify(const Args &args, Request *request, std::string *error) {
    if (args.empty() || args.size() > 2) {
        *error = "expects USER_ID [LABEL]";
        return false;
    }
    if (!zvt_tools::parse_bytes(args[0], &request->bytes)) {
        *error = "expects USER_ID [LABEL]" + bad_hex(args[0]);
        return false;
    }
    request->text = args.size() == 2 ? args[1] : "zvtctl";
    return true;
}

int run_verify(Runner &runner, const Request &request) {
    const int code = runner.command(ZVTE_CMD_VERIFY_USER, [&] {
        return zvte_send_verify_user(runner.connection(), request.bytes.data(),
                                     static_cast<uint32_t>(request.bytes.size()),
                                     request.text.data(),
                                     static_cast<uint32_t>(request.text.size()));
    });
    if (code != kExitOk) return code;
    // Information events may come first; the authentication result ends the verification.
    return runner.await_and_report(ZVTE_CB_AUTHENTICATED);
}

bool parse_user_id(const Args &args, Request *request, std::string *error) {
    if (args.size() != 1) {
        *error = "expects USER_ID";
        return false;
    }
    if (!zvt_tools::parse_bytes(args[0], &request->bytes)) {
        *error = "expects USER_ID" + bad_hex(args[0]);
        return false;
    }
    return true;
}

int run_user_id_valid(Runner &runner, const Request &request) {
    const int code = runner.command(ZVTE_CMD_IS_USER_ID_VALID, [&] {
        return zvte_send_is_user_id_valid(runner.connection(), request.bytes.data(),
                                          static_cast<uint32_t>(request.bytes.size()));
    });
    if (code != kExitOk) return code;
    return runner.await_and_report(ZVTE_CB_IS_USER_ID_VALID);
}

// --- the sensor ----------------------------------------------------------------------------

bool parse_capture(const Args &args, Request *request, std::string *error) {
    if (args.empty()) return true;
    if (args.size() == 2 && parse_flag(args[0], &request->first) &&
        parse_flag(args[1], &request->second)) {
        return true;
    }
    *error = "expects no arguments or FIRST SECOND (each 0 or 1)";
    return false;
}

int run_capture(Runner &runner, const Request &request) {
    return runner.command(ZVTE_CMD_CAPTURE, [&] {
        return zvte_send_capture(runner.connection(), request.first, request.second);
    });
}

int run_sensor_info(Runner &runner, const Request &) {
    zvte_sensor_info info;
    memset(&info, 0, sizeof(info));
    return runner.command(
        ZVTE_CMD_GET_SENSOR_INFO, [&] { return zvte_get_sensor_info(runner.connection(), &info); },
        [&] { return zvt_tools::sensor_info_fields(info); });
}

int run_dimensions(Runner &runner, const Request &) {
    const int code = plain(runner, ZVTE_CMD_GET_SENSOR_DIMENSIONS);
    if (code != kExitOk) return code;
    return runner.await_and_report(ZVTE_CB_GETSENSORDIMENSIONSRESULT);
}

// --- navigation ----------------------------------------------------------------------------

int run_nav_get(Runner &runner, const Request &) {
    zvte_navigation_config config;
    memset(&config, 0, sizeof(config));
    return runner.command(
        ZVTE_CMD_GET_NAVIGATION_CONFIG,
        [&] { return zvte_get_navigation_config(runner.connection(), &config); },
        [&] { return zvt_tools::navigation_fields(config); });
}

bool parse_nav_set(const Args &args, Request *request, std::string *error) {
    if (args.empty()) {
        *error = "expects FIELD=VALUE...";
        return false;
    }
    for (const std::string &arg : args) {
        std::string field, text;
        int64_t value;
        zvte_navigation_config probe;
        if (!zvt_tools::split_assignment(arg, &field, &text) ||
            !zvt_tools::parse_integer(text, INT32_MIN, INT32_MAX, &value)) {
            *error = "expects FIELD=VALUE with a 32-bit integer, not '" + arg + "'";
            return false;
        }
        if (!zvt_tools::set_navigation_field(&probe, field, static_cast<int32_t>(value))) {
            *error = "has no navigation field '" + field + "'";
            return false;
        }
        request->assignments.emplace_back(field, static_cast<int32_t>(value));
    }
    return true;
}

// Changes the named fields of the daemon's current configuration.
int run_nav_set(Runner &runner, const Request &request) {
    zvte_navigation_config config;
    memset(&config, 0, sizeof(config));
    int code = runner.command(ZVTE_CMD_GET_NAVIGATION_CONFIG, [&] {
        return zvte_get_navigation_config(runner.connection(), &config);
    });
    if (code != kExitOk) return code;
    for (const auto &assignment : request.assignments) {
        zvt_tools::set_navigation_field(&config, assignment.first, assignment.second);
    }
    return runner.command(
        ZVTE_CMD_CONFIG_NAVIGATION,
        [&] { return zvte_send_config_navigation(runner.connection(), &config); },
        [&] { return zvt_tools::navigation_fields(config); });
}

bool parse_nav_enable(const Args &args, Request *request, std::string *error) {
    if (args.size() != 1 || !parse_flag(args[0], &request->first)) {
        *error = "expects on or off";
        return false;
    }
    return true;
}

int run_nav_enable(Runner &runner, const Request &request) {
    return runner.command(ZVTE_CMD_SET_NAVIGATION_ENABLED, [&] {
        return zvte_send_set_navigation_enabled(runner.connection(), request.first);
    });
}

// --- images ----------------------------------------------------------------------------------

// Sends a stop command after a successful start, on every way out: also when a signal or the
// timeout ended the wait, whose cancel may still be pending for the command channel (the first
// attempt then fails with -EINTR before writing anything, and a second one goes through).
int stop_after(Runner &runner, uint32_t stop, int code) {
    const int stop_code = runner.cleanup(stop, [&] { return send_plain(runner.connection(), stop); },
                                         code != kExitOk);
    return code != kExitOk ? code : stop_code;
}

// What a subscription writes into its folder: frame-NNNN.png, .pgm, .bin, -K.png, -K.pgm,
// .dead.txt, and contact-sheet.png or .pgm.
bool is_subscription_file(const std::string &name) {
    auto ends_with = [&name](const char *suffix) {
        const size_t length = strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    if (name == "contact-sheet.png" || name == "contact-sheet.pgm") return true;
    if (name.compare(0, 6, "frame-") != 0 || name.size() < 7 || !isdigit(name[6])) return false;
    return ends_with(".png") || ends_with(".pgm") || ends_with(".bin") || ends_with(".dead.txt");
}

// The subscription files already in dir, sorted.
std::vector<std::string> earlier_frames(const std::string &dir) {
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr) return names;
    while (const dirent *entry = readdir(folder)) {
        if (is_subscription_file(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

std::string frame_base(const std::string &dir, uint32_t index) {
    char base[32];
    snprintf(base, sizeof(base), "/frame-%04u", index);
    return dir + base;
}

int parse_subscribe(const CommandLine &line, Request *request, std::string *error) {
    int64_t count;
    const Args &args = line.arguments;
    if (args.size() != 2 || !zvt_tools::parse_integer(args[0], 1, 1000000, &count) ||
        args[1].empty()) {
        *error = "expects N DIR (N from 1 to 1000000)";
        return kExitUsage;
    }
    request->count = static_cast<uint32_t>(count);
    request->text = args[1];
    request->force = line.has("--force");
    request->pgm = line.has("--pgm");
    while (request->text.size() > 1 && request->text.back() == '/') request->text.pop_back();
    struct stat info;
    if (stat(request->text.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        *error = "cannot write frames to " + request->text + ": not a directory";
        return kExitFile;
    }
    // The folder, or the nearest one above it that exists, must take new files: refused before
    // anything reaches the daemon.
    std::string existing = request->text;
    while (stat(existing.c_str(), &info) != 0 && existing.find('/') != std::string::npos) {
        existing = existing.substr(0, existing.rfind('/'));
        if (existing.empty()) existing = "/";
    }
    if (stat(existing.c_str(), &info) != 0) existing = ".";
    if (access(existing.c_str(), W_OK | X_OK) != 0) {
        *error = "cannot write frames to " + request->text + ": " + strerror(errno);
        return kExitFile;
    }
    // Frames of an earlier run, whatever their number: replaced only with --force.
    const std::vector<std::string> earlier = earlier_frames(request->text);
    if (!request->force && !earlier.empty()) {
        *error = "would overwrite " + request->text + "/" + earlier.front() +
                 " (a frame of an earlier run); give --force to replace that run";
        return kExitFile;
    }
    return kExitOk;
}

// mkdir -p.
bool make_directories(const std::string &dir, std::string *error) {
    for (size_t slash = 1; slash <= dir.size(); ++slash) {
        if (slash != dir.size() && dir[slash] != '/') continue;
        const std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    struct stat info;
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = "cannot create " + dir + ": not a directory";
        return false;
    }
    return true;
}

int receive_frames(Runner &runner, const Request &request, std::vector<Image> *sheet_frames,
                   std::vector<uint32_t> *numbers) {
    for (uint32_t i = 0; i < request.count; ++i) {
        ReceivedEvent event;
        const int code = runner.await(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, &event);
        if (code != kExitOk) return code;
        std::string error;
        const std::vector<std::string> files =
            save_frame(event.images_blob, event.dead_pixel_byte_list, frame_base(request.text, i),
                       request.pgm, &error);
        if (files.empty()) return runner.fail_file(error);
        Image image;
        if (sheet_frames->size() < kContactSheetFrames && frame_image(event.images_blob, &image)) {
            sheet_frames->push_back(std::move(image));
            numbers->push_back(i);
        }
        event.fields.push_back({"dead_pixels",
                                dead_pixel_coordinates(event.dead_pixel_byte_list),
                                Field::Kind::kNumbers});
        for (size_t k = 0; k + 1 < files.size(); ++k) {
            event.fields.push_back(
                {k == 0 ? "file" : "file_" + std::to_string(k), files[k], Field::Kind::kText});
        }
        event.fields.push_back({"dead_pixels_file", files.back(), Field::Kind::kText});
        report_event(runner.report(), event);
    }
    return kExitOk;
}

// Removes what an earlier subscription left in dir (--force), so that no frame of it stays
// beside the new ones.
bool remove_earlier_frames(const std::string &dir, std::string *error) {
    for (const std::string &name : earlier_frames(dir)) {
        const std::string path = dir + "/" + name;
        if (unlink(path.c_str()) != 0) {
            *error = "cannot remove " + path + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

int run_subscribe(Runner &runner, const Request &request) {
    std::string error;
    if (!make_directories(request.text, &error)) return runner.fail_file(error);
    if (request.force && !remove_earlier_frames(request.text, &error)) {
        return runner.fail_file(error);
    }
    const int code = plain(runner, ZVTE_CMD_START_IMAGESUBSCRIPTION);
    if (code != kExitOk) return code;
    std::vector<Image> frames;
    std::vector<uint32_t> numbers;
    const int received = stop_after(runner, ZVTE_CMD_STOP_IMAGESUBSCRIPTION,
                                    receive_frames(runner, request, &frames, &numbers));
    if (received != kExitOk || frames.empty()) return received;
    const std::string sheet = request.text + (request.pgm ? "/contact-sheet.pgm"
                                                          : "/contact-sheet.png");
    if (!save_image(sheet, contact_sheet(frames, numbers), request.pgm, &error)) {
        return runner.fail_file(error);
    }
    runner.report().note("contact sheet: " + sheet);
    return kExitOk;
}

int parse_inject(const CommandLine &line, Request *request, std::string *error) {
    if (line.arguments.size() != 1) {
        *error = "expects FILE";
        return kExitUsage;
    }
    request->text = line.arguments[0];
    if (!load_image(request->text, line.has("--raw"), &request->image, error)) return kExitFile;
    return kExitOk;
}

// Compares the image with the sensor's dimensions, when the daemon tells them.
int check_dimensions(Runner &runner, const Request &request) {
    const Image &image = request.image;
    if (image.width == 0) return kExitOk;
    int status = 0;
    runner.waiting([&] { status = zvte_send_get_sensor_dimensions(runner.connection()); });
    if (status != 0) {
        if (runner.cancelled()) {
            return runner.fail(status, "get-sensor-dimensions",
                               "waiting for the response to get-sensor-dimensions");
        }
        runner.report().note("note: the daemon gave no dimensions (" +
                             zvt_tools::status_name(status) + "); the image size is not checked");
        return kExitOk;
    }
    ReceivedEvent event;
    const int code = runner.await(ZVTE_CB_GETSENSORDIMENSIONSRESULT, &event);
    if (code != kExitOk) return code;
    uint32_t width = 0, height = 0;
    for (const Field &field : event.fields) {
        if (field.name == "width") width = static_cast<uint32_t>(std::stoul(field.value));
        if (field.name == "height") height = static_cast<uint32_t>(std::stoul(field.value));
    }
    if (width != image.width || height != image.height) {
        return runner.fail_file(request.text + " is " + std::to_string(image.width) + "x" +
                                std::to_string(image.height) + ", the sensor is " +
                                std::to_string(width) + "x" + std::to_string(height));
    }
    return kExitOk;
}

int answer_injection(Runner &runner, const Request &request) {
    ReceivedEvent event;
    const int code = runner.await(ZVTE_CB_INJECTIMAGE, &event);
    if (code != kExitOk) return code;
    const Bytes &pixels = request.image.pixels;
    int status = 0;
    runner.waiting([&] {
        status = zvte_send_inject_image(runner.connection(), pixels.data(),
                                        static_cast<uint32_t>(pixels.size()));
    });
    if (status != 0) {
        return runner.fail(status, "answering the injection request",
                           "answering the injection request");
    }
    event.fields.push_back({"answer_bytes", std::to_string(pixels.size()), Field::Kind::kNumber});
    event.fields.push_back({"format", request.image.format, Field::Kind::kText});
    event.fields.push_back({"file", request.text, Field::Kind::kText});
    report_event(runner.report(), event);
    return kExitOk;
}

int run_inject(Runner &runner, const Request &request) {
    int code = check_dimensions(runner, request);
    if (code != kExitOk) return code;
    code = plain(runner, ZVTE_CMD_START_IMAGEINJECTION);
    if (code != kExitOk) return code;
    return stop_after(runner, ZVTE_CMD_STOP_IMAGEINJECTION, answer_injection(runner, request));
}

// --- the event channel -------------------------------------------------------------------------

int parse_monitor(const CommandLine &line, Request *request, std::string *error) {
    if (!no_arguments(line.arguments, request, error)) return kExitUsage;
    request->timeout_given = line.global.timeout_given;
    return kExitOk;
}

// Prints every event as it comes until Ctrl-C or SIGTERM, its ordinary end (exit 0).
int run_monitor(Runner &runner, const Request &request) {
    // On standard error: standard output holds the events only.
    runner.report().notice("monitoring the event channel; Ctrl-C ends");
    uint64_t events = 0;
    for (;;) {
        ReceivedEvent event;
        int status = 0;
        if (request.timeout_given) {
            runner.waiting([&] { status = read_event(runner.connection(), &event); });
        } else {
            status = read_event(runner.connection(), &event);
        }
        if (status != 0) {
            if (runner.signalled()) {
                runner.report().notice("monitor: stopped after " + std::to_string(events) +
                                     " events");
                return kExitOk;
            }
            return runner.fail(status, "the event channel", "waiting for an event");
        }
        if (!event.known) {
            return runner.fail_plain("unknown event word " + std::to_string(event.word) +
                                     "; its payload is unknown, so the event channel cannot be "
                                     "followed");
        }
        ++events;
        report_event(runner.report(), event);
    }
}

int run_probe(Runner &runner, const Request &) {
    runner.report().note("a daemon is listening; nothing was sent");
    return kExitOk;
}

int run_help(Runner &, const Request &) { return kExitOk; }

// --- the legacy database ------------------------------------------------------------------------

// The library returns the 64-bit value, or 0 for a failure response or a broken exchange, or the
// status of reading the response code (1, 16 or a negative errno) in place of the value.
int run_legacy_pre_upgrade(Runner &runner, const Request &) {
    int64_t value = 0;
    runner.waiting([&] { value = zvte_legacy_db_pre_upgrade(runner.connection()); });
    const char *name = "legacy-db-pre-upgrade";
    if (runner.cancelled()) {
        return runner.fail(-EINTR, name, std::string("waiting for the response to ") + name);
    }
    if (value == 0) {
        runner.report().reply(name, ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, -EIO);
        return runner.fail_plain(std::string(name) +
                                 " gave 0: a response other than OK, or a broken exchange");
    }
    if (value < INT32_MIN) {
        runner.report().reply(name, ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, -EIO);
        return runner.fail_plain(std::string(name) + " gave the negative value " +
                                 std::to_string(value) + ", which is no value");
    }
    if (value == 1 || value == 16 || value < 0) {
        const int status = static_cast<int>(value);
        runner.report().reply(name, ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, status);
        return runner.fail(status,
                           std::string(name) + " (value " + std::to_string(value) +
                               " is a status)",
                           std::string("waiting for the response to ") + name);
    }
    char hex[24];
    snprintf(hex, sizeof(hex), "0x%016llx", static_cast<unsigned long long>(value));
    runner.report().reply(name, ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, 0,
                          {{"value", std::to_string(value), Field::Kind::kNumber},
                           {"value_hex", hex, Field::Kind::kHex}});
    return kExitOk;
}

bool parse_legacy_upgrade(const Args &args, Request *request, std::string *error) {
    int64_t value = 0, capacity = 5;
    if (args.size() >= 3 && args.size() <= 4 && !zvt_tools::parse_bytes(args[0], &request->bytes)) {
        *error = "expects DATA VALUE STRING [CAPACITY]" + bad_hex(args[0]);
        return false;
    }
    if (args.size() < 3 || args.size() > 4 ||
        !zvt_tools::parse_integer(args[1], INT32_MIN, INT32_MAX, &value) ||
        (args.size() == 4 && !zvt_tools::parse_integer(args[3], 0, 4096, &capacity))) {
        *error = "expects DATA VALUE STRING [CAPACITY] (CAPACITY from 0 to 4096, default 5)";
        return false;
    }
    request->value = static_cast<int32_t>(value);
    request->text = args[2];
    request->count = static_cast<uint32_t>(capacity);
    return true;
}

int run_legacy_upgrade(Runner &runner, const Request &request) {
    std::vector<uint32_t> ids(request.count);
    uint32_t count = request.count;
    return runner.command(
        ZVTE_CMD_LEGACY_DB_UPGRADE,
        [&] {
            return zvte_legacy_db_upgrade(runner.connection(), request.bytes.data(),
                                          static_cast<uint32_t>(request.bytes.size()),
                                          request.value, request.text.c_str(), ids.data(),
                                          &count);
        },
        [&] {
            std::string list;
            for (uint32_t i = 0; i < count; ++i) {
                list += (i == 0 ? "" : ",") + std::to_string(ids[i]);
            }
            return std::vector<Field>{{"count", std::to_string(count), Field::Kind::kNumber},
                                      {"finger_ids", list, Field::Kind::kNumbers}};
        });
}

template <bool (*Parse)(const Args &, Request *, std::string *)>
int arguments_only(const CommandLine &line, Request *request, std::string *error) {
    return Parse(line.arguments, request, error) ? kExitOk : kExitUsage;
}

constexpr auto kNoArguments = arguments_only<no_arguments>;
using Reach = Subcommand::Reach;

}  // namespace

const std::vector<Subcommand> &subcommands() {
    static const std::vector<Subcommand> kSubcommands = {
        {"selftest", "", "run the self-test; prints its result event", "", ZVTE_CMD_SELFTEST,
         {}, kNoArguments, run_test},
        {"checkerboardtest", "", "run the checkerboard test", "", ZVTE_CMD_CHECKERBOARDTEST, {},
         kNoArguments, run_test},
        {"imagequalitytest", "", "run the image quality test", "", ZVTE_CMD_IMAGEQUALITYTEST, {},
         kNoArguments, run_test},
        {"imagecapacitancetest", "", "run the image capacitance test", "",
         ZVTE_CMD_IMAGECAPACITANCETEST, {}, kNoArguments, run_test},
        {"resetpixeltest", "", "run the reset pixel test", "", ZVTE_CMD_RESETPIXELTEST, {},
         kNoArguments, run_test},
        {"afdcalibrationtest", "", "run the AFD calibration test", "",
         ZVTE_CMD_AFDCALIBRATIONTEST, {}, kNoArguments, run_test},
        {"afdcalibrationrubberstamptest", "", "run the AFD calibration rubber stamp test", "",
         ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST, {}, kNoArguments, run_test},
        {"afdrubberstamptest", "", "run the AFD rubber stamp test", "",
         ZVTE_CMD_AFDRUBBERSTAMPTEST, {}, kNoArguments, run_test},
        {"sensor-test-cancel", "", "cancel a running sensor test", "",
         ZVTE_CMD_SENSOR_TEST_CANCEL, {}, kNoArguments, run_sensor_test_cancel},
        {"verify", "USER_ID [LABEL]", "verify a user; prints the events up to the result",
         "LABEL defaults to zvtctl. A USER_ID that starts with '-' goes after '--'.",
         ZVTE_CMD_VERIFY_USER, {}, arguments_only<parse_verify>, run_verify},
        {"authenticator-cancel", "", "cancel a verification", "", ZVTE_CMD_AUTHENTICATOR_CANCEL,
         {}, kNoArguments, run_authenticator_cancel},
        {"user-id-valid", "USER_ID", "check a user identifier; prints the answer event",
         "A USER_ID that starts with '-' goes after '--'.", ZVTE_CMD_IS_USER_ID_VALID, {},
         arguments_only<parse_user_id>, run_user_id_valid},
        {"capture", "[FIRST SECOND]", "capture an image with two flags (default 0 0)",
         "FIRST and SECOND are 0 or 1 (also on/off, true/false).", ZVTE_CMD_CAPTURE, {},
         arguments_only<parse_capture>, run_capture},
        {"sensor-info", "", "print the sensor information record", "", ZVTE_CMD_GET_SENSOR_INFO,
         {}, kNoArguments, run_sensor_info},
        {"dimensions", "", "print the sensor dimensions event", "",
         ZVTE_CMD_GET_SENSOR_DIMENSIONS, {}, kNoArguments, run_dimensions},
        {"nav-get", "", "print the navigation configuration", "",
         ZVTE_CMD_GET_NAVIGATION_CONFIG, {}, kNoArguments, run_nav_get},
        {"nav-set", "FIELD=VALUE...", "change fields of the navigation configuration",
         "Reads the daemon's configuration, changes the named fields and sends it back. "
         "FIELD is a field name as nav-get prints it; VALUE a 32-bit integer.",
         ZVTE_CMD_CONFIG_NAVIGATION, {}, arguments_only<parse_nav_set>, run_nav_set},
        {"nav-enable", "on|off", "switch navigation on or off", "",
         ZVTE_CMD_SET_NAVIGATION_ENABLED, {}, arguments_only<parse_nav_enable>, run_nav_enable},
        {"subscribe", "N DIR", "write N subscription frames to DIR",
         "Creates DIR (with its parents) and writes frame-NNNN.png (.pgm with --pgm; "
         "frame-NNNN.bin for a blob in another layout) and frame-NNNN.dead.txt, the dead "
         "pixels as 'x y' lines; once all have come, contact-sheet.png, the first 100 frames "
         "under their numbers. A DIR that holds frames of an earlier run is refused unless --force, which "
         "removes all of them first. Sends stop-imagesubscription on every way out after a "
         "successful start, Ctrl-C and timeouts included. With --json: one line per record "
         "as it comes, then the document.",
         ZVTE_CMD_START_IMAGESUBSCRIPTION,
         {{"--force", nullptr, "replace the frames of an earlier run in DIR"},
          {"--pgm", nullptr, "write PGM files instead of PNG"}},
         parse_subscribe,
         run_subscribe, Reach::kLibrary, true},
        {"inject", "FILE", "answer an injection request with an image",
         "FILE is an 8-bit greyscale PNG or a PGM (binary P5 or ASCII P2); its size is "
         "checked against the sensor's dimensions when the daemon gives them. Any other file "
         "is refused unless --raw, which sends the file's bytes as they are.",
         ZVTE_CMD_START_IMAGEINJECTION,
         {{"--raw", nullptr, "send the file's bytes as they are"}}, parse_inject, run_inject},
        {"legacy-pre-upgrade", "", "print the legacy database pre-upgrade value",
         "The library folds statuses into the value: 0 (a failure response or a broken "
         "exchange), 1, 16 and negative values are failures (exit 1, the status named).",
         ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, {}, kNoArguments, run_legacy_pre_upgrade},
        {"legacy-upgrade", "DATA VALUE STRING [CAPACITY]",
         "upgrade the legacy database; prints the finger ids",
         "CAPACITY (0 to 4096, default 5 as in the service) is the room for finger ids.",
         ZVTE_CMD_LEGACY_DB_UPGRADE, {}, arguments_only<parse_legacy_upgrade>,
         run_legacy_upgrade},
        {"monitor", "", "print every event as it comes, until Ctrl-C",
         "Sends no command. Ctrl-C or SIGTERM is its ordinary end (exit 0). The time limit "
         "applies only when --timeout is given: then no event for that long ends it (exit 4). "
         "With --json: one line per event, then the document.",
         0, {}, parse_monitor, run_monitor, Reach::kLibrary, true},
        {"probe", "", "tell whether a daemon listens; sends nothing",
         "A bare connect on the socket, closed at once: exit 0 when a daemon listens, 3 when "
         "none does, 5 when its listen queue stays full until --timeout.",
         0, {}, kNoArguments, run_probe, Reach::kBareConnect},
        {"conform", "", kConformSummary, kConformDetails, 0, conform_option_specs(),
         kNoArguments, nullptr, Reach::kOwn, false, conform_main},
        {"help", "[SUBCOMMAND]", "show the help, or a subcommand's", "", 0, {}, kNoArguments,
         run_help, Reach::kNone},
    };
    return kSubcommands;
}

const Subcommand *find_subcommand(const std::string &name) {
    for (const Subcommand &subcommand : subcommands()) {
        if (name == subcommand.name) return &subcommand;
    }
    // Any spelling of the protocol command that a subcommand sends first.
    const zvt_tools::CommandInfo *command = zvt_tools::find_command(name);
    if (command == nullptr) return nullptr;
    for (const Subcommand &subcommand : subcommands()) {
        if (subcommand.command == command->number) return &subcommand;
    }
    return nullptr;
}

}  // namespace zvtctl
