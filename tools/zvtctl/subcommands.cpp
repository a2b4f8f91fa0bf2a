#include "subcommands.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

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

uint32_t command_named(const std::string &name) { return zvt_tools::find_command(name)->number; }

int run_test(Runner &runner, const Request &request) {
    const int code = plain(runner, request.command);
    if (code != kExitOk) return code;
    return runner.await_and_report(zvt_tools::find_command(request.command)->event);
}

#define ZVTCTL_TEST(test)                                                                 \
    int run_##test(Runner &runner, const Request &) {                                     \
        Request request;                                                                  \
        request.command = command_named(#test);                                           \
        return run_test(runner, request);                                                 \
    }
ZVTCTL_TEST(selftest)
ZVTCTL_TEST(checkerboardtest)
ZVTCTL_TEST(imagequalitytest)
ZVTCTL_TEST(imagecapacitancetest)
ZVTCTL_TEST(resetpixeltest)
ZVTCTL_TEST(afdcalibrationtest)
ZVTCTL_TEST(afdcalibrationrubberstamptest)
ZVTCTL_TEST(afdrubberstamptest)
#undef ZVTCTL_TEST

int run_sensor_test_cancel(Runner &runner, const Request &) {
    return plain(runner, ZVTE_CMD_SENSOR_TEST_CANCEL);
}

int run_authenticator_cancel(Runner &runner, const Request &) {
    return plain(runner, ZVTE_CMD_AUTHENTICATOR_CANCEL);
}

// --- authentication ----------------------------------------------------------------------------

bool parse_verify(const Args &args, Request *request, std::string *error) {
    if (args.empty() || args.size() > 2 || !zvt_tools::parse_bytes(args[0], &request->bytes)) {
        *error = "expects USER_ID [LABEL]";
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
    if (args.size() != 1 || !zvt_tools::parse_bytes(args[0], &request->bytes)) {
        *error = "expects USER_ID";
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

bool parse_subscribe(const Args &args, Request *request, std::string *error) {
    int64_t count;
    if (args.size() != 2 || !zvt_tools::parse_integer(args[0], 1, 1000000, &count) ||
        args[1].empty()) {
        *error = "expects N DIR (N from 1 to 1000000)";
        return false;
    }
    request->count = static_cast<uint32_t>(count);
    request->text = args[1];
    while (request->text.size() > 1 && request->text.back() == '/') request->text.pop_back();
    return true;
}

int run_subscribe(Runner &runner, const Request &request) {
    const std::string &dir = request.text;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return runner.fail_plain("cannot create " + dir + ": " + strerror(errno));
    }
    int code = plain(runner, ZVTE_CMD_START_IMAGESUBSCRIPTION);
    if (code != kExitOk) return code;
    for (uint32_t i = 0; i < request.count; ++i) {
        ReceivedEvent event;
        code = runner.await(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, &event);
        if (code != kExitOk) return code;
        char base[32];
        snprintf(base, sizeof(base), "/frame-%04u", i);
        std::string error;
        const std::vector<std::string> files = save_images_blob(event.images_blob, dir + base,
                                                                &error);
        if (files.empty()) return runner.fail_plain(error);
        for (const std::string &file : files) {
            event.fields.push_back({"file", file, Field::Kind::kText});
        }
        report_event(runner.report(), event);
    }
    return plain(runner, ZVTE_CMD_STOP_IMAGESUBSCRIPTION);
}

bool parse_inject(const Args &args, Request *request, std::string *error) {
    if (args.size() != 1) {
        *error = "expects FILE";
        return false;
    }
    request->text = args[0];
    return load_image(args[0], &request->bytes, error);
}

int run_inject(Runner &runner, const Request &request) {
    int code = plain(runner, ZVTE_CMD_START_IMAGEINJECTION);
    if (code != kExitOk) return code;
    ReceivedEvent event;
    code = runner.await(ZVTE_CB_INJECTIMAGE, &event);
    if (code != kExitOk) return code;
    int status = 0;
    runner.waiting([&] {
        status = zvte_send_inject_image(runner.connection(), request.bytes.data(),
                                        static_cast<uint32_t>(request.bytes.size()));
    });
    if (status != 0) {
        return runner.fail(status, "answering the injection request",
                           "answering the injection request");
    }
    event.fields.push_back(
        {"answer_bytes", std::to_string(request.bytes.size()), Field::Kind::kNumber});
    event.fields.push_back({"file", request.text, Field::Kind::kText});
    report_event(runner.report(), event);
    return plain(runner, ZVTE_CMD_STOP_IMAGEINJECTION);
}

// --- the legacy database ------------------------------------------------------------------------

int run_legacy_pre_upgrade(Runner &runner, const Request &) {
    int64_t value = 0;
    runner.waiting([&] { value = zvte_legacy_db_pre_upgrade(runner.connection()); });
    if (runner.cancelled()) {
        return runner.fail(-EINTR, "legacy-db-pre-upgrade",
                           "waiting for the response to legacy-db-pre-upgrade");
    }
    if (value == 0) {
        // The library folds every failed exchange into 0, so a 0 cannot be trusted.
        return runner.fail_plain(
            "legacy-db-pre-upgrade gave 0, which is also what a failed exchange gives (a "
            "response other than OK, or a broken channel)");
    }
    char hex[24];
    snprintf(hex, sizeof(hex), "0x%016llx", static_cast<unsigned long long>(value));
    runner.report().reply("legacy-db-pre-upgrade", ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, 0,
                          {{"value", std::to_string(value), Field::Kind::kNumber},
                           {"value_hex", hex, Field::Kind::kHex}});
    return kExitOk;
}

bool parse_legacy_upgrade(const Args &args, Request *request, std::string *error) {
    int64_t value = 0, capacity = 5;
    if (args.size() < 3 || args.size() > 4 || !zvt_tools::parse_bytes(args[0], &request->bytes) ||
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

}  // namespace

const std::vector<Subcommand> &subcommands() {
    static const std::vector<Subcommand> kSubcommands = {
        {"selftest", "", "run the self-test; prints its result event", no_arguments,
         run_selftest},
        {"checkerboardtest", "", "run the checkerboard test", no_arguments, run_checkerboardtest},
        {"imagequalitytest", "", "run the image quality test", no_arguments, run_imagequalitytest},
        {"imagecapacitancetest", "", "run the image capacitance test", no_arguments,
         run_imagecapacitancetest},
        {"resetpixeltest", "", "run the reset pixel test", no_arguments, run_resetpixeltest},
        {"afdcalibrationtest", "", "run the AFD calibration test", no_arguments,
         run_afdcalibrationtest},
        {"afdcalibrationrubberstamptest", "", "run the AFD calibration rubber stamp test",
         no_arguments, run_afdcalibrationrubberstamptest},
        {"afdrubberstamptest", "", "run the AFD rubber stamp test", no_arguments,
         run_afdrubberstamptest},
        {"sensor-test-cancel", "", "cancel a running sensor test", no_arguments,
         run_sensor_test_cancel},
        {"verify", "USER_ID [LABEL]",
         "verify a user (LABEL default zvtctl); prints the events up to the result", parse_verify,
         run_verify},
        {"authenticator-cancel", "", "cancel a verification", no_arguments,
         run_authenticator_cancel},
        {"user-id-valid", "USER_ID", "check a user identifier; prints the answer event",
         parse_user_id, run_user_id_valid},
        {"capture", "[FIRST SECOND]", "capture an image with the two flags (0 or 1, default 0 0)",
         parse_capture, run_capture},
        {"sensor-info", "", "print the sensor information record", no_arguments,
         run_sensor_info},
        {"dimensions", "", "print the sensor dimensions event", no_arguments, run_dimensions},
        {"nav-get", "", "print the navigation configuration", no_arguments, run_nav_get},
        {"nav-set", "FIELD=VALUE...", "change fields of the navigation configuration",
         parse_nav_set, run_nav_set},
        {"nav-enable", "on|off", "switch navigation on or off", parse_nav_enable,
         run_nav_enable},
        {"subscribe", "N DIR", "receive N subscription frames and write them to DIR as PGM files",
         parse_subscribe, run_subscribe},
        {"inject", "FILE", "answer an injection request with FILE (PGM pixels or raw bytes)",
         parse_inject, run_inject},
        {"legacy-pre-upgrade", "", "print the legacy database pre-upgrade value", no_arguments,
         run_legacy_pre_upgrade},
        {"legacy-upgrade", "DATA VALUE STRING [CAPACITY]",
         "upgrade the legacy database; prints the finger identifiers", parse_legacy_upgrade,
         run_legacy_upgrade},
    };
    return kSubcommands;
}

const Subcommand *find_subcommand(const std::string &name) {
    for (const Subcommand &subcommand : subcommands()) {
        if (name == subcommand.name) return &subcommand;
    }
    return nullptr;
}

}  // namespace zvtctl
