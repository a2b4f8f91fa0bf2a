// Capture files (tools/common/capture.h): the blocks against bytes written out by hand, records
// read back exactly, every file the reader refuses with the offset it names, write failures,
// and tshark reading what the writer wrote.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "test_support.h"
#include "tools.h"
#include "tshark.h"

namespace {

using zvt_tools::capture::Capture;
using zvt_tools::capture::Direction;
using zvt_tools::capture::Interface;
using zvt_tools::capture::Note;
using zvt_tools::capture::NoteKind;
using zvt_tools::capture::Record;
using zvt_tools::capture::Side;
using zvt_tools::capture::Writer;
using Bytes = std::vector<uint8_t>;

Bytes file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int create(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

Record read_record(uint64_t time_ns, Interface channel, Direction direction, const Bytes &bytes) {
    Record record;
    record.time_ns = time_ns;
    record.interface = channel;
    record.direction = direction;
    record.bytes = bytes;
    return record;
}

Record note_record(uint64_t time_ns, NoteKind kind, uint32_t client, uint8_t data_byte = 0,
                   Interface channel = Interface::kCommand, Side by = Side::kLibrary) {
    Record record;
    record.time_ns = time_ns;
    record.interface = Interface::kNotes;
    record.note = {kind, client, data_byte, channel, by};
    return record;
}

// A session: every note kind, reads on both channels both ways, an empty read.
std::vector<Record> session_records() {
    return {
        note_record(1700000000000000001u, NoteKind::kConnect, 3),
        note_record(1700000000000000002u, NoteKind::kEventChannel, 3, 0xa5),
        read_record(1700000000000001000u, Interface::kCommand, Direction::kToDaemon,
                    {8, 0, 0, 0}),
        read_record(1700000000000002000u, Interface::kCommand, Direction::kFromDaemon,
                    {6, 0x3d, 0xc0, 0}),
        read_record(1700000000000003000u, Interface::kEvent, Direction::kFromDaemon,
                    {6, 0, 0, 0, 1, 0, 0, 0, 5}),
        read_record(1700000000000004000u, Interface::kEvent, Direction::kToDaemon, {1, 2, 3}),
        read_record(1700000000000005000u, Interface::kCommand, Direction::kToDaemon, {}),
        note_record(1700000000000006000u, NoteKind::kClose, 3, 0, Interface::kEvent, Side::kDaemon),
        note_record(1700000000000007000u, NoteKind::kClose, 3, 0, Interface::kCommand,
                    Side::kLibrary),
        note_record(1700000000000008000u, NoteKind::kStop, 0),
    };
}

bool same(const Record &a, const Record &b) {
    const Note &x = a.note, &y = b.note;
    return a.time_ns == b.time_ns && a.interface == b.interface && a.direction == b.direction &&
           a.bytes == b.bytes && x.kind == y.kind && x.client == y.client &&
           x.data_byte == y.data_byte && x.channel == y.channel && x.by == y.by;
}

void write_records(Writer *writer, const std::vector<Record> &records) {
    for (const Record &r : records) {
        const bool written =
            r.interface == Interface::kNotes
                ? writer->note(r.time_ns, r.note)
                : writer->read(r.time_ns, r.interface, r.direction, r.bytes.data(), r.bytes.size());
        ASSERT_TRUE(written) << writer->error();
    }
}

// The file of session_records(), written by the writer.
class CaptureFile : public ::testing::Test {
protected:
    zvt_test::TempDir dir;
    std::string path = dir.path("session.pcapng");

    Bytes write(const std::vector<Record> &records) {
        const int fd = create(path);
        EXPECT_GE(fd, 0);
        Writer writer(fd);
        EXPECT_TRUE(writer.start("zvt_trace 1.1.0")) << writer.error();
        write_records(&writer, records);
        close(fd);
        return file_bytes(path);
    }

    std::string refusal(const Bytes &bytes) {
        Capture capture;
        std::string error;
        EXPECT_FALSE(zvt_tools::capture::read(bytes.data(), bytes.size(), &capture, &error));
        return error;
    }
};

void put32(Bytes *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The section header, the three interfaces and one packet of each kind, byte by byte as the
// format lays them out.
TEST_F(CaptureFile, BlocksAreTheBytesOfTheFormat) {
    const Bytes written = write({
        read_record(0x0000000123456789u, Interface::kCommand, Direction::kToDaemon,
                    {8, 0, 0, 0, 1}),
        read_record(0x0000000100000002u, Interface::kEvent, Direction::kFromDaemon, {6}),
        note_record(0x0000000200000003u, NoteKind::kClose, 0x01020304, 0, Interface::kEvent,
                    Side::kDaemon),
    });
    const Bytes expected = {
        // section header block: 52 bytes, magic, version 1.0, length -1, shb_userappl
        0x0a, 0x0d, 0x0d, 0x0a, 52, 0, 0, 0, 0x4d, 0x3c, 0x2b, 0x1a, 1, 0, 0, 0,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 4, 0, 15, 0,
        'z', 'v', 't', '_', 't', 'r', 'a', 'c', 'e', ' ', '1', '.', '1', '.', '0', 0,
        0, 0, 0, 0, 52, 0, 0, 0,
        // interface 0: link type 147, snap length 0, if_name "command", if_tsresol 9
        1, 0, 0, 0, 44, 0, 0, 0, 147, 0, 0, 0, 0, 0, 0, 0,
        2, 0, 7, 0, 'c', 'o', 'm', 'm', 'a', 'n', 'd', 0, 9, 0, 1, 0, 9, 0, 0, 0,
        0, 0, 0, 0, 44, 0, 0, 0,
        // interface 1: "event"
        1, 0, 0, 0, 44, 0, 0, 0, 147, 0, 0, 0, 0, 0, 0, 0,
        2, 0, 5, 0, 'e', 'v', 'e', 'n', 't', 0, 0, 0, 9, 0, 1, 0, 9, 0, 0, 0,
        0, 0, 0, 0, 44, 0, 0, 0,
        // interface 2: "notes"
        1, 0, 0, 0, 44, 0, 0, 0, 147, 0, 0, 0, 0, 0, 0, 0,
        2, 0, 5, 0, 'n', 'o', 't', 'e', 's', 0, 0, 0, 9, 0, 1, 0, 9, 0, 0, 0,
        0, 0, 0, 0, 44, 0, 0, 0,
        // enhanced packet block: interface 0, time high and low, 5 bytes twice, the bytes
        // padded, epb_flags 10 (outbound)
        6, 0, 0, 0, 52, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x89, 0x67, 0x45, 0x23,
        5, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 4, 0, 2, 0, 0, 0,
        0, 0, 0, 0, 52, 0, 0, 0,
        // interface 1, inbound (01)
        6, 0, 0, 0, 48, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
        1, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 2, 0, 4, 0, 1, 0, 0, 0,
        0, 0, 0, 0, 48, 0, 0, 0,
        // interface 2, no options: close (3), client 0x01020304, the event channel, the daemon
        6, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
        7, 0, 0, 0, 7, 0, 0, 0, 3, 4, 3, 2, 1, 1, 1, 0, 40, 0, 0, 0,
    };
    EXPECT_EQ(written, expected);
}

// Every record comes back as it was written, and the section names the tool.
TEST_F(CaptureFile, RecordsReadBackExactly) {
    const std::vector<Record> records = session_records();
    const Bytes bytes = write(records);
    Capture capture;
    std::string error;
    ASSERT_TRUE(zvt_tools::capture::read(bytes.data(), bytes.size(), &capture, &error)) << error;
    EXPECT_EQ(capture.application, "zvt_trace 1.1.0");
    ASSERT_EQ(capture.records.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(same(capture.records[i], records[i])) << "record " << i;
    }
}

// Held, the blocks reach the file only at flush() or once they pass kHeldBytes, and then are
// the same bytes an unheld writer writes block by block.
TEST_F(CaptureFile, HeldBlocksAreWrittenAtFlushAndPastTheLimit) {
    const std::vector<Record> records = session_records();
    const Bytes unheld = write(records);
    const std::string held_path = dir.path("held.pcapng");
    const int fd = create(held_path);
    ASSERT_GE(fd, 0);
    Writer writer(fd);
    writer.hold(true);
    ASSERT_TRUE(writer.start("zvt_trace 1.1.0")) << writer.error();
    const size_t header = file_bytes(held_path).size();
    EXPECT_GT(header, 0u) << "the header is written at once";
    write_records(&writer, records);
    EXPECT_TRUE(writer.holding());
    EXPECT_EQ(file_bytes(held_path).size(), header);
    ASSERT_TRUE(writer.flush(10)) << writer.error();
    EXPECT_EQ(file_bytes(held_path).size(), header + 10) << "a piece of what is held";
    EXPECT_TRUE(writer.holding());
    ASSERT_TRUE(writer.flush()) << writer.error();
    EXPECT_FALSE(writer.holding());
    EXPECT_EQ(file_bytes(held_path), unheld);

    const Bytes large(Writer::kHeldBytes / 2, 0x5a);
    ASSERT_TRUE(writer.read(9, Interface::kEvent, Direction::kFromDaemon, large.data(),
                            large.size()));
    EXPECT_EQ(file_bytes(held_path).size(), unheld.size());
    ASSERT_TRUE(writer.read(9, Interface::kEvent, Direction::kFromDaemon, large.data(),
                            large.size()));
    EXPECT_GT(file_bytes(held_path).size(), unheld.size() + Writer::kHeldBytes);
    EXPECT_FALSE(writer.holding());
    close(fd);
}

// A read larger than a packet may be becomes packets of at most kMaxPacket bytes, in order.
TEST_F(CaptureFile, LargeReadIsSplitIntoPackets) {
    constexpr size_t kMax = zvt_tools::capture::kMaxPacket;
    Bytes large(2 * kMax + 3);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    const Bytes bytes =
        write({read_record(5, Interface::kEvent, Direction::kFromDaemon, large)});
    Capture capture;
    std::string error;
    ASSERT_TRUE(zvt_tools::capture::read(bytes.data(), bytes.size(), &capture, &error)) << error;
    ASSERT_EQ(capture.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const size_t end = std::min(large.size(), (i + 1) * kMax);
        const Bytes part(large.begin() + i * kMax, large.begin() + end);
        EXPECT_TRUE(same(capture.records[i],
                         read_record(5, Interface::kEvent, Direction::kFromDaemon, part)))
            << "packet " << i;
    }
}

// A file cut anywhere inside its last block is refused, naming where that block starts; cut
// between blocks, it holds the records before the cut.
TEST_F(CaptureFile, CutFileIsRefusedAtEveryByteOfItsLastBlock) {
    const std::vector<Record> records = session_records();
    const Bytes bytes = write(records);
    const size_t last = 40;  // the stop note's block
    const size_t start = bytes.size() - last;
    for (size_t kept = 1; kept < last; ++kept) {
        SCOPED_TRACE("kept " + std::to_string(kept));
        const Bytes cut(bytes.begin(), bytes.begin() + start + kept);
        const std::string size = kept < 12 ? std::to_string(kept) + " bytes of at least 12"
                                           : std::to_string(kept) + " of 40 bytes";
        EXPECT_EQ(refusal(cut), "at byte " + std::to_string(start) +
                                    ": the file ends inside a block (" + size + ")");
    }
    Capture capture;
    std::string error;
    ASSERT_TRUE(zvt_tools::capture::read(bytes.data(), start, &capture, &error)) << error;
    EXPECT_EQ(capture.records.size(), records.size() - 1);
}

struct Damage {
    const char *name;
    void (*damage)(Bytes *bytes);
    std::string message;
};

// Offsets in the file of session_records(): the section header (52 bytes), the interfaces
// (44 bytes each), then the packets: two notes (40 bytes each), then the first read (48).
constexpr size_t kEventInterface = 96, kNotesInterface = 140, kFirstNote = 184;
constexpr size_t kFirstRead = 264;

TEST_F(CaptureFile, DamagedFilesAreRefusedWithTheBlocksOffset) {
    const std::vector<Damage> cases = {
        {"empty", [](Bytes *b) { b->clear(); }, "at byte 0: not a pcapng file: it is empty"},
        {"no section header", [](Bytes *b) { (*b)[0] = 1; },
         "at byte 0: not a pcapng file: it does not start with a section header block"},
        {"big-endian magic", [](Bytes *b) { put32(b, 8, 0x4d3c2b1a); },
         "at byte 0: a section header without the little-endian byte-order magic"},
        {"lengths disagree", [](Bytes *b) { put32(b, kFirstRead + 44, 52); },
         "at byte 264: the block's lengths disagree (48 at its start, 52 at its end)"},
        {"length no multiple of 4", [](Bytes *b) { put32(b, kFirstRead + 4, 45); },
         "at byte 264: block length 45 is not a multiple of 4 of at least 12"},
        {"another link type", [](Bytes *b) { (*b)[kEventInterface + 8] = 148; },
         "at byte 96: interface 1 has link type 148, not 147"},
        {"another interface name", [](Bytes *b) { (*b)[kNotesInterface + 21] = 'i'; },
         "at byte 140: interface 2 is named \"nites\", not command, event or notes"},
        {"no direction", [](Bytes *b) { (*b)[kFirstRead + 36] = 0; },
         "at byte 264: a packet without its direction (epb_flags bits 0-1 are 0)"},
        {"both directions", [](Bytes *b) { (*b)[kFirstRead + 36] = 3; },
         "at byte 264: a packet without its direction (epb_flags bits 0-1 are 3)"},
        {"undescribed interface", [](Bytes *b) { (*b)[kFirstRead + 8] = 7; },
         "at byte 264: a packet on interface 7, which is not described"},
        {"unknown note", [](Bytes *b) { (*b)[kFirstNote + 28] = 9; },
         "at byte 184: a note of 5 bytes that reads as no note"},
        {"cut packet", [](Bytes *b) { put32(b, kFirstRead + 24, 5); },
         "at byte 264: a packet cut to 4 of 5 bytes"},
        {"packet past its block", [](Bytes *b) { put32(b, kFirstRead + 20, 40); },
         "at byte 264: a packet of 40 bytes that overruns its block"},
        {"option past its block", [](Bytes *b) { (*b)[kFirstRead + 34] = 40; },
         "at byte 264: an option that overruns its block"},
    };
    const Bytes bytes = write(session_records());
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = bytes;
        c.damage(&damaged);
        EXPECT_EQ(refusal(damaged), c.message);
    }
}

// A block of a type that carries nothing of the exchange is passed over.
TEST_F(CaptureFile, OtherBlocksAreSkipped) {
    const std::vector<Record> records = session_records();
    Bytes bytes = write(records);
    const Bytes custom = {0xad, 0x0b, 0, 0, 16, 0, 0, 0, 1, 2, 3, 4, 16, 0, 0, 0};
    bytes.insert(bytes.begin() + kFirstRead, custom.begin(), custom.end());
    Capture capture;
    std::string error;
    ASSERT_TRUE(zvt_tools::capture::read(bytes.data(), bytes.size(), &capture, &error)) << error;
    ASSERT_EQ(capture.records.size(), records.size());
    EXPECT_TRUE(same(capture.records[2], records[2]));
}

// A write the device refuses is an error with its reason, and nothing is written after it.
TEST(CaptureWriter, FailedWriteIsAnError) {
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Writer writer(fd);
    EXPECT_FALSE(writer.start("zvt_trace 1.1.0"));
    EXPECT_EQ(writer.error(), "No space left on device");
    EXPECT_EQ(writer.error_number(), ENOSPC);
    close(fd);
}

// A write that the file size limit cuts short is an error, and the writer writes nothing more:
// the file ends with the part of the block that fitted, which the reader refuses.
TEST_F(CaptureFile, ShortWriteIsAnErrorAndTheLastWrite) {
    const int fd = create(path);
    ASSERT_GE(fd, 0);
    Writer writer(fd);
    ASSERT_TRUE(writer.start("zvt_trace 1.1.0")) << writer.error();
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit limited = {kFirstNote + 20, old.rlim_max};
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Bytes read_bytes = {8, 0, 0, 0};
    const bool first = writer.read(1, Interface::kCommand, Direction::kToDaemon, read_bytes.data(),
                                   read_bytes.size());
    const std::string error = writer.error();
    const int error_number = writer.error_number();
    const bool second = writer.note(2, Note{NoteKind::kStop, 0});
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    close(fd);
    EXPECT_FALSE(first);
    EXPECT_EQ(error, "short write (20 of 48 bytes)");
    EXPECT_EQ(error_number, EIO);
    EXPECT_FALSE(second);
    EXPECT_EQ(file_bytes(path).size(), kFirstNote + 20);
    EXPECT_EQ(refusal(file_bytes(path)),
              "at byte 184: the file ends inside a block (20 of 48 bytes)");
}

// tshark reads the file as written: every packet on its interface, with its direction, time
// and length.
TEST_F(CaptureFile, TsharkReadsEveryPacket) {
    const std::vector<Record> records = session_records();
    write(records);
    const zvt_tools_test::Finished done = zvt_tools_test::run_tshark(
        path, {"-T", "fields", "-e", "frame.interface_name", "-e", "frame.p2p_dir", "-e",
               "frame.time_epoch", "-e", "frame.len"});
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.err, "");
    std::string expected;
    for (const Record &r : records) {
        const bool note = r.interface == Interface::kNotes;
        const size_t length = !note ? r.bytes.size()
                              : r.note.kind == NoteKind::kClose        ? 7
                              : r.note.kind == NoteKind::kEventChannel ? 6
                                                                       : 5;
        // frame.p2p_dir: 0 sent (outbound), 1 received (inbound), empty for no direction.
        const std::string direction = note ? "" : r.direction == Direction::kToDaemon ? "0" : "1";
        char time[32];
        snprintf(time, sizeof(time), "%llu.%09llu",
                 static_cast<unsigned long long>(r.time_ns / 1000000000u),
                 static_cast<unsigned long long>(r.time_ns % 1000000000u));
        const char *name = zvt_tools::capture::kInterfaceNames[static_cast<int>(r.interface)];
        expected += std::string(name) + "\t" + direction + "\t" + time + "\t" +
                    std::to_string(length) + "\n";
    }
    EXPECT_EQ(done.out, expected);
    // session_records() holds three reads on the command channel, two on the event channel and
    // five notes.
    std::map<std::string, int> per_interface;
    for (const std::string &line : zvt_tools::split(done.out, '\n')) {
        if (!line.empty()) ++per_interface[line.substr(0, line.find('\t'))];
    }
    const std::map<std::string, int> counts = {{"command", 3}, {"event", 2}, {"notes", 5}};
    EXPECT_EQ(per_interface, counts);
}

}  // namespace
