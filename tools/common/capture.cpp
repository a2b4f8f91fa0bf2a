#include "capture.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

namespace zvt_tools {
namespace capture {
namespace {

using Block = std::vector<uint8_t>;

constexpr uint32_t kSectionHeader = 0x0A0D0D0A, kInterfaceBlock = 1, kEnhancedPacket = 6;
constexpr uint32_t kMagic = 0x1A2B3C4D;
constexpr uint16_t kUserAppl = 4, kIfName = 2, kIfTsresol = 9, kEpbFlags = 2;

size_t padded(size_t length) { return (length + 3) & ~size_t{3}; }

void put(Block *block, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) block->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void option(Block *block, uint16_t code, const void *data, size_t length) {
    put(block, code, 2);
    put(block, length, 2);
    block->insert(block->end(), static_cast<const uint8_t *>(data),
                  static_cast<const uint8_t *>(data) + length);
    block->resize(padded(block->size()), 0);
}
// The block's type, then room for its length, at the end of *block; its offset there, which
// close_block takes to write the length once known.
size_t open_block(Block *block, uint32_t type) {
    const size_t at = block->size();
    put(block, type, 4);
    put(block, 0, 4);
    return at;
}
void close_block(Block *block, size_t at, bool options) {
    if (options) put(block, 0, 4);  // opt_endofopt
    const size_t length = block->size() - at + 4;
    put(block, length, 4);
    for (int i = 0; i < 4; ++i) (*block)[at + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
}

uint32_t get(const uint8_t *at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// The bytes of a note of this kind: its kind, the client's number and what the kind adds; 0 for
// no kind of note.
size_t note_size(uint8_t kind) {
    switch (static_cast<NoteKind>(kind)) {
        case NoteKind::kConnect:
        case NoteKind::kStop: return 5;
        case NoteKind::kEventChannel: return 6;
        case NoteKind::kClose: return 7;
    }
    return 0;
}

using Options = std::map<uint16_t, std::string>;  // each code's first value

class Reader {
public:
    Reader(const uint8_t *data, size_t size, Capture *capture, std::string *error)
        : data_(data), size_(size), capture_(capture), error_(error) {}
    bool run();

private:
    bool fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char what[160];
        va_list args;
        va_start(args, format);
        vsnprintf(what, sizeof(what), format, args);
        va_end(args);
        *error_ = "at byte " + std::to_string(at_) + ": " + what;
        return false;
    }
    bool block(uint32_t type, const uint8_t *body, size_t length);
    bool interface(const uint8_t *body, size_t length);
    bool packet(const uint8_t *body, size_t length);
    // The options of body from `from` on, up to opt_endofopt; false when one overruns the block.
    bool options(const uint8_t *body, size_t from, size_t length, Options *out);

    const uint8_t *data_;
    size_t size_;
    Capture *capture_;
    std::string *error_;
    size_t at_ = 0;  // the block being read
    bool sections_ = false;
    std::vector<std::pair<Interface, uint64_t>> interfaces_;  // and nanoseconds per time unit
};

bool Reader::run() {
    for (; at_ < size_; at_ += get(data_ + at_ + 4, 4)) {
        const size_t left = size_ - at_;
        if (left < 12) {
            return fail("the file ends inside a block (%zu bytes of at least 12)", left);
        }
        const uint32_t type = get(data_ + at_, 4), length = get(data_ + at_ + 4, 4);
        if (type == kSectionHeader && get(data_ + at_ + 8, 4) != kMagic) {
            return fail("a section header without the little-endian byte-order magic");
        }
        if (!sections_ && type != kSectionHeader) {
            return fail("not a pcapng file: it does not start with a section header block");
        }
        if (length < 12 || length % 4 != 0) {
            return fail("block length %u is not a multiple of 4 of at least 12", length);
        }
        if (left < length) {
            return fail("the file ends inside a block (%zu of %u bytes)", left, length);
        }
        const uint32_t trailing = get(data_ + at_ + length - 4, 4);
        if (trailing != length) {
            return fail("the block's lengths disagree (%u at its start, %u at its end)", length,
                        trailing);
        }
        if (!block(type, data_ + at_ + 8, length - 12)) return false;
    }
    return sections_ || fail("not a pcapng file: it is empty");
}

bool Reader::block(uint32_t type, const uint8_t *body, size_t length) {
    if (type == kInterfaceBlock) return interface(body, length);
    if (type == kEnhancedPacket) return packet(body, length);
    if (type == 2 || type == 3) {
        return fail("a packet block of type %u, which has no direction", type);
    }
    if (type != kSectionHeader) return true;  // another block type: nothing of the exchange
    Options found;
    if (length < 16 || get(body + 4, 2) != 1) return fail("a section header not of version 1");
    if (!options(body, 16, length, &found)) return false;
    if (!sections_) capture_->application = found[kUserAppl];
    sections_ = true;
    interfaces_.clear();
    return true;
}

bool Reader::interface(const uint8_t *body, size_t length) {
    const size_t which = interfaces_.size();
    Options found;
    if (length < 8) return fail("interface %zu: its block is too short", which);
    if (get(body, 2) != kLinkType) {
        return fail("interface %zu has link type %u, not %u", which, get(body, 2), kLinkType);
    }
    if (!options(body, 8, length, &found)) return false;
    const std::string name = found[kIfName].c_str();  // up to a NUL of its padding
    // Microseconds, when no if_tsresol says otherwise.
    const uint8_t resolution = found[kIfTsresol].empty() ? 6 : found[kIfTsresol][0];
    if (resolution > 9) {
        return fail("interface %zu: time resolution %u is not read", which, resolution);
    }
    uint64_t scale = 1;
    for (int i = resolution; i < 9; ++i) scale *= 10;
    for (uint8_t role = 0; role < 3; ++role) {
        if (name == kInterfaceNames[role]) {
            interfaces_.push_back({static_cast<Interface>(role), scale});
            return true;
        }
    }
    return fail("interface %zu is named \"%.64s\", not command, event or notes", which,
                name.c_str());
}

bool Reader::packet(const uint8_t *body, size_t length) {
    if (length < 20) return fail("an enhanced packet block too short");
    const uint32_t number = get(body, 4), captured = get(body + 12, 4);
    Options found;
    if (number >= interfaces_.size()) {
        return fail("a packet on interface %u, which is not described", number);
    }
    if (padded(captured) > length - 20) {
        return fail("a packet of %u bytes that overruns its block", captured);
    }
    if (captured != get(body + 16, 4)) {
        return fail("a packet cut to %u of %u bytes", captured, get(body + 16, 4));
    }
    if (!options(body, 20 + padded(captured), length, &found)) return false;
    const std::string &flag_bytes = found[kEpbFlags];
    const uint32_t flags =
        flag_bytes.size() == 4 ? get(reinterpret_cast<const uint8_t *>(flag_bytes.data()), 4) : 0;
    Record record;
    record.interface = interfaces_[number].first;
    const uint64_t units = static_cast<uint64_t>(get(body + 4, 4)) << 32 | get(body + 8, 4);
    record.time_ns = units * interfaces_[number].second;
    const uint8_t *bytes = body + 20;
    if (record.interface == Interface::kNotes) {
        if (captured == 0 || note_size(bytes[0]) != captured ||
            (bytes[0] == static_cast<uint8_t>(NoteKind::kClose) && (bytes[5] | bytes[6]) > 1)) {
            return fail("a note of %u bytes that reads as no note", captured);
        }
        record.note = {static_cast<NoteKind>(bytes[0]), get(bytes + 1, 4), 0};
        if (record.note.kind == NoteKind::kEventChannel) record.note.data_byte = bytes[5];
        if (record.note.kind == NoteKind::kClose) {
            record.note.channel = static_cast<Interface>(bytes[5]);
            record.note.by = static_cast<Side>(bytes[6]);
        }
    } else if ((flags & 3) == 1 || (flags & 3) == 2) {
        record.direction = static_cast<Direction>(flags & 3);
        record.bytes.assign(bytes, bytes + captured);
    } else {
        return fail("a packet without its direction (epb_flags bits 0-1 are %u)", flags & 3);
    }
    capture_->records.push_back(std::move(record));
    return true;
}

bool Reader::options(const uint8_t *body, size_t from, size_t length, Options *out) {
    for (size_t at = from; at + 4 <= length;) {
        const uint32_t code = get(body + at, 2), size = get(body + at + 2, 2);
        if (code == 0) break;
        if (at + 4 + size > length) return fail("an option that overruns its block");
        out->emplace(code, std::string(reinterpret_cast<const char *>(body + at + 4), size));
        at += 4 + padded(size);
    }
    return true;
}

}  // namespace

// Each block is built at the end of what the writer holds; written at once unless it holds
// them, then when they pass kHeldBytes or at flush().
bool Writer::block_done() {
    return (holding_ && held_.size() - done_ < kHeldBytes) || flush();
}

bool Writer::flush(size_t most) {
    if (errno_ != 0) return false;
    const size_t size = std::min(most, held_.size() - done_);
    ssize_t written = 0;
    if (size > 0) {
        do {
            written = write(fd_, held_.data() + done_, size);
        } while (written < 0 && errno == EINTR);
    }
    if (written == static_cast<ssize_t>(size)) {
        done_ += size;
        if (done_ == held_.size()) {
            held_.clear();  // keeps its room for the next blocks
            done_ = 0;
        }
        return true;
    }
    errno_ = written < 0 ? errno : EIO;
    error_ = written < 0 ? strerror(errno_)
                         : "short write (" + std::to_string(written) + " of " +
                               std::to_string(size) + " bytes)";
    held_.clear();
    return false;
}

bool Writer::start(const std::string &application) {
    const size_t section = open_block(&held_, kSectionHeader);
    put(&held_, kMagic, 4);
    put(&held_, 1, 2);  // version 1.0
    put(&held_, 0, 2);
    put(&held_, UINT64_MAX, 8);  // the section's length: not given
    option(&held_, kUserAppl, application.data(), application.size());
    close_block(&held_, section, true);
    for (const char *name : kInterfaceNames) {
        const size_t interface = open_block(&held_, kInterfaceBlock);
        put(&held_, kLinkType, 2);
        put(&held_, 0, 2);
        put(&held_, 0, 4);  // snap length: no limit
        option(&held_, kIfName, name, strlen(name));
        const uint8_t nanoseconds = 9;
        option(&held_, kIfTsresol, &nanoseconds, 1);
        close_block(&held_, interface, true);
    }
    return flush();
}

bool Writer::packet(uint32_t interface, uint64_t time_ns, const uint8_t *data, size_t length,
                    uint32_t flags) {
    if (errno_ != 0) return false;
    const size_t block = open_block(&held_, kEnhancedPacket);
    put(&held_, interface, 4);
    put(&held_, time_ns >> 32, 4);
    put(&held_, time_ns, 4);
    put(&held_, length, 4);  // captured
    put(&held_, length, 4);  // on the wire
    held_.insert(held_.end(), data, data + length);
    held_.resize(padded(held_.size()), 0);
    if (flags != 0) option(&held_, kEpbFlags, &flags, 4);
    close_block(&held_, block, flags != 0);
    return block_done();
}

bool Writer::read(uint64_t time_ns, Interface channel, Direction direction, const uint8_t *data,
                  size_t length) {
    size_t done = 0;
    do {
        const size_t part = length - done < kMaxPacket ? length - done : kMaxPacket;
        if (!packet(static_cast<uint32_t>(channel), time_ns, data + done, part,
                    static_cast<uint32_t>(direction))) {
            return false;
        }
        done += part;
    } while (done < length);
    return true;
}

bool Writer::note(uint64_t time_ns, const Note &note) {
    uint8_t bytes[7] = {static_cast<uint8_t>(note.kind)};
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<uint8_t>(note.client >> (8 * i));
    bytes[5] = note.kind == NoteKind::kClose ? static_cast<uint8_t>(note.channel) : note.data_byte;
    bytes[6] = static_cast<uint8_t>(note.by);
    return packet(static_cast<uint32_t>(Interface::kNotes), time_ns, bytes, note_size(bytes[0]), 0);
}

bool read(const uint8_t *data, size_t size, Capture *capture, std::string *error) {
    *capture = Capture();
    return Reader(data, size, capture, error).run();
}

}  // namespace capture
}  // namespace zvt_tools
