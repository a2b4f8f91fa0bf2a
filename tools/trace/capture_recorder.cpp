// The relay's bytes and notes written to a capture file.
#include <string.h>
#include <time.h>

#include "recorder.h"

namespace zvt_trace {
namespace {

namespace capture = zvt_tools::capture;

uint64_t wall_clock_ns() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

bool CaptureRecorder::start(const std::string &application) {
    return check(writer_.start(application));
}

void CaptureRecorder::read(capture::Interface channel, capture::Direction direction,
                           const uint8_t *data, size_t length) {
    if (!failed_) check(writer_.read(wall_clock_ns(), channel, direction, data, length));
}

// Notes of the kinds a capture holds, by their type; the others ("listen", "error", ...) are the
// trace's alone.
void CaptureRecorder::note(const Note &note) {
    for (uint8_t kind = 1; kind < sizeof(capture::kNoteNames) / sizeof(capture::kNoteNames[0]);
         ++kind) {
        if (failed_ || strcmp(note.type, capture::kNoteNames[kind]) != 0) continue;
        capture::Note written;
        written.kind = static_cast<capture::NoteKind>(kind);
        written.client = static_cast<uint32_t>(note.client);
        written.data_byte = note.data_byte;
        written.channel = note.channel;
        written.by = note.by;
        check(writer_.note(wall_clock_ns(), written));
    }
}

}  // namespace zvt_trace
