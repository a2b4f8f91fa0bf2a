// Capture files: every byte of both channels of a session, both ways, with its time, and the
// session's notes, in the pcapng format that Wireshark and tshark read. Little-endian, each block
// padded to 4 bytes with its length at both ends:
// - a section header block (magic 0x1A2B3C4D, version 1.0, section length -1) whose
//   shb_userappl names the tool and its version, "zvt_trace 1.1.0";
// - three interface description blocks, told apart by if_name: 0 "command" (the command
//   channel), 1 "event" (the event channel), 2 "notes"; each of link type 147 (LINKTYPE_USER0,
//   kept for private protocols), snap length 0 (none), if_tsresol 9 (nanoseconds);
// - per read that was relayed, an enhanced packet block on interface 0 or 1: the time in ns
//   since 1970, the bytes as read, and the direction in epb_flags bits 0-1: 01 inbound (daemon
//   to library), 10 outbound (library to daemon). A read over kMaxPacket bytes, the most a
//   reader takes in one packet, is written as several (a channel is a stream of bytes);
// - per session note, an enhanced packet block on interface 2 without epb_flags, holding the
//   kind (1 byte), the client's number (32-bit), then by kind: 1 connect (a client connected);
//   2 event-channel, the daemon passed its event channel: the data byte that came with it;
//   3 close, a channel closed: the channel (1 byte, 0 command, 1 event) and the side that closed
//   it first (1 byte, 0 the library, 1 the daemon); 4 stop, the tracer stopped (client 0).
// The descriptor message's data byte is in its note only: inbound packets of the command
// channel hold replies, nothing else.
#ifndef ZVT_TOOLS_CAPTURE_H
#define ZVT_TOOLS_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zvt_tools {
namespace capture {

constexpr uint16_t kLinkType = 147;
constexpr uint32_t kMaxPacket = 262144;

// The interfaces by number, as the file describes them.
enum class Interface : uint8_t { kCommand = 0, kEvent = 1, kNotes = 2 };
constexpr const char *kInterfaceNames[] = {"command", "event", "notes"};

// By its epb_flags bits: 01 inbound, 10 outbound.
enum class Direction : uint8_t { kFromDaemon = 1, kToDaemon = 2 };
enum class Side : uint8_t { kLibrary = 0, kDaemon = 1 };
enum class NoteKind : uint8_t { kConnect = 1, kEventChannel = 2, kClose = 3, kStop = 4 };
// The notes' kinds by number, as the tracer's JSON names them.
constexpr const char *kNoteNames[] = {nullptr, "connect", "event-channel", "close", "stop"};

struct Note {
    NoteKind kind = NoteKind::kConnect;
    uint32_t client = 0;
    uint8_t data_byte = 0;                    // kEventChannel
    Interface channel = Interface::kCommand;  // kClose: the channel that closed
    Side by = Side::kLibrary;                 // kClose: the side that closed it first
};

// One packet of the file: a read on a channel, or a note (interface kNotes).
struct Record {
    uint64_t time_ns = 0;
    Interface interface = Interface::kCommand;
    Direction direction = Direction::kToDaemon;  // a read's
    std::vector<uint8_t> bytes;                  // a read's
    Note note;                                   // a note's
};

// Writes a capture to a descriptor the caller has opened (and closes), each block with one
// write, or, while it holds, the blocks since the last flush() with one write once they pass
// kHeldBytes or at flush(). A failed or short write makes the call return false with error()
// set; every call after it returns false and writes nothing, so that the file never holds a
// block after a hole.
class Writer {
public:
    static constexpr size_t kHeldBytes = 1 << 20;
    explicit Writer(int fd) : fd_(fd) {}
    // Held, blocks wait in memory for flush(): a relay writes them when it has nothing to move,
    // at most `most` bytes at a time, so that a byte that comes meanwhile waits for no more.
    void hold(bool on) { holding_ = on; }
    bool holding() const { return done_ < held_.size(); }
    bool flush(size_t most = SIZE_MAX);
    // The section header naming the application ("zvt_trace 1.1.0") and the three interfaces.
    bool start(const std::string &application);
    // One read on the command or event channel.
    bool read(uint64_t time_ns, Interface channel, Direction direction, const uint8_t *data,
              size_t length);
    bool note(uint64_t time_ns, const Note &note);
    // Why the last call failed: strerror's text, or "short write (N of M bytes)".
    const std::string &error() const { return error_; }
    // Its errno; EIO for a short write.
    int error_number() const { return errno_; }

private:
    bool packet(uint32_t interface, uint64_t time_ns, const uint8_t *data, size_t length,
                uint32_t flags);
    bool block_done();

    int fd_;
    bool holding_ = false;
    std::vector<uint8_t> held_;  // the blocks not yet written, from done_ on
    size_t done_ = 0;
    std::string error_;
    int errno_ = 0;
};

struct Capture {
    std::string application;  // the first section's shb_userappl, "" without one
    std::vector<Record> records;
};

// Reads a capture from its bytes: true with every packet in order, or false with *error saying
// what is wrong and where: "at byte N: ..." with N the offset of the block at fault. A file cut
// inside a block, a block whose two lengths disagree, an interface of another link type or
// name and a packet without its direction are refused; blocks of other types are skipped.
bool read(const uint8_t *data, size_t size, Capture *capture, std::string *error);

}  // namespace capture
}  // namespace zvt_tools

#endif  // ZVT_TOOLS_CAPTURE_H
