#include "events.h"

#include <stdlib.h>

#include <algorithm>
#include <string>

#include "protocol.h"

namespace zvtctl {

using zvt_tools::Bytes;
using zvt_tools::Field;

namespace {

using zvt_tools::ItemInfo;
using zvt_tools::ItemKind;
using zvt_tools::Show;

// The field name of an item: its own, else its name with '_' for spaces.
std::string field_name(const ItemInfo &item) {
    if (item.field != nullptr) return item.field;
    std::string name = item.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// Reads one item of an event's payload as the protocol table gives it; the field it makes goes
// into event->fields, a block's bytes also into event->blocks.
int read_item(zvte_connection *connection, const ItemInfo &item, ReceivedEvent *event) {
    const std::string name = field_name(item);
    if (item.kind == ItemKind::kBlock) {
        uint8_t *data = nullptr;
        uint32_t length = 0;
        const int status = zvte_get_byte_buffer_msg(connection, &data, &length);
        if (status != 0) return status;
        Bytes bytes;
        if (data != nullptr) bytes.assign(data, data + length);
        free(data);
        if (item.show == Show::kByteCount) {
            event->fields.push_back({name, std::to_string(bytes.size()), Field::Kind::kNumber});
        } else {
            event->fields.push_back({name, zvt_tools::to_hex(bytes), Field::Kind::kHex});
        }
        event->blocks.push_back(std::move(bytes));
        return 0;
    }
    const uint32_t width = zvt_tools::fixed_width(item);
    uint64_t value = 0;  // little-endian on the wire and in memory
    const int status = zvte_get_msg(connection, &value, width);
    if (status != 0) return status;
    switch (item.show) {
        case Show::kHex:
            event->fields.push_back({name, zvt_tools::hex_word(value, 16), Field::Kind::kHex});
            break;
        case Show::kSigned: {
            const unsigned shift = 64 - 8 * width;
            const int64_t signed_value = static_cast<int64_t>(value << shift) >> shift;
            event->fields.push_back({name, std::to_string(signed_value), Field::Kind::kNumber});
            break;
        }
        default:
            event->fields.push_back({name, std::to_string(value), Field::Kind::kNumber});
            break;
    }
    return 0;
}

}  // namespace

int read_event(zvte_connection *connection, ReceivedEvent *event) {
    *event = ReceivedEvent();
    const int status = zvte_wait_event(connection, &event->word);
    if (status != 0) return status;
    const zvt_tools::EventInfo *info = zvt_tools::find_event(event->word);
    event->known = info != nullptr;
    if (info == nullptr) return 0;  // no known payload: the caller stops following the channel
    for (int i = 0; i < info->payload.count; ++i) {
        const int item_status = read_item(connection, info->payload.items[i], event);
        if (item_status != 0) return item_status;
    }
    if (event->word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT) {
        event->images_blob = event->blocks[0];
        event->dead_pixel_byte_list = event->blocks[1];
    }
    return 0;
}

}  // namespace zvtctl
