/*
 * Holds the protocol's names as tables and answers lookups from them. Each event row ties an event
 * word to its name, its payload items and whether it is answered; find_event reaches a row by
 * subtracting the first word, and event_name builds on it. Statuses are looked up by walking the
 * errno table, after the values 0, 1 and 16 have been handled by hand. All tables are constant, so
 * the lookups share no changing state.
 */
#include "protocol.h"

#include <errno.h>

#include "text.h"

namespace zvt_tools {
namespace {

// The events' payload items.
ZVT_ITEMS(kAuthenticatedPayload, {"result", ItemKind::kWord, 4, false, nullptr, Show::kSigned},
          {"finger", ItemKind::kLong, 8, false, "finger_id"},
          {"secure id", ItemKind::kLong, 8, false, "secure_id", Show::kHex},
          {"token", ItemKind::kBlock, 0, false, nullptr, Show::kHex});
ZVT_ITEMS(kAuthInfoPayload, {"info", ItemKind::kWord, 4, false, nullptr, Show::kSigned});
ZVT_ITEMS(kValidityPayload, {"valid", ItemKind::kByte, 1});
ZVT_ITEMS(kTestResultPayload, {"qualifier", ItemKind::kWord, 4},
          {"result", ItemKind::kWord, 4});
ZVT_ITEMS(kSubscriptionPayload,
          {"image state", ItemKind::kWord, 4, false, "image_state", Show::kSigned},
          {"sequence number", ItemKind::kWord, 4, false, "sequence", Show::kSigned},
          {"images", ItemKind::kBlock, 0, false, "images_blob_bytes", Show::kByteCount},
          {"dead pixels", ItemKind::kBlock, 0, false, "dead_pixel_byte_list", Show::kHex});
ZVT_ITEMS(kDimensionsPayload, {"width", ItemKind::kByte, 1}, {"height", ItemKind::kByte, 1});
// This list travels the other way from the payloads above: it is what goes back for the one event
// marked as answered, and answer_items() hands it out.
ZVT_ITEMS(kInjectionAnswer, {"image", ItemKind::kBlock, 0});
#undef ZVT_ITEMS


// The # operator turns the argument into text as it is written, so a row's name is the spelling of
// its constant and cannot drift from the word.
#define ZVT_EVENT(word, payload, answered) {word, #word, payload, answered}

// The rows must stand in ascending order of their words without a gap, because the position is the
// lookup key. Two swapped rows would still match the count asserted below, yet give each event the
// other's name and payload.
const EventInfo kEvents[] = {
    ZVT_EVENT(ZVTE_CB_AUTHENTICATED, kAuthenticatedPayload, false),
    ZVT_EVENT(ZVTE_CB_AUTHENTICATED_INFO, kAuthInfoPayload, false),
    ZVT_EVENT(ZVTE_CB_IS_USER_ID_VALID, kValidityPayload, false),
    ZVT_EVENT(ZVTE_CB_SELFTESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_CHECKERBOARDTESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_IMAGEQUALITYTESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_IMAGECAPACITANCETESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, kSubscriptionPayload, false),
    ZVT_EVENT(ZVTE_CB_GETSENSORDIMENSIONSRESULT, kDimensionsPayload, false),
    ZVT_EVENT(ZVTE_CB_INJECTIMAGE, kNone, true),
    ZVT_EVENT(ZVTE_CB_RESETPIXELRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_AFDCALIBRATIONRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_AFDRUBBERSTAMPRESULT, kTestResultPayload, false),
};
#undef ZVT_EVENT



constexpr int32_t kFirstEvent = ZVTE_CB_AUTHENTICATED;
// An event added at the end needs this constant moved as well as a new row; otherwise the count no
// longer matches and the build stops.
constexpr int32_t kLastEvent = ZVTE_CB_AFDRUBBERSTAMPRESULT;
static_assert(sizeof(kEvents) / sizeof(kEvents[0]) == kLastEvent - kFirstEvent + 1,
              "one entry per event word, in order");

struct ErrnoName {
    int value;
    const char *name;
    const char *meaning;
};

// Values are stored positive, as errno has them, and compared negated. The first match wins, so
// the order matters only if two entries share a value.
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

const EventInfo *find_event(int32_t event) {
    // Both ends are inclusive, and the test must come before the subtraction, which would
    // otherwise index outside the table. The first word gives row 0, and the word three above it
    // gives row 3, the self test result.
    if (event < kFirstEvent || event > kLastEvent) return nullptr;
    return &kEvents[event - kFirstEvent];
}

const char *event_name(int32_t event) {
    const EventInfo *info = find_event(event);
    return info == nullptr ? nullptr : info->name;
}

// The signed display of an item computes its shift from this width, so a scalar kind must report
// its true size here.
uint32_t fixed_width(const ItemInfo &item) {
    switch (item.kind) {
        case ItemKind::kByte: return 1;
        case ItemKind::kWord: return 4;
        case ItemKind::kLong: return 8;
        case ItemKind::kRecord: return item.size;
        case ItemKind::kBlock:
        case ItemKind::kWordList: return 0;
    }
    return 0;
}

ItemList answer_items() { return kInjectionAnswer; }

bool is_test_result_event(int32_t event) {
    // Two ranges are needed because the subscription, dimensions and injection events lie between
    // them and carry other payloads. They must stay in step with the rows that use
    // kTestResultPayload.
    return (event >= ZVTE_CB_SELFTESTRESULT && event <= ZVTE_CB_IMAGECAPACITANCETESTRESULT) ||
           (event >= ZVTE_CB_RESETPIXELRESULT && event <= ZVTE_CB_AFDRUBBERSTAMPRESULT);
}

std::string response_name(uint32_t code) {
    switch (code) {
        case ZVTE_RESPONSE_OK: return "OK";
        case ZVTE_RESPONSE_FAILURE: return "FAILURE";
        case ZVTE_RESPONSE_NOT_SUPPORTED: return "NOT_SUPPORTED";
        // The cast shows codes with the top bit set as negative numbers: 0xFFFFFFFF reads "code
        // -1".
        default: return "code " + std::to_string(static_cast<int32_t>(code));
    }
}

std::string status_name(int status) {
    if (status == 0) return "OK";
    if (status == 1) return "PEER_CLOSED";
    if (status == 16) return "SOCKET_CONDITION";
    // Positive values end here, so the table sees only negative ones: 5 becomes "status 5", while
    // -5 matches EIO and becomes "-EIO". A negative value without an entry keeps its number, as in
    // "-errno 200" for -200.
    if (status > 0) return "status " + std::to_string(status);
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
    // Also reached by positive statuses other than 1 and 16, since the negated table values never
    // equal them.
    return "system error";
}

}  // namespace zvt_tools
