#include "values.h"

#include <errno.h>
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

Bytes text_bytes(const char *text) {
    return Bytes(reinterpret_cast<const uint8_t *>(text),
                 reinterpret_cast<const uint8_t *>(text) + strlen(text));
}

}  // namespace

void put_word(Bytes *bytes, uint32_t word) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&word);
    bytes->insert(bytes->end(), raw, raw + sizeof(word));
}

Bytes payload_bytes(const CommandInfo &command, const zvte_navigation_config &navigation) {
    Bytes out;
    for (int i = 0; i < command.payload.count; ++i) {
        const ItemInfo &item = command.payload.items[i];
        const std::string name = item.name;
        switch (item.kind) {
            case ItemKind::kBlock: {
                Bytes content = text_bytes(name == "user id" ? kUserId
                                           : name == "label" ? kLabel
                                           : name == "data"  ? kUpgradeData
                                                             : kUpgradePath);
                if (item.terminated) content.push_back(0);
                put_word(&out, static_cast<uint32_t>(content.size()));
                out.insert(out.end(), content.begin(), content.end());
                break;
            }
            case ItemKind::kWord:
                put_word(&out, name == "enabled" ? kNavigationOn
                               : name == "flags" ? kCaptureFlags
                                                 : static_cast<uint32_t>(kUpgradeValue));
                break;
            case ItemKind::kRecord: {
                const auto *raw = reinterpret_cast<const uint8_t *>(&navigation);
                out.insert(out.end(), raw, raw + item.size);
                break;
            }
            default: out.resize(out.size() + zvt_tools::fixed_width(item), 0); break;
        }
    }
    return out;
}

int64_t library_call(zvte_connection *c, const CommandInfo &command,
                     const zvte_navigation_config &navigation, Reply *reply) {
    const Bytes user = text_bytes(kUserId);
    switch (command.number) {
        case ZVTE_CMD_VERIFY_USER:
            return zvte_send_verify_user(c, user.data(), static_cast<uint32_t>(user.size()), kLabel,
                                         static_cast<uint32_t>(strlen(kLabel)));
        case ZVTE_CMD_IS_USER_ID_VALID:
            return zvte_send_is_user_id_valid(c, user.data(), static_cast<uint32_t>(user.size()));
        case ZVTE_CMD_CAPTURE:
            return zvte_send_capture(c, kCaptureFlags & 1, (kCaptureFlags >> 1) & 1);
        case ZVTE_CMD_LEGACY_DB_PRE_UPGRADE: return zvte_legacy_db_pre_upgrade(c);
        case ZVTE_CMD_LEGACY_DB_UPGRADE: {
            const Bytes data = text_bytes(kUpgradeData);
            reply->id_count = kFingerIdCapacity;
            return zvte_legacy_db_upgrade(c, data.data(), static_cast<uint32_t>(data.size()),
                                          kUpgradeValue, kUpgradePath, reply->ids,
                                          &reply->id_count);
        }
        case ZVTE_CMD_SET_NAVIGATION_ENABLED:
            return zvte_send_set_navigation_enabled(c, static_cast<int>(kNavigationOn));
        case ZVTE_CMD_CONFIG_NAVIGATION: return zvte_send_config_navigation(c, &navigation);
        case ZVTE_CMD_GET_NAVIGATION_CONFIG: return zvte_get_navigation_config(c, &reply->navigation);
        case ZVTE_CMD_GET_SENSOR_INFO: return zvte_get_sensor_info(c, &reply->info);
        default:
            // The commands without payload or reply items: the protocol table's function.
            return command.send != nullptr ? command.send(c) : -EINVAL;
    }
}

}  // namespace zvtctl
