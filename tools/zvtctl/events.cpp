#include "events.h"

#include <stdio.h>
#include <stdlib.h>

#include "protocol.h"

namespace zvtctl {

using zvt_tools::Bytes;
using zvt_tools::Field;

namespace {

class PayloadReader {
public:
    PayloadReader(zvte_connection *connection, ReceivedEvent *event)
        : connection_(connection), event_(event) {}
    int status() const { return status_; }

    template <typename T>
    T read(const char *name) {
        T value = 0;
        if (status_ == 0) status_ = zvte_get_msg(connection_, &value, sizeof(value));
        if (status_ == 0) {
            event_->fields.push_back({name, std::to_string(value), Field::Kind::kNumber});
        }
        return value;
    }

    void read_hex64(const char *name) {
        uint64_t value = 0;
        if (status_ == 0) status_ = zvte_get_msg(connection_, &value, sizeof(value));
        if (status_ != 0) return;
        char text[24];
        snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
        event_->fields.push_back({name, text, Field::Kind::kHex});
    }

    Bytes buffer() {
        Bytes bytes;
        if (status_ != 0) return bytes;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        status_ = zvte_get_byte_buffer_msg(connection_, &data, &length);
        if (status_ == 0 && data != nullptr) bytes.assign(data, data + length);
        free(data);
        return bytes;
    }

private:
    zvte_connection *connection_;
    ReceivedEvent *event_;
    int status_ = 0;
};

}  // namespace

int read_event(zvte_connection *connection, ReceivedEvent *event) {
    *event = ReceivedEvent();
    int status = zvte_wait_event(connection, &event->word);
    if (status != 0) return status;
    event->known = zvt_tools::event_name(event->word) != nullptr;

    PayloadReader payload(connection, event);
    const int32_t word = event->word;
    if (zvt_tools::is_test_result_event(word)) {
        payload.read<uint32_t>("qualifier");
        payload.read<uint32_t>("result");
        return payload.status();
    }
    switch (word) {
        case ZVTE_CB_AUTHENTICATED: {
            payload.read<int32_t>("result");
            payload.read<uint64_t>("finger_id");
            payload.read_hex64("secure_id");
            const Bytes token = payload.buffer();
            if (payload.status() == 0) {
                event->fields.push_back({"token", zvt_tools::to_hex(token), Field::Kind::kHex});
            }
            break;
        }
        case ZVTE_CB_AUTHENTICATED_INFO:
            payload.read<int32_t>("info");
            break;
        case ZVTE_CB_IS_USER_ID_VALID:
            payload.read<uint8_t>("valid");
            break;
        case ZVTE_CB_IMAGESUBSCRIPTIONRESULT:
            payload.read<int32_t>("image_state");
            payload.read<int32_t>("sequence");
            event->images_blob = payload.buffer();
            event->dead_pixel_byte_list = payload.buffer();
            if (payload.status() == 0) {
                event->fields.push_back({"images_blob_bytes",
                                         std::to_string(event->images_blob.size()),
                                         Field::Kind::kNumber});
                event->fields.push_back({"dead_pixel_byte_list",
                                         zvt_tools::to_hex(event->dead_pixel_byte_list),
                                         Field::Kind::kHex});
            }
            break;
        case ZVTE_CB_GETSENSORDIMENSIONSRESULT:
            payload.read<uint8_t>("width");
            payload.read<uint8_t>("height");
            break;
        default:  // ZVTE_CB_INJECTIMAGE carries nothing; an unknown word has no known payload
            break;
    }
    return payload.status();
}

}  // namespace zvtctl
