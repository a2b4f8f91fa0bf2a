/*
 * Turns one frame from the event channel into a ReceivedEvent; the word and the known flag are
 * filled in even when the read fails, the fields just on success.
 */
#include "events.h"

#include <utility>

#include "frames.h"

namespace zvtctl {

int read_event(zvte_connection *connection, ReceivedEvent *event) {
    *event = ReceivedEvent();
    zvt_tools::Frame frame;
    const int status = zvt_tools::read_library_event(connection, &frame);
    event->word = static_cast<int32_t>(frame.word);
    event->known = frame.event != nullptr;
    if (status != 0) return status;
    // An unknown word has no known payload: the caller stops following the channel.
    for (const zvt_tools::DecodedItem &item : frame.items) {
        zvt_tools::add_item_fields(item, &event->fields);
    }
    // Comes after the fields are built, since the moves empty items 2 and 3.
    if (event->word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT) {
        event->images_blob = std::move(frame.items[2].bytes);
        event->dead_pixel_byte_list = std::move(frame.items[3].bytes);
    }
    return 0;
}

}  // namespace zvtctl
