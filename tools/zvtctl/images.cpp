// zvtctl's image subcommands: subscribe writes frames, their dead pixels and a contact sheet;
// inject answers an injection request with an image read from a PNG or PGM file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <string.h>
#include <sys/stat.h>

#include "runner.h"

namespace zvtctl {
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
    if (!read_file(path, kMaxImageFile, &content, error)) return kExitFile;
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

}  // namespace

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

}  // namespace zvtctl
