// Reading one event and its whole payload from the event channel, so that the stream stays in
// step whatever event comes.
#ifndef ZVTCTL_EVENTS_H
#define ZVTCTL_EVENTS_H

#include <stdint.h>

#include <vector>

#include "records.h"
#include "text.h"
#include "zvte.h"

namespace zvtctl {

struct ReceivedEvent {
    int32_t word = 0;
    bool known = false;  // false: an event word outside the protocol, whose payload is unknown
    std::vector<zvt_tools::Field> fields;
    // The two buffers of an image subscription event.
    zvt_tools::Bytes images_blob;
    zvt_tools::Bytes dead_pixel_byte_list;
};

// Waits for the next event and reads its payload item by item through the library, as the
// protocol table gives it (the tools' one event reader), into fields. Returns the first non-zero
// status of the library, or 0.
int read_event(zvte_connection *connection, ReceivedEvent *event);

}  // namespace zvtctl

#endif  // ZVTCTL_EVENTS_H
