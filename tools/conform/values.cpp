/*
 * Builds the fixed arguments for a protocol command by walking its payload table and picking a
 * value by item kind and name. The same values feed two routes: library_call() hands them to the
 * row's send function, while payload_bytes() encodes them for a raw socket, so both describe the
 * same request.
 */
#include "values.h"

#include <string.h>

#include <string>

namespace zvtctl {

using zvt_tools::CommandInfo;
using zvt_tools::ItemInfo;
using zvt_tools::ItemKind;

namespace {

// The values the kit sends, item by item; every one a valid payload.
constexpr char kUserId[] = "conform-user";
constexpr char kLabel[] = "zvtctl conform";
constexpr char kUpgradeData[] = "conform";
constexpr char kUpgradePath[] = "conform";
constexpr uint32_t kCaptureFlags = 0;
constexpr int32_t kUpgradeValue = 0;
constexpr uint32_t kNavigationOn = 1;

// The length comes from strlen, so the terminating zero is left out: "conform" gives 7 bytes.
Bytes text_bytes(const char *text) {
    return Bytes(reinterpret_cast<const uint8_t *>(text),
                 reinterpret_cast<const uint8_t *>(text) + strlen(text));
}

}  // namespace

void put_word(Bytes *bytes, uint32_t word) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&word);
    bytes->insert(bytes->end(), raw, raw + sizeof(word));
}

Reply kit_values(const CommandInfo &command, const zvte_navigation_config &navigation) {
    Reply values;
    for (int i = 0; i < command.payload.count; ++i) {
        const ItemInfo &item = command.payload.items[i];
        const std::string name = item.name;
        if (item.kind == ItemKind::kBlock) {
            // Blocks and words are appended in table order, each to its own list. A name not
            // matched here falls through to the last value, so a new block item needs its own case
            // unless the upgrade path suits it.
            values.blocks.push_back(text_bytes(name == "user id" ? kUserId
                                               : name == "label" ? kLabel
                                               : name == "data"  ? kUpgradeData
                                                                 : kUpgradePath));
        } else if (item.kind == ItemKind::kWord) {
            values.words.push_back(name == "enabled" ? kNavigationOn
                                   : name == "flags" ? kCaptureFlags
                                                     : static_cast<uint32_t>(kUpgradeValue));
        } else if (item.kind == ItemKind::kRecord) {
            values.navigation = navigation;
        }
    }
    // Sized before the call so that the library has room for the identifiers it returns.
    values.finger_ids.assign(kFingerIdCapacity, 0);
    return values;
}

Bytes payload_bytes(const CommandInfo &command, const zvte_navigation_config &navigation) {
    return zvt_tools::payload_bytes(command, kit_values(command, navigation));
}

int64_t library_call(zvte_connection *c, const CommandInfo &command,
                     const zvte_navigation_config &navigation, Reply *reply) {
    *reply = kit_values(command, navigation);
    return command.send(c, reply);
}

}  // namespace zvtctl
