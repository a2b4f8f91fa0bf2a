#include "protocol.h"

#include <errno.h>
#include <stdlib.h>

namespace zvt_tools {
namespace {

const CommandInfo kCommands[] = {
    {ZVTE_CMD_VERIFY_USER, "verify-user", "ZVTE_CMD_VERIFY_USER", ZVTE_CB_AUTHENTICATED},
    {ZVTE_CMD_AUTHENTICATOR_CANCEL, "authenticator-cancel", "ZVTE_CMD_AUTHENTICATOR_CANCEL", 0},
    {ZVTE_CMD_IS_USER_ID_VALID, "is-user-id-valid", "ZVTE_CMD_IS_USER_ID_VALID",
     ZVTE_CB_IS_USER_ID_VALID},
    {ZVTE_CMD_CAPTURE, "capture", "ZVTE_CMD_CAPTURE", 0},
    {ZVTE_CMD_SENSOR_TEST_CANCEL, "sensor-test-cancel", "ZVTE_CMD_SENSOR_TEST_CANCEL", 0},
    {ZVTE_CMD_SELFTEST, "selftest", "ZVTE_CMD_SELFTEST", ZVTE_CB_SELFTESTRESULT},
    {ZVTE_CMD_CHECKERBOARDTEST, "checkerboardtest", "ZVTE_CMD_CHECKERBOARDTEST",
     ZVTE_CB_CHECKERBOARDTESTRESULT},
    {ZVTE_CMD_IMAGEQUALITYTEST, "imagequalitytest", "ZVTE_CMD_IMAGEQUALITYTEST",
     ZVTE_CB_IMAGEQUALITYTESTRESULT},
    {ZVTE_CMD_IMAGECAPACITANCETEST, "imagecapacitancetest", "ZVTE_CMD_IMAGECAPACITANCETEST",
     ZVTE_CB_IMAGECAPACITANCETESTRESULT},
    {ZVTE_CMD_START_IMAGESUBSCRIPTION, "start-imagesubscription",
     "ZVTE_CMD_START_IMAGESUBSCRIPTION", ZVTE_CB_IMAGESUBSCRIPTIONRESULT},
    {ZVTE_CMD_STOP_IMAGESUBSCRIPTION, "stop-imagesubscription", "ZVTE_CMD_STOP_IMAGESUBSCRIPTION",
     0},
    {ZVTE_CMD_GET_SENSOR_DIMENSIONS, "get-sensor-dimensions", "ZVTE_CMD_GET_SENSOR_DIMENSIONS",
     ZVTE_CB_GETSENSORDIMENSIONSRESULT},
    {ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, "legacy-db-pre-upgrade", "ZVTE_CMD_LEGACY_DB_PRE_UPGRADE", 0},
    {ZVTE_CMD_LEGACY_DB_UPGRADE, "legacy-db-upgrade", "ZVTE_CMD_LEGACY_DB_UPGRADE", 0},
    {ZVTE_CMD_SET_NAVIGATION_ENABLED, "set-navigation-enabled", "ZVTE_CMD_SET_NAVIGATION_ENABLED",
     0},
    {ZVTE_CMD_CONFIG_NAVIGATION, "config-navigation", "ZVTE_CMD_CONFIG_NAVIGATION", 0},
    {ZVTE_CMD_GET_NAVIGATION_CONFIG, "get-navigation-config", "ZVTE_CMD_GET_NAVIGATION_CONFIG", 0},
    {ZVTE_CMD_START_IMAGEINJECTION, "start-imageinjection", "ZVTE_CMD_START_IMAGEINJECTION",
     ZVTE_CB_INJECTIMAGE},
    {ZVTE_CMD_STOP_IMAGEINJECTION, "stop-imageinjection", "ZVTE_CMD_STOP_IMAGEINJECTION", 0},
    {ZVTE_CMD_RESETPIXELTEST, "resetpixeltest", "ZVTE_CMD_RESETPIXELTEST",
     ZVTE_CB_RESETPIXELRESULT},
    {ZVTE_CMD_AFDCALIBRATIONTEST, "afdcalibrationtest", "ZVTE_CMD_AFDCALIBRATIONTEST",
     ZVTE_CB_AFDCALIBRATIONRESULT},
    {ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST, "afdcalibrationrubberstamptest",
     "ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST", ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT},
    {ZVTE_CMD_AFDRUBBERSTAMPTEST, "afdrubberstamptest", "ZVTE_CMD_AFDRUBBERSTAMPTEST",
     ZVTE_CB_AFDRUBBERSTAMPRESULT},
    {ZVTE_CMD_GET_SENSOR_INFO, "get-sensor-info", "ZVTE_CMD_GET_SENSOR_INFO", 0},
};

constexpr int kCommandCount = static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0]));

const char *const kEventNames[] = {
    "ZVTE_CB_AUTHENTICATED",                   // 3
    "ZVTE_CB_AUTHENTICATED_INFO",              // 4
    "ZVTE_CB_IS_USER_ID_VALID",                // 5
    "ZVTE_CB_SELFTESTRESULT",                  // 6
    "ZVTE_CB_CHECKERBOARDTESTRESULT",          // 7
    "ZVTE_CB_IMAGEQUALITYTESTRESULT",          // 8
    "ZVTE_CB_IMAGECAPACITANCETESTRESULT",      // 9
    "ZVTE_CB_IMAGESUBSCRIPTIONRESULT",         // 10
    "ZVTE_CB_GETSENSORDIMENSIONSRESULT",       // 11
    "ZVTE_CB_INJECTIMAGE",                     // 12
    "ZVTE_CB_RESETPIXELRESULT",                // 13
    "ZVTE_CB_AFDCALIBRATIONRESULT",            // 14
    "ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT", // 15
    "ZVTE_CB_AFDRUBBERSTAMPRESULT",            // 16
};
constexpr int32_t kFirstEvent = ZVTE_CB_AUTHENTICATED;
constexpr int32_t kLastEvent = ZVTE_CB_AFDRUBBERSTAMPRESULT;
static_assert(sizeof(kEventNames) / sizeof(kEventNames[0]) == kLastEvent - kFirstEvent + 1,
              "one name per event word");

struct ErrnoName {
    int value;
    const char *name;
    const char *meaning;
};

const ErrnoName kErrnoNames[] = {
    {EIO, "-EIO", "no connection, a failure response or an unknown response code from the daemon"},
    {EOPNOTSUPP, "-EOPNOTSUPP", "the daemon does not support this command"},
    {EINTR, "-EINTR", "the wait was cancelled"},
    {EOVERFLOW, "-EOVERFLOW", "the daemon sent more items than there is room for"},
    {EINVAL, "-EINVAL", "invalid argument"},
    {ENOMEM, "-ENOMEM", "out of memory"},
    {EPIPE, "-EPIPE", "the daemon closed the channel"},
    {ECONNRESET, "-ECONNRESET", "the daemon reset the connection"},
    {EAGAIN, "-EAGAIN", "resource temporarily unavailable"},
    {EBADF, "-EBADF", "bad descriptor"},
    {ENOENT, "-ENOENT", "no such file or directory"},
    {ECONNREFUSED, "-ECONNREFUSED", "no daemon is listening on the socket"},
    {EACCES, "-EACCES", "permission denied"},
};

}  // namespace

const CommandInfo *commands(int *count) {
    *count = kCommandCount;
    return kCommands;
}

const CommandInfo *find_command(uint32_t number) {
    for (const CommandInfo &command : kCommands) {
        if (command.number == number) return &command;
    }
    return nullptr;
}

const CommandInfo *find_command(const std::string &name) {
    for (const CommandInfo &command : kCommands) {
        if (name == command.name || name == command.constant) return &command;
    }
    char *end = nullptr;
    const unsigned long number = strtoul(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0') return find_command(static_cast<uint32_t>(number));
    return nullptr;
}

const char *event_name(int32_t event) {
    if (event < kFirstEvent || event > kLastEvent) return nullptr;
    return kEventNames[event - kFirstEvent];
}

bool is_test_result_event(int32_t event) {
    return (event >= ZVTE_CB_SELFTESTRESULT && event <= ZVTE_CB_IMAGECAPACITANCETESTRESULT) ||
           (event >= ZVTE_CB_RESETPIXELRESULT && event <= ZVTE_CB_AFDRUBBERSTAMPRESULT);
}

std::string response_name(uint32_t code) {
    switch (code) {
        case ZVTE_RESPONSE_OK: return "OK";
        case ZVTE_RESPONSE_FAILURE: return "FAILURE";
        case ZVTE_RESPONSE_NOT_SUPPORTED: return "NOT_SUPPORTED";
        default: return "code " + std::to_string(static_cast<int32_t>(code));
    }
}

std::string status_name(int status) {
    if (status >= 0) return status == 0 ? "OK" : std::to_string(status);
    for (const ErrnoName &entry : kErrnoNames) {
        if (-entry.value == status) return entry.name;
    }
    return "-errno " + std::to_string(-status);
}

std::string status_meaning(int status) {
    if (status == 0) return "success";
    if (status == 1) return "the daemon closed the channel";
    if (status == 16) return "the socket reported an error or a hang-up";
    for (const ErrnoName &entry : kErrnoNames) {
        if (-entry.value == status) return entry.meaning;
    }
    return "system error";
}

}  // namespace zvt_tools
