// zvtctl: a command-line client for the sensor HAL daemon on the library's HAL client. Each
// command with an alias in the protocol description is a subcommand, its arguments, reply and
// event from its items; a few have forms of their own, and zvtctl has subcommands of its own.
#include <android/log.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "zvtctl.h"

namespace zvtctl {

struct Image {
    Bytes pixels;                    // row by row from the top
    uint32_t width = 0, height = 0;  // 0 for raw bytes
    std::string format;              // "PNG", "PGM", "raw"
};

struct Request {
    const Command *command = nullptr;                      // the subcommand's
    std::vector<Value> payload;                            // one per payload item of its command
    std::vector<std::pair<std::string, int64_t>> changes;  // nav-set's FIELD=VALUE
    uint32_t capacity = zvt_protocol::kFingerIdCapacity;   // legacy-upgrade's room for ids
    std::string path;    // subscribe: the folder; inject: the file
    uint32_t count = 0;  // subscribe: the frames
    bool force = false, pgm = false;
    Image image;
};

// Replies and events as they come in text, or one JSON document at the end (streaming: a line
// per record as it comes, then the document); failures as one message on standard error.
class Report {
public:
    Report(bool json, const std::string &subcommand, bool stream = false)
        : json_(json), stream_(stream), subcommand_(subcommand) {}

    void reply(const Command &command, int status, const std::vector<Field> &fields = {}) {
        if (json_) {
            JsonObject record;
            record.add("type", "reply")
                .add("command", command.name)
                .add("number", command.word)
                .add("status", status)
                .add("status_name", status_name(status));
            if (!fields.empty()) record.raw("fields", fields_json(fields));
            return add(record.str());
        }
        std::string text = std::string(command.name) + ": " + status_name(status) + "\n";
        for (const Field &field : fields)
            text += "  " + field.name + ": " + field_text(field) + "\n";
        print(text);
    }

    // In text one line, or with field_lines "event NAME:" and a line per field.
    void event(const Frame &frame, const std::vector<Field> &fields, bool field_lines = false) {
        const std::string name = frame.event->constant;
        if (json_) {
            return add(JsonObject()
                           .add("type", "event")
                           .add("event", name)
                           .add("word", frame.word)
                           .raw("fields", fields_json(fields))
                           .str());
        }
        std::string text = "event " + name + (field_lines ? ":\n" : "");
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string value = field_text(fields[i]);
            text += field_lines ? "  " + fields[i].name + ": " + value + "\n"
                                : (i == 0 ? ": " : ", ") + fields[i].name + " " + value;
        }
        print(field_lines ? text : text + "\n");
    }

    void fail(const std::string &message, const int *status = nullptr) {
        tell("zvtctl: " + message + "\n");
        if (failed_) return;
        failed_ = true;
        error_ = message;
        has_status_ = status != nullptr;
        if (has_status_) status_ = *status;
    }

    void fail_usage(const std::string &message, const std::string &hint) {
        tell("zvtctl: " + message + " (" + hint + ")\n");
        if (!failed_) error_ = message;
        failed_ = true;
    }

    void note(const std::string &text) {
        if (!json_) print(text + "\n");
    }

    void notice(const std::string &text) {
        if (!json_ && !standard_error().write("zvtctl: " + text + "\n")) request_stop();
    }

    int finish(int code) {
        if (!json_) return code;
        JsonObject extra;
        extra.add("subcommand", subcommand_.empty() ? nullptr : subcommand_.c_str());
        JsonObject document = outcome_document("zvtctl", code, extra);
        document.raw("records", json_array(records_));
        if (stream_) document.add("streamed", streamed_);
        if (failed_) document.add("error", error_);
        if (has_status_) document.add("status", status_).add("status_name", status_name(status_));
        print(document.str() + "\n");
        return code;
    }

private:
    void add(const std::string &record) {
        if (!stream_) return records_.push_back(record);
        print(record + "\n");
        ++streamed_;
    }

    const bool json_, stream_;
    const std::string subcommand_;
    int streamed_ = 0;
    std::vector<std::string> records_;
    std::string error_;
    bool failed_ = false, has_status_ = false;
    int status_ = 0;
};

inline std::vector<Field> fields_of(const std::vector<Value> &values) {
    std::vector<Field> fields;
    for (const Value &value : values) add_fields(value, &fields);
    return fields;
}

// The steps every subcommand is made of, each wait bounded by --timeout and ended by a stop.
class Runner {
public:
    Runner(zvte_connection *connection, Report &report, const GlobalOptions &options)
        : connection_(connection), report_(report), options_(options) {}
    zvte_connection *connection() const { return connection_; }
    Report &report() { return report_; }
    int file_error(const std::string &message) {
        report_.fail(message);
        return kExitFile;
    }
    int unknown_event(const Frame &event, const std::string &during) {
        report_.fail("unknown event word " + std::to_string(event.word) + during +
                     "; its payload is unknown, so the event channel cannot be followed");
        return kExitFailed;
    }
    bool cancelled() const { return stop_count() > 0 || timed_out_; }

    // Sends the command and reports it with the reply's fields, those given, or none when quiet.
    int command(const Command &command, const Request &request, std::vector<Value> *reply = nullptr,
                const std::vector<Field> *shown = nullptr, bool quiet = false) {
        std::vector<Value> own;
        std::vector<Value> &values = reply != nullptr ? *reply : own;
        const int status = bounded(connection_->command_endpoint, [&] {
            const int64_t result =
                library_call(connection_, command, request.payload, &values, request.capacity);
            // The pre-upgrade value is judged by its subcommand.
            return command.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE ? 0 : static_cast<int>(result);
        });
        const std::string activity = std::string("waiting for the response to ") + command.name;
        // A wait that a stop or the timeout cut short has no reply to report.
        if (status != 0 && cancelled()) return fail(status, command.name, activity);
        const std::vector<Field> fields = status != 0 || quiet ? std::vector<Field>()
                                          : shown != nullptr   ? *shown
                                                               : fields_of(values);
        report_.reply(command, status, fields);
        return status == 0 ? kExitOk : fail(status, command.name, activity);
    }

    // Reports the events that come until one with the word, left in *event.
    int await(uint32_t word, Frame *event) {
        const std::string wanted = "waiting for " + std::string(find_event(word)->constant);
        for (;;) {
            const int status = next_event(event, true);
            if (status != 0) return fail(status, wanted, wanted);
            if (event->unknown) return unknown_event(*event, " while " + wanted);
            if (event->word == word) return kExitOk;
            report_.event(*event, fields_of(event->items));
        }
    }

    int next_event(Frame *event, bool bounded_wait) {
        if (!bounded_wait) {
            Deadline stop_only(connection_->event_endpoint, 0);
            return read_library_event(connection_, event);
        }
        return read_library_event(connection_, event, [&](const std::function<int()> &call) {
            return bounded(connection_->event_endpoint, call);
        });
    }

    // The exit code after a failed step: for the output, the signal, the timeout or the status.
    int fail(int status, const std::string &subject, const std::string &activity) {
        // An output that failed: its message comes once, at the end.
        if (standard_output().error() != 0 || standard_error().error() != 0) return kExitFile;
        if (const int signal_number = stop_signal()) {
            // The -EINTR of its own cancel is no status of the daemon's: none is named.
            report_.fail("interrupted by " + signal_name(signal_number) + " while " + activity);
            return kExitSignalBase + signal_number;
        }
        if (timed_out_) {
            report_.fail("timed out after " +
                         format_time(options_.timeout_seconds, TimeStyle::kSeconds) + " while " +
                         activity);
            return kExitTimedOut;
        }
        report_.fail(
            subject + " failed with " + status_name(status) + ": " + status_meaning(status),
            &status);
        return kExitFailed;
    }

    // The stop after a start, sent on every way out (again after a pending cancel).
    int stop_after(uint32_t stop, int code) {
        const Command &command = *find_command(stop);
        // A further stop signal still ends it.
        const unsigned ends_at = stop_count() + 1;
        auto send = [&] {
            std::vector<Value> reply;
            return static_cast<int>(library_call(connection_, command, {}, &reply));
        };
        int status = bounded(connection_->command_endpoint, send, ends_at);
        if (status == -EINTR && code != kExitOk && stop_count() < ends_at)
            status = bounded(connection_->command_endpoint, send, ends_at);
        report_.reply(command, status);
        if (status == 0 || code != kExitOk) return code;
        return fail(status, command.name,
                    std::string("waiting for the response to ") + command.name);
    }

    // A call that waits on the endpoint, bounded by --timeout and the stops reaching ends_at.
    int bounded(zvte_socket_t *endpoint, const std::function<int()> &call, unsigned ends_at = 1) {
        Deadline deadline(endpoint, options_.timeout_seconds, ends_at);
        const int status = call();
        timed_out_ = timed_out_ || deadline.passed();
        return status;
    }

private:
    zvte_connection *connection_;
    Report &report_;
    const GlobalOptions &options_;
    bool timed_out_ = false;
};

namespace {

// --- the image subcommands ---

constexpr size_t kBlobHeader = 4;
constexpr size_t kMaxImageFile = 64u << 20;
constexpr size_t kSheetFrames = 100;  // frames on one contact sheet at most

// An image of a blob in the simulator's layout (width, height, count, 8 bits, the images), or none.
Image blob_image(const Bytes &blob, size_t index = 0, size_t *count = nullptr) {
    const size_t images = blob.size() < kBlobHeader || blob[3] != 8 ? 0 : blob[2];
    const size_t size = images == 0 ? 0 : static_cast<size_t>(blob[0]) * blob[1];
    if (count != nullptr) *count = blob.size() == kBlobHeader + images * size ? images : 0;
    if (images == 0 || blob.size() != kBlobHeader + images * size) return Image();
    return {Bytes(blob.begin() + kBlobHeader + index * size,
                  blob.begin() + kBlobHeader + (index + 1) * size),
            blob[0], blob[1], "PGM"};
}

// frame-NNNN.png, .pgm, .bin, -K.png, -K.pgm, .dead.txt, and the contact sheet.
bool is_subscription_file(const std::string &name) {
    auto ends_with = [&name](const std::string &end) {
        return name.size() >= end.size() &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    if (name == "contact-sheet.png" || name == "contact-sheet.pgm") return true;
    if (name.compare(0, 6, "frame-") != 0 || name.size() < 7 ||
        !isdigit(static_cast<unsigned char>(name[6]))) {
        return false;
    }
    return ends_with(".png") || ends_with(".pgm") || ends_with(".bin") || ends_with(".dead.txt");
}

std::vector<std::string> earlier_frames(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *folder = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(folder))
            if (is_subscription_file(entry->d_name)) names.push_back(entry->d_name);
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// As 8-bit greyscale PNG, encoded in memory (libpng's writer would follow a symlink), or as PGM.
bool save_image(const Folder &folder, const std::string &name, const Image &image, bool pgm,
                std::string *error) {
    if (pgm) {
        std::string file =
            "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
        file.append(image.pixels.begin(), image.pixels.end());
        return folder.write_new(name, file.data(), file.size(), error);
    }
    png_image png;
    memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    Bytes file;
    if (png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        file.resize(size);
        png_image_write_to_memory(&png, file.data(), &size, 0, image.pixels.data(), 0, nullptr);
    }
    if (!PNG_IMAGE_FAILED(png)) return folder.write_new(name, file.data(), size, error);
    *error = "cannot write " + folder.shown(name) + ": " + png.message;
    png_image_free(&png);
    return false;
}

// One frame's images (another layout as BASE.bin) and dead pixels (BASE.dead.txt): the files.
std::vector<std::string> save_frame(const Folder &folder, const Bytes &blob, const Bytes &dead,
                                    const std::string &base, bool pgm, std::string *error) {
    std::vector<std::string> files;
    size_t count = 0;
    blob_image(blob, 0, &count);
    if (count == 0 && !folder.write_new(base + ".bin", blob.data(), blob.size(), error)) return {};
    if (count == 0) files.push_back(base + ".bin");
    for (size_t i = 0; i < count; ++i) {
        files.push_back(base + (count == 1 ? "" : "-" + std::to_string(i)) +
                        (pgm ? ".pgm" : ".png"));
        if (!save_image(folder, files.back(), blob_image(blob, i), pgm, error)) return {};
    }
    std::string text = "# dead pixels, one per line: x y (column and row from the top left)\n";
    for (size_t i = 0; i + 1 < dead.size(); i += 2)
        text += std::to_string(dead[i]) + " " + std::to_string(dead[i + 1]) + "\n";
    files.push_back(base + ".dead.txt");
    if (!folder.write_new(files.back(), text.data(), text.size(), error)) return {};
    for (std::string &file : files) file = folder.shown(file);
    return files;
}

// The frames in rows of ten, each under a white band with its number (3x5 digits drawn 2x2).
Image contact_sheet(const std::vector<Image> &frames, const std::vector<uint32_t> &numbers) {
    static const uint8_t kDigits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
    constexpr uint32_t kScale = 2, kBand = 5 * kScale + 4, kGap = 4, kColumns = 10;
    const uint32_t digits = static_cast<uint32_t>(
        std::to_string(*std::max_element(numbers.begin(), numbers.end())).size());
    uint32_t cell_width = digits * 4 * kScale + 2, cell_height = 0;
    for (const Image &frame : frames) {
        cell_width = std::max(cell_width, frame.width);
        cell_height = std::max(cell_height, frame.height);
    }
    const uint32_t count = static_cast<uint32_t>(frames.size());
    Image sheet;
    sheet.width = kGap + std::min(kColumns, count) * (cell_width + kGap);
    sheet.height = kGap + (count + kColumns - 1) / kColumns * (kBand + cell_height + kGap);
    sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height, 128);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t x = kGap + i % kColumns * (cell_width + kGap);
        const uint32_t y = kGap + i / kColumns * (kBand + cell_height + kGap);
        uint8_t *cell = &sheet.pixels[static_cast<size_t>(y) * sheet.width + x];
        for (uint32_t row = 0; row < kBand; ++row)
            std::fill_n(cell + row * sheet.width, cell_width, 255);
        const std::string number = std::to_string(numbers[i]);
        for (uint32_t d = 0; d < number.size(); ++d) {
            for (uint32_t row = 0; row < 5 * kScale; ++row) {
                for (uint32_t column = 0; column < 3 * kScale; ++column) {
                    if ((kDigits[number[d] - '0'][row / kScale] >> (2 - column / kScale) & 1) != 0)
                        cell[(2 + row) * sheet.width + 1 + d * 4 * kScale + column] = 0;
                }
            }
        }
        for (uint32_t row = 0; row < frames[i].height; ++row) {
            std::copy_n(frames[i].pixels.begin() + row * frames[i].width, frames[i].width,
                        cell + (kBand + row) * sheet.width);
        }
    }
    return sheet;
}

int parse_subscribe(const CommandLine &line, Request *request, std::string *error) {
    int64_t count;
    const Args &args = line.arguments;
    if (args.size() != 2 || !parse_integer(args[0], 1, 1000000, &count) || args[1].empty())
        return with_error(error, kExitUsage, "expects N DIR (N from 1 to 1000000)");
    request->count = static_cast<uint32_t>(count);
    request->path = args[1];
    request->force = line.has("--force");
    request->pgm = line.has("--pgm");
    while (request->path.size() > 1 && request->path.back() == '/') request->path.pop_back();
    const std::string cannot = "cannot write frames to " + request->path + ": ";
    struct stat info;
    if (stat(request->path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return with_error(error, kExitFile, cannot + "not a directory");
    // The folder, or the nearest one above it that exists, must take new files.
    std::string existing = request->path;
    while (stat(existing.c_str(), &info) != 0 && existing.find('/') != std::string::npos) {
        existing = existing.substr(0, existing.rfind('/'));
        if (existing.empty()) existing = "/";
    }
    if (stat(existing.c_str(), &info) != 0) existing = ".";
    if (access(existing.c_str(), W_OK | X_OK) != 0)
        return with_error(error, kExitFile, cannot + strerror(errno));
    // Frames of an earlier run, whatever their number: replaced only with --force.
    const std::vector<std::string> earlier = earlier_frames(request->path);
    if (!request->force && !earlier.empty()) {
        return with_error(error, kExitFile,
                          "would overwrite " + request->path + "/" + earlier.front() +
                              " (a frame of an earlier run); give --force to replace that run");
    }
    return kExitOk;
}

// mkdir -p, the folder opened once (one made here without following a symlink), and with --force
// the entries of an earlier run removed.
bool open_frame_folder(const Request &request, Folder *folder, std::string *error) {
    const std::string &dir = request.path;
    bool made = false;
    for (size_t slash = 1; slash <= dir.size(); ++slash) {
        if (slash != dir.size() && dir[slash] != '/') continue;
        made = mkdir(dir.substr(0, slash).c_str(), 0755) == 0;
        if (!made && errno != EEXIST) {
            return with_error(error, false,
                              "cannot create " + dir.substr(0, slash) + ": " + strerror(errno));
        }
    }
    if (!folder->open(dir, made)) {
        return with_error(error, false,
                          "cannot create " + dir + ": " +
                              (errno == ENOTDIR ? "not a directory" : strerror(errno)));
    }
    for (const std::string &name : request.force ? earlier_frames(dir) : Args()) {
        if (unlinkat(folder->fd(), name.c_str(), 0) != 0) {
            return with_error(error, false,
                              "cannot remove " + folder->shown(name) + ": " + strerror(errno));
        }
    }
    return true;
}

// A frame's fields: the event's, its dead pixels as pairs, the files written.
std::vector<Field> frame_fields(const Frame &event, const std::vector<std::string> &files) {
    const Bytes &dead = event.items[3].bytes;
    std::vector<Field> fields = fields_of(event.items);
    std::string pairs;
    for (size_t k = 0; k + 1 < dead.size(); k += 2) {
        pairs += (pairs.empty() ? "[" : ",[") + std::to_string(dead[k]) + "," +
                 std::to_string(dead[k + 1]) + "]";
    }
    fields.push_back({"dead_pixels", pairs, Field::Kind::kNumbers});
    for (size_t k = 0; k + 1 < files.size(); ++k) {
        fields.push_back(
            {k == 0 ? "file" : "file_" + std::to_string(k), files[k], Field::Kind::kText});
    }
    fields.push_back({"dead_pixels_file", files.back(), Field::Kind::kText});
    return fields;
}

int receive_frames(Runner &runner, const Request &request, const Folder &folder,
                   std::vector<Image> *sheet, std::vector<uint32_t> *numbers) {
    for (uint32_t i = 0; i < request.count; ++i) {
        Frame event;
        const int code = runner.await(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, &event);
        if (code != kExitOk) return code;
        const Bytes &blob = event.items[2].bytes;
        char base[32];
        snprintf(base, sizeof(base), "frame-%04u", i);
        std::string error;
        const std::vector<std::string> files =
            save_frame(folder, blob, event.items[3].bytes, base, request.pgm, &error);
        if (files.empty()) return runner.file_error(error);
        size_t images = 0;
        Image image = blob_image(blob, 0, &images);
        if (sheet->size() < kSheetFrames && images > 0) {
            sheet->push_back(std::move(image));
            numbers->push_back(i);
        }
        // With its file names a frame is too long for one line of text.
        runner.report().event(event, frame_fields(event, files), true);
    }
    return kExitOk;
}

int run_subscribe(Runner &runner, const Request &request) {
    std::string error;
    Folder folder;
    if (!open_frame_folder(request, &folder, &error)) return runner.file_error(error);
    int code = runner.command(*request.command, request);
    if (code != kExitOk) return code;
    std::vector<Image> frames;
    std::vector<uint32_t> numbers;
    code = runner.stop_after(ZVTE_CMD_STOP_IMAGESUBSCRIPTION,
                             receive_frames(runner, request, folder, &frames, &numbers));
    if (code != kExitOk || frames.empty()) return code;
    const std::string sheet = request.pgm ? "contact-sheet.pgm" : "contact-sheet.png";
    if (!save_image(folder, sheet, contact_sheet(frames, numbers), request.pgm, &error))
        return runner.file_error(error);
    runner.report().note("contact sheet: " + folder.shown(sheet));
    return kExitOk;
}

// A regular file's bytes (O_NONBLOCK: a FIFO without a writer does not hang the open).
bool read_file(const std::string &path, Bytes *content, std::string *error) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const std::string cannot = "cannot read " + path + ": ";
    struct stat info;
    if (!fd) return with_error(error, false, cannot + strerror(errno));
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return with_error(
            error, false,
            cannot + (S_ISDIR(info.st_mode) ? "it is a directory" : "not a regular file"));
    }
    if (static_cast<size_t>(info.st_size) > kMaxImageFile)
        return with_error(error, false, cannot + "larger than 64 MiB");
    uint8_t chunk[65536];
    for (ssize_t got; (got = read(fd.get(), chunk, sizeof(chunk))) != 0;) {
        if (got < 0 && errno != EINTR) return with_error(error, false, cannot + strerror(errno));
        if (got > 0) content->insert(content->end(), chunk, chunk + got);
    }
    return true;
}

bool load_png(const std::string &path, const Bytes &content, Image *image, std::string *error) {
    png_image png;
    memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    const bool begun = png_image_begin_read_from_memory(&png, content.data(), content.size());
    if (begun && png.format != PNG_FORMAT_GRAY) {
        png_image_free(&png);
        return with_error(error, false,
                          path +
                              " is a PNG image in colour, with alpha or with 16 bits; inject takes "
                              "8-bit greyscale");
    }
    *image = {Bytes(begun ? PNG_IMAGE_SIZE(png) : 0), png.width, png.height, "PNG"};
    if (begun && png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr))
        return true;
    *error = path + " is a broken PNG image: " + png.message;
    png_image_free(&png);
    return false;
}

bool pgm_number(const Bytes &content, size_t *at, uint32_t *value) {
    while (*at < content.size() && (isspace(content[*at]) || content[*at] == '#')) {
        if (content[*at] != '#') ++*at;
        if (*at < content.size() && content[*at] == '#')
            while (*at < content.size() && content[*at] != '\n') ++*at;
    }
    uint64_t result = 0;
    const size_t start = *at;
    while (*at < content.size() && isdigit(content[*at]) && result < 1000000)
        result = result * 10 + (content[(*at)++] - '0');
    *value = static_cast<uint32_t>(result);
    return *at != start && result < 1000000;
}

// Binary (P5) or ASCII (P2), up to 255 levels, scaled to 0..255.
bool load_pgm(const std::string &path, const Bytes &content, Image *image, std::string *error) {
    size_t at = 2;
    uint32_t width = 0, height = 0, maximum = 0;
    if (!pgm_number(content, &at, &width) || !pgm_number(content, &at, &height) ||
        !pgm_number(content, &at, &maximum) || width == 0 || height == 0 || maximum == 0 ||
        maximum > 255) {
        return with_error(
            error, false,
            path + " is not an 8-bit PGM image (a broken header, or more than 255 levels)");
    }
    const bool ascii = content[1] == '2';
    const size_t count = static_cast<size_t>(width) * height;
    // Binary pixels follow exactly one whitespace byte after the maximum.
    if (!ascii &&
        (at >= content.size() || !isspace(content[at]) || content.size() - at - 1 < count)) {
        return with_error(error, false, path + " holds fewer pixels than its header says");
    }
    *image = {Bytes(), width, height, "PGM"};
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = ascii ? 0 : content[at + 1 + i];
        if ((ascii && !pgm_number(content, &at, &value)) || value > maximum) {
            return with_error(error, false,
                              path + (ascii ? " holds fewer or larger pixels than its header says"
                                            : " holds a pixel above its maximum value"));
        }
        image->pixels.push_back(static_cast<uint8_t>((value * 255 + maximum / 2) / maximum));
    }
    return true;
}

int parse_inject(const CommandLine &line, Request *request, std::string *error) {
    if (line.arguments.size() != 1) return with_error(error, kExitUsage, "expects FILE");
    const std::string &path = request->path = line.arguments[0];
    Bytes content;
    if (!read_file(path, &content, error)) return kExitFile;
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const bool png = content.size() >= 8 && memcmp(content.data(), kPngSignature, 8) == 0;
    const bool pgm =
        content.size() >= 2 && content[0] == 'P' && (content[1] == '5' || content[1] == '2');
    request->image = {content, 0, 0, "raw"};
    if (line.has("--raw")) return kExitOk;
    if (!png && !pgm) {
        return with_error(
            error, kExitFile,
            path + " is neither a PNG nor a PGM image; give --raw to send its bytes as they are");
    }
    const bool loaded = png ? load_png(path, content, &request->image, error)
                            : load_pgm(path, content, &request->image, error);
    return loaded ? kExitOk : kExitFile;
}

int check_dimensions(Runner &runner, const Request &request) {
    const Image &image = request.image;
    if (image.width == 0) return kExitOk;
    const Command &get = *find_command(ZVTE_CMD_GET_SENSOR_DIMENSIONS);
    std::vector<Value> reply;
    const int status = runner.bounded(runner.connection()->command_endpoint, [&] {
        return static_cast<int>(library_call(runner.connection(), get, {}, &reply));
    });
    if (status != 0 && runner.cancelled()) {
        return runner.fail(status, get.name,
                           std::string("waiting for the response to ") + get.name);
    }
    if (status != 0) {
        runner.report().note("note: the daemon gave no dimensions (" + status_name(status) +
                             "); the image size is not checked");
        return kExitOk;
    }
    Frame event;
    const int code = runner.await(get.event, &event);
    if (code != kExitOk) return code;
    uint64_t width = 0, height = 0;
    for (const Value &value : event.items) {
        if (strcmp(value.item->field, "width") == 0) width = value.number;
        if (strcmp(value.item->field, "height") == 0) height = value.number;
    }
    if (width == image.width && height == image.height) return kExitOk;
    runner.report().fail(request.path + " is " + std::to_string(image.width) + "x" +
                         std::to_string(image.height) + ", the sensor is " + std::to_string(width) +
                         "x" + std::to_string(height));
    return kExitFile;
}

int answer_injection(Runner &runner, const Request &request) {
    Frame event;
    const int code = runner.await(request.command->event, &event);
    if (code != kExitOk) return code;
    const Bytes &pixels = request.image.pixels;
    const int status = runner.bounded(runner.connection()->event_endpoint, [&] {
        return zvte_send_inject_image(runner.connection(), pixels.data(),
                                      static_cast<uint32_t>(pixels.size()));
    });
    if (status != 0) {
        return runner.fail(status, "answering the injection request",
                           "answering the injection request");
    }
    runner.report().event(event,
                          {{"answer_bytes", std::to_string(pixels.size()), Field::Kind::kNumber},
                           {"format", request.image.format, Field::Kind::kText},
                           {"file", request.path, Field::Kind::kText}});
    return kExitOk;
}

int run_inject(Runner &runner, const Request &request) {
    int code = check_dimensions(runner, request);
    if (code == kExitOk) code = runner.command(*request.command, request);
    if (code != kExitOk) return code;
    return runner.stop_after(ZVTE_CMD_STOP_IMAGEINJECTION, answer_injection(runner, request));
}

void subscribe_form(Subcommand *subcommand) {
    subcommand->usage = "N DIR";
    subcommand->details =
        "Creates DIR (with its parents) and writes frame-NNNN.png (.pgm with --pgm; frame-NNNN.bin "
        "for a blob in another layout) and frame-NNNN.dead.txt, the dead pixels as 'x y' lines; "
        "once all have come, contact-sheet.png, the first 100 frames under their numbers. Each "
        "file "
        "is created new, never through a symlink; one that stands under its name already stops the "
        "run (exit 6). A DIR that holds frames of an earlier run is refused unless --force, which "
        "removes all of them first. Sends stop-imagesubscription on every way out after a "
        "successful start, Ctrl-C, timeouts and a standard output that cannot be written included. "
        "With --json: one line per record as it comes, then the document.";
    subcommand->options = {{"--force", nullptr, "replace the frames of an earlier run in DIR"},
                           {"--pgm", nullptr, "write PGM files instead of PNG"}};
    subcommand->parse = parse_subscribe;
    subcommand->run = run_subscribe;
    subcommand->streams = true;
}

void inject_form(Subcommand *subcommand) {
    subcommand->usage = "FILE";
    subcommand->details =
        "FILE is an 8-bit greyscale PNG or a PGM (binary P5 or ASCII P2); its size is checked "
        "against the sensor's dimensions when the daemon gives them. Any other file is refused "
        "unless --raw, which sends the file's bytes as they are.";
    subcommand->options = {{"--raw", nullptr, "send the file's bytes as they are"}};
    subcommand->parse = parse_inject;
    subcommand->run = run_inject;
}

// --- the subcommands of the description's commands, and zvtctl's own ---

std::string item_usage(const Command &command) {
    std::string usage;
    for (const Item &item : command.payload) {
        std::string name = item.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c == ' ' ? '_' : static_cast<char>(toupper(c)); });
        usage += (usage.empty() ? "" : " ") + name;
    }
    return usage;
}

// An integer argument of an item: within its width, signed when it shows so.
bool parse_number(const Item &item, const std::string &text, int64_t *number) {
    const uint32_t bits = 8 * zvt_protocol::fixed_width(item);
    const int64_t top = static_cast<int64_t>((bits >= 64 ? ~0ULL : (1ULL << bits) - 1) >> 1);
    return item.show == Show::kSigned
               ? parse_integer(text, -top - 1, top, number)
               : parse_integer(text, 0, bits >= 64 ? top : 2 * top + 1, number);
}

// One argument per payload item: a block as text or hex:..., a text as it is, an integer.
int parse_items(const Command &command, const Args &args, const std::string &expects,
                std::vector<Value> *payload, std::string *error) {
    if (args.size() != command.payload.count) {
        return with_error(error, kExitUsage,
                          command.payload.count == 0 ? "takes no arguments" : expects);
    }
    for (uint32_t i = 0; i < command.payload.count; ++i) {
        const Item &item = command.payload[i];
        Bytes bytes(args[i].begin(), args[i].end());
        int64_t number = 0;
        if (item.kind == Kind::kBlock && !parse_bytes(args[i], &bytes)) {
            return with_error(error, kExitUsage,
                              expects + " ('" + args[i] +
                                  "' is no hex: an even number of hexadecimal digits after hex:)");
        }
        const bool numeric = item.kind != Kind::kBlock && item.kind != Kind::kText;
        if (numeric && (item.kind == Kind::kRecord || !parse_number(item, args[i], &number)))
            return with_error(error, kExitUsage, expects);
        payload->push_back(numeric ? number_value(item, static_cast<uint64_t>(number))
                                   : bytes_value(item, bytes));
    }
    return kExitOk;
}

int parse_derived(const CommandLine &line, Request *request, std::string *error) {
    return parse_items(*request->command, line.arguments, "expects " + line.subcommand->usage,
                       &request->payload, error);
}

// The command, then the event that reports it (information events may come before it).
int run_derived(Runner &runner, const Request &request) {
    int code = runner.command(*request.command, request);
    if (code != kExitOk || request.command->event == 0) return code;
    Frame event;
    code = runner.await(request.command->event, &event);
    if (code == kExitOk) runner.report().event(event, fields_of(event.items));
    return code;
}

bool parse_flag(const std::string &text, bool *flag) {
    *flag = text == "1" || text == "on" || text == "true";
    return *flag || text == "0" || text == "off" || text == "false";
}

// --- the commands' own forms ------------------------------------------------------------------

int parse_verify(const CommandLine &line, Request *request, std::string *error) {
    Args args = line.arguments;
    if (args.size() == 1) args.push_back("zvtctl");  // the default label
    return parse_items(*request->command, args, "expects USER_ID [LABEL]", &request->payload,
                       error);
}

int parse_capture(const CommandLine &line, Request *request, std::string *error) {
    const Args &args = line.arguments;
    bool first = false, second = false;
    if (!args.empty() &&
        (args.size() != 2 || !parse_flag(args[0], &first) || !parse_flag(args[1], &second))) {
        return with_error(error, kExitUsage, "expects no arguments or FIRST SECOND (each 0 or 1)");
    }
    // The flag word: bit 0 the first flag, bit 1 the second.
    request->payload = {
        number_value(request->command->payload[0], (first ? 1 : 0) | (second ? 2 : 0))};
    return kExitOk;
}

int parse_enabled(const CommandLine &line, Request *request, std::string *error) {
    bool enabled = false;
    if (line.arguments.size() != 1 || !parse_flag(line.arguments[0], &enabled))
        return with_error(error, kExitUsage, "expects on or off");
    request->payload = {number_value(request->command->payload[0], enabled ? 1 : 0)};
    return kExitOk;
}

int parse_capacity(const CommandLine &line, Request *request, std::string *error) {
    Args args = line.arguments;
    const std::string expects =
        "expects " + line.subcommand->usage + " (CAPACITY from 0 to 4096, default 5)";
    int64_t capacity = request->capacity;
    if (args.size() == 4 && !parse_integer(args[3], 0, 4096, &capacity)) args.push_back("");
    if (args.size() == 4) args.pop_back();
    request->capacity = static_cast<uint32_t>(capacity);
    return parse_items(*request->command, args, expects, &request->payload, error);
}

// FIELD=VALUE for fields of the record the command carries, each field once.
int parse_changes(const CommandLine &line, Request *request, std::string *error) {
    const Record &record = *request->command->payload[0].record;
    const std::string kind =
        std::string(record.name).substr(0, std::string(record.name).find(" record"));
    *error = line.arguments.empty() ? "expects FIELD=VALUE..." : "";
    for (const std::string &arg : line.arguments) {
        const size_t equals = arg.find('=');
        const std::string field = arg.substr(0, equals);
        int64_t value = 0;
        Bytes probe;
        if (equals == std::string::npos || equals == 0 ||
            !parse_integer(arg.substr(equals + 1), INT32_MIN, INT32_MAX, &value)) {
            *error = "expects FIELD=VALUE with a 32-bit integer, not '" + arg + "'";
        } else if (!set_record_field(record, &probe, field, value)) {
            *error = "has no " + kind + " field '" + field + "'";
        } else if (std::any_of(request->changes.begin(), request->changes.end(),
                               [&](const std::pair<std::string, int64_t> &c) {
                                   return c.first == field;
                               })) {
            *error = "sets " + field + " twice";
        }
        if (!error->empty()) break;
        request->changes.emplace_back(field, value);
    }
    return error->empty() ? kExitOk : kExitUsage;
}

// Reads the record, changes the named fields and sends it; the record sent is printed.
int run_changes(Runner &runner, const Request &request) {
    const Item &item = request.command->payload[0];
    const Command *reader = nullptr;
    for (const Command *command : commands())
        if (command->reply.count == 1 && command->reply[0].record == item.record) reader = command;
    std::vector<Value> current;
    int code = runner.command(*reader, Request(), &current, nullptr, true);
    if (code != kExitOk) return code;
    Bytes record = current[0].bytes;
    for (const auto &change : request.changes)
        set_record_field(*item.record, &record, change.first, change.second);
    Request changed = request;
    changed.payload = {bytes_value(item, record)};
    const std::vector<Field> shown = record_fields(*item.record, record.data());
    return runner.command(*request.command, changed, nullptr, &shown);
}

// The library returns the value, or 0 for a failure, or a status (1, 16, a negative errno).
int run_pre_upgrade(Runner &runner, const Request &request) {
    const Command &command = *request.command;
    const std::string name = command.name;
    const std::string activity = "waiting for the response to " + name;
    std::vector<Value> reply;
    int64_t value = 0;
    runner.bounded(runner.connection()->command_endpoint, [&] {
        value = library_call(runner.connection(), command, {}, &reply);
        return 0;
    });
    if (runner.cancelled()) return runner.fail(-EINTR, name, activity);
    const bool status = value == 1 || value == 16 || (value < 0 && value >= INT32_MIN);
    if (value == 0 || value < INT32_MIN) {
        runner.report().reply(command, -EIO);
        runner.report().fail(value == 0
                                 ? name + " gave 0: a response other than OK, or a broken exchange"
                                 : name + " gave the negative value " + std::to_string(value) +
                                       ", which is no value");
        return kExitFailed;
    }
    if (status) {
        runner.report().reply(command, static_cast<int>(value));
        return runner.fail(static_cast<int>(value),
                           name + " (value " + std::to_string(value) + " is a status)", activity);
    }
    runner.report().reply(
        command, 0,
        {{"value", std::to_string(value), Field::Kind::kNumber},
         {"value_hex", hex_word(static_cast<uint64_t>(value), 16), Field::Kind::kHex}});
    return kExitOk;
}

struct Form {
    uint32_t word;
    const char *usage;    // nullptr: from the payload items
    const char *more;     // after the usage
    const char *details;  // paragraphs separated by '\n'
    int (*parse)(const CommandLine &, Request *, std::string *);
    int (*run)(Runner &, const Request &);
};

const Form kForms[] = {
    {ZVTE_CMD_VERIFY_USER, "USER_ID [LABEL]", "", "LABEL defaults to zvtctl.", parse_verify,
     run_derived},
    {ZVTE_CMD_CAPTURE, "[FIRST SECOND]", "",
     "FIRST and SECOND are 0 or 1 (also on/off, true/false).", parse_capture, run_derived},
    {ZVTE_CMD_SET_NAVIGATION_ENABLED, "on|off", "", "", parse_enabled, run_derived},
    {ZVTE_CMD_CONFIG_NAVIGATION, "FIELD=VALUE...", "",
     "Reads the daemon's configuration, changes the named fields and sends it back. FIELD is a "
     "field name as nav-get prints it, each once; VALUE a 32-bit integer.",
     parse_changes, run_changes},
    {ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, nullptr, "",
     "The library folds statuses into the value: 0 (a failure response or a broken exchange), 1, "
     "16 and negative values are failures (exit 1, the status named).",
     parse_derived, run_pre_upgrade},
    {ZVTE_CMD_LEGACY_DB_UPGRADE, nullptr, " [CAPACITY]",
     "CAPACITY (0 to 4096, default 5 as in the service) is the room for finger ids.",
     parse_capacity, run_derived},
};

Subcommand command_subcommand(const Command &command) {
    Subcommand subcommand = {command.alias,   &command,   item_usage(command),
                             command.summary, "",         {},
                             parse_derived,   run_derived};
    for (const Form &form : kForms) {
        if (form.word != command.word) continue;
        if (form.usage != nullptr) subcommand.usage = form.usage;
        subcommand.usage += form.more;
        subcommand.details = form.details;
        subcommand.parse = form.parse;
        subcommand.run = form.run;
    }
    if (command.word == ZVTE_CMD_START_IMAGESUBSCRIPTION) subscribe_form(&subcommand);
    if (command.word == ZVTE_CMD_START_IMAGEINJECTION) inject_form(&subcommand);
    return subcommand;
}

// --- zvtctl's own ------------------------------------------------------------------------------

int parse_none(const CommandLine &line, Request *, std::string *error) {
    *error = line.arguments.empty() ? "" : "takes no arguments";
    return error->empty() ? kExitOk : kExitUsage;
}

// Prints every event as it comes until Ctrl-C or SIGTERM, its ordinary end (exit 0).
int run_monitor(Runner &runner, const Request &request) {
    // On standard error: standard output holds the events only.
    runner.report().notice("monitoring the event channel; Ctrl-C ends");
    for (uint64_t events = 0;; ++events) {
        Frame event;
        const int status = runner.next_event(&event, request.count != 0);
        if (status != 0 && stop_signal() != 0 && standard_output().error() == 0) {
            runner.report().notice("monitor: stopped after " + std::to_string(events) + " events");
            return kExitOk;
        }
        if (status != 0) return runner.fail(status, "the event channel", "waiting for an event");
        if (event.unknown) return runner.unknown_event(event, "");
        runner.report().event(event, fields_of(event.items));
    }
}

int parse_monitor(const CommandLine &line, Request *request, std::string *error) {
    request->count = line.global.timeout_given ? 1 : 0;  // bounded only when --timeout is given
    return parse_none(line, request, error);
}

int run_probe(Runner &runner, const Request &) {
    runner.report().note("a daemon is listening; nothing was sent");
    return kExitOk;
}

Subcommand own(const char *name, const char *usage, const char *summary, const char *details,
               int (*run)(Runner &, const Request &), Subcommand::Reach reach, bool streams,
               int (*parse)(const CommandLine &, Request *, std::string *) = parse_none) {
    return {name, nullptr, usage, summary, details, {}, parse, run, reach, streams};
}

std::vector<Subcommand> all_subcommands() {
    using Reach = Subcommand::Reach;
    std::vector<Subcommand> all;
    for (const Command *command : commands())
        if (command->alias != nullptr) all.push_back(command_subcommand(*command));
    all.push_back(
        own("monitor", "", "print every event as it comes, until Ctrl-C",
            "Sends no command. Ctrl-C or SIGTERM is its ordinary end (exit 0). The time limit "
            "applies only when --timeout is given: then no event for that long ends it (exit 4). "
            "With --json: one line per event, then the document.",
            run_monitor, Reach::kLibrary, true, parse_monitor));
    all.push_back(own("probe", "", "tell whether a daemon listens; sends nothing",
                      "A bare connect on the socket, closed at once: exit 0 when a daemon listens, "
                      "3 when none does, 5 when its listen queue stays full until --timeout.",
                      run_probe, Reach::kBareConnect, false));
    all.push_back(conform_subcommand());
    all.push_back(own("help", "[SUBCOMMAND]", "show the help, or a subcommand's", "", nullptr,
                      Reach::kNone, false));
    return all;
}

const std::vector<Subcommand> &subcommands() {
    static const std::vector<Subcommand> kAll = all_subcommands();
    return kAll;
}

const Subcommand *find_subcommand(const std::string &name) {
    // By its name, or by any spelling of the command it sends.
    const Command *command = find_command(name);
    for (const Subcommand &subcommand : subcommands()) {
        if (name == subcommand.name || (command != nullptr && subcommand.command == command))
            return &subcommand;
    }
    return nullptr;
}

// --- the command line, the help and the connection ---

const std::vector<OptionSpec> &global_options() {
    static const std::vector<OptionSpec> kGlobal = with_help_options(
        {
            {"--socket", "PATH",
             "the daemon's socket (default $ZVT_SOCKET, else\n/data/zvt/socket)"},
            {"--json", nullptr, "print JSON: one document, or one line per record"},
            {"--timeout", "SECONDS", "limit for each wait (default 10; 0: no limit)"},
            {"--verbose", nullptr, "let the library's own log records through"},
        },
        "show this help (after a subcommand: its help)");
    return kGlobal;
}

const OptionSpec *find_option(const std::vector<OptionSpec> &specs, const std::string &name) {
    for (const OptionSpec &spec : specs)
        if (name == spec.name) return &spec;
    return nullptr;
}

const std::vector<OptionSpec> &all_options() {
    static const std::vector<OptionSpec> kAll = [] {
        std::vector<OptionSpec> all = global_options();
        for (const Subcommand &subcommand : subcommands()) {
            for (const OptionSpec &spec : subcommand.options)
                if (find_option(all, spec.name) == nullptr) all.push_back(spec);
        }
        return all;
    }();
    return kAll;
}

std::string set_global(GlobalOptions *global, const Token &token) {
    if (token.name == "--json") global->json = true;
    if (token.name == "--verbose") global->verbose = true;
    if (token.name == "--socket" && token.value.empty()) return "--socket needs a path";
    if (token.name == "--socket") global->socket_path = token.value;
    if (token.name != "--timeout") return "";
    global->timeout_given = true;
    return parse_decimal(token.value, 0, 86400, &global->timeout_seconds)
               ? ""
               : "--timeout expects seconds from 0 to 86400";
}

// "help CMD" is "CMD --help"; its documents name the help. False for a mistake in it.
bool take_help_subcommand(CommandLine *line) {
    line->subcommand = nullptr;
    if (line->arguments.size() > 1) line->error = "help expects [SUBCOMMAND]";
    if (line->arguments.size() == 1) {
        line->subcommand = find_subcommand(line->arguments[0]);
        if (line->subcommand == nullptr)
            line->error = "no help for unknown subcommand '" + line->arguments[0] + "'";
    }
    line->arguments.clear();
    return line->subcommand != nullptr || line->error.empty();
}

void take_own_options(CommandLine *line, const std::vector<Token> &own) {
    for (const Token &option : own) {
        if (line->subcommand != nullptr &&
            find_option(line->subcommand->options, option.name) != nullptr) {
            line->options[option.name] = option.value;
        } else if (line->error.empty()) {
            line->error = "unknown option '" + option.name + "'" +
                          (line->subcommand != nullptr ? " for " + line->subcommand->name : "");
        }
    }
}

CommandLine parse_command_line(int argc, char **argv) {
    CommandLine line;
    bool help = false, version = false;
    std::vector<Token> own;  // checked against the subcommand's table once it is known
    auto usage = [&line](const std::string &message) {
        if (line.error.empty()) line.error = message;
    };
    for (const Token &token : zvt_tools::parse_command_line(argc, argv, all_options())) {
        if (!token.error.empty()) {
            const bool unknown = token.error.rfind("unknown option", 0) == 0;
            usage(token.error +
                  (unknown && line.subcommand != nullptr ? " for " + line.subcommand->name : ""));
        } else if (!token.is_option() && line.named.empty()) {
            line.named = token.value;
            line.subcommand = find_subcommand(token.value);
            if (line.subcommand == nullptr) usage("unknown subcommand '" + token.value + "'");
            if (line.subcommand != nullptr) line.named = line.subcommand->name;
        } else if (!token.is_option()) {
            line.arguments.push_back(token.value);
        } else if (token.name == "-h" || token.name == "--help") {
            help = true;
        } else if (token.name == "--version") {
            version = true;
        } else if (find_option(global_options(), token.name) != nullptr) {
            usage(set_global(&line.global, token));
        } else {
            own.push_back(token);
        }
    }
    if (line.subcommand == nullptr) line.named.clear();
    // From --socket or $ZVT_SOCKET alike: a path that does not fit a socket address.
    usage(socket_path_problem(line.global.socket_path));
    if (line.subcommand != nullptr && line.subcommand->name == "help" &&
        !take_help_subcommand(&line)) {
        line.outcome = Asked::kUsageError;
        return line;
    }
    help = help || line.named == "help";
    take_own_options(&line, own);
    if (line.error.empty() && line.subcommand == nullptr) line.error = "no subcommand given";
    // Help and version win over any other mistake.
    line.outcome = version              ? Asked::kVersion
                   : help               ? Asked::kHelp
                   : line.error.empty() ? Asked::kRun
                                        : Asked::kUsageError;
    return line;
}

std::string item_names(const Items &items) {
    std::string out;
    for (const Item &item : items) out += (out.empty() ? "" : ", ") + std::string(item.name);
    return out.empty() ? "nothing" : out;
}

std::string general_help() {
    std::string tail = "subcommands:\n";
    for (const Subcommand &entry : subcommands()) {
        // The summary in a column of its own; a longer name on a line of its own.
        tail += entry.name.size() > 22
                    ? "  " + entry.name + "\n" + std::string(25, ' ')
                    : "  " + entry.name + std::string(23 - entry.name.size(), ' ');
        tail += entry.summary + "\n";
    }
    tail +=
        "\nRun 'zvtctl help SUBCOMMAND' for its arguments, options and protocol.\n"
        "USER_ID and DATA are text, or hex:0a0b... for any bytes; an argument that starts\n"
        "with '-' goes after '--'.\n\n";
    return help_screen(
        "usage: zvtctl [OPTION...] SUBCOMMAND [ARG...]\n"
        "Sends one command to the sensor HAL daemon and prints the reply and the\n"
        "events that belong to it. Options may come anywhere before '--', as\n"
        "--opt VALUE or --opt=VALUE.\n",
        global_options(), tail,
        {kExitOk, kExitFailed, kExitUsage, kExitNoConnection, kExitTimedOut, kExitBusy, kExitFile,
         kExitSignalBase + SIGINT},
        false);
}

std::string protocol_help(const Subcommand &subcommand, const Command &command) {
    std::string out =
        "\nprotocol:\n" +
        wrapped("sends " + std::string(command.name) + " (" + command.constant + ", " +
                    std::to_string(command.word) + "): " + item_names(command.payload),
                2);
    if (command.reply.count > 0) out += wrapped("reply: " + item_names(command.reply), 2);
    if (const zvt_protocol::Event *event = event_of(command)) {
        out += wrapped(
            "event " + std::string(event->constant) + ": " + item_names(sent_items(*event)), 2);
    }
    std::string spellings =
        std::string(command.name) + ", " + command.constant + ", " + std::to_string(command.word);
    if (subcommand.name != command.name) spellings += ", " + subcommand.name;
    return out + wrapped("also spelled: " + spellings, 2);
}

std::string help_text(const Subcommand *subcommand) {
    if (subcommand == nullptr) return general_help();
    std::string head = "usage: zvtctl [OPTION...] " + subcommand->name;
    if (!subcommand->options.empty()) head += " [" + subcommand->name + " OPTION...]";
    if (!subcommand->usage.empty()) head += " " + subcommand->usage;
    std::string out = wrapped(head, 0) + wrapped(subcommand->summary, 0);
    if (!subcommand->details.empty()) out += "\n";
    for (const std::string &paragraph : split(subcommand->details, '\n'))
        out += wrapped(paragraph, 0);
    if (subcommand->command != nullptr) out += protocol_help(*subcommand, *subcommand->command);
    if (!subcommand->options.empty())
        out += "\n" + subcommand->name + " options:\n" + options_text(subcommand->options);
    return out + "\nGlobal options and exit codes: zvtctl --help\n";
}

// One attempt: 0, or the errno of the failure, with *busy when the daemon's queue is full.
int try_connect(const std::string &path, bool bare, zvte_connection **connection, bool *busy) {
    errno = 0;
    *connection = bare ? nullptr : zvte_connect(path.c_str());
    // A daemon that closes, or sends its byte without a descriptor, leaves errno 0.
    const int error = bare                     ? -probe_socket(path)
                      : *connection != nullptr ? 0
                      : errno != 0             ? errno
                                               : EPROTO;
    *busy = error == EAGAIN || (error == EPROTO && probe_socket(path) == -EAGAIN);
    return error;
}

// Connects, again every 20 ms while the daemon's listen queue is full (or it closes first while
// its queue stays full: a tracer before a busy one), until --timeout or a stop.
int connect_daemon(const GlobalOptions &options, bool bare, Report &report,
                   zvte_connection **connection) {
    const std::string &path = options.socket_path;
    const std::string seconds = format_time(options.timeout_seconds, TimeStyle::kSeconds);
    Deadline deadline(nullptr, options.timeout_seconds);
    int error = 0;
    bool busy = false;
    for (;;) {
        if (!busy || !deadline.passed()) error = try_connect(path, bare, connection, &busy);
        if (error == 0) return kExitOk;
        if (stop_count() > 0) {
            if (stop_signal() == 0) return kExitFile;
            report.fail("interrupted by " + signal_name(stop_signal()) +
                        " while connecting to the daemon at " + path);
            return kExitSignalBase + stop_signal();
        }
        if (deadline.passed() && busy) {
            report.fail("daemon busy: " + path + " took no connection within " + seconds +
                        " (its listen queue is full)");
            return kExitBusy;
        }
        if (deadline.passed()) {
            report.fail("timed out after " + seconds + " while connecting to the daemon at " +
                        path + " (is it serving another client?)");
            return kExitTimedOut;
        }
        if (!busy) break;
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    report.fail("cannot connect to the daemon at " + path + ": " + connect_failure(error, path));
    return kExitNoConnection;
}

int run_subcommand(const CommandLine &line) {
    const Subcommand &subcommand = *line.subcommand;
    if (subcommand.reach == Subcommand::Reach::kOwn) return subcommand.own(line);
    Request request;
    request.command = subcommand.command;
    std::string error;
    const int parsed = subcommand.parse(line, &request, &error);
    Report report(line.global.json, line.named, subcommand.streams);
    if (parsed == kExitUsage) {
        report.fail_usage(subcommand.name + " " + error,
                          "see 'zvtctl help " + subcommand.name + "'");
        return report.finish(parsed);
    }
    if (parsed != kExitOk) {
        report.fail(error);
        return report.finish(parsed);
    }
    // The library reports its failures to the platform log; zvtctl says them in plain words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    zvte_connection *connection = nullptr;
    const bool bare = subcommand.reach == Subcommand::Reach::kBareConnect;
    int code = connect_daemon(line.global, bare, report, &connection);
    if (code == kExitOk) {
        Runner runner(connection, report, line.global);
        code = subcommand.run(runner, request);
    }
    zvte_close(connection);
    return report.finish(code);
}

}  // namespace

// Why zvte_connect() failed, as far as errno tells.
std::string connect_failure(int error, const std::string &path) {
    struct stat info;
    switch (error) {
        case EACCES:
            return std::string(strerror(error)) +
                   " (something is there, but this user may not connect to it)";
        case EPERM: return "the daemon runs as a user the library does not trust";
        case EPROTOTYPE:
            return "the daemon passed something other than a stream socket as the event channel";
        case ECONNREFUSED:
            if (lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) return "not a socket";
            return strerror(error);
        case ENOENT:
        case ENOTDIR:
        case ENOMEM: return strerror(error);
        default: return "the daemon did not pass the event channel";
    }
}

}  // namespace zvtctl

int main(int argc, char **argv) {
    zvtctl::CommandLine line;
    zvt_tools::ToolFrame frame = {
        "zvtctl",
        [&](std::string *error) {
            line = zvtctl::parse_command_line(argc, argv);
            *error = line.error;
            return line.outcome;
        },
        [&] { return zvtctl::help_text(line.subcommand); },
        [&] { return zvtctl::run_subcommand(line); },
        [&](const std::string &, bool json) {
            zvtctl::Report report(json, line.named);
            report.fail_usage(line.error, line.subcommand != nullptr
                                              ? "see 'zvtctl help " + line.subcommand->name + "'"
                                              : "see 'zvtctl --help'");
            return report.finish(zvt_tools::kExitUsage);
        },
        [&] {
            zvt_tools::JsonObject extra;
            return extra.add("subcommand", line.named.empty() ? nullptr : line.named.c_str());
        }};
    return zvt_tools::run_tool(argc, argv, frame);
}
