// The image subcommands: subscribe writes the subscription's frames into a folder, inject
// answers an injection request with an image file.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "contact_sheet.h"
#include "image_files.h"
#include "protocol.h"
#include "subcommands.h"

namespace zvtctl {

using zvt_tools::Bytes;
using zvt_tools::Field;

namespace {

using Args = std::vector<std::string>;

// What a subscription writes into its folder: frame-NNNN.png, .pgm, .bin, -K.png, -K.pgm,
// .dead.txt, and contact-sheet.png or .pgm.
bool is_subscription_file(const std::string &name) {
    // The length test has to come first: for a name shorter than the suffix, name.size() - length
    // would wrap around and compare() would throw.
    auto ends_with = [&name](const char *suffix) {
        const size_t length = strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    if (name == "contact-sheet.png" || name == "contact-sheet.pgm") return true;
    // A digit must follow the prefix, and after it just the suffix counts. That covers the -K
    // names and numbers of more than four digits, such as frame-12345.png, while frame-.png and
    // frame-old.png are left alone.
    if (name.compare(0, 6, "frame-") != 0 || name.size() < 7 || !isdigit(name[6])) return false;
    return ends_with(".png") || ends_with(".pgm") || ends_with(".bin") || ends_with(".dead.txt");
}

// The subscription files already in dir, sorted.
std::vector<std::string> earlier_frames(const std::string &dir) {
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    // A folder that is missing or cannot be listed counts as holding no frames, which lets
    // parse_subscribe accept a DIR that is still to be created.
    if (folder == nullptr) return names;
    while (const dirent *entry = readdir(folder)) {
        if (is_subscription_file(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(folder);
    // readdir() gives no particular order; sorting makes the file named in the refusal the same on
    // each run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string frame_base(uint32_t index) {
    char base[32];
    snprintf(base, sizeof(base), "frame-%04u", index);
    return base;
}

// Runs before the connection is made and only looks at the file system: run_subscribe creates the
// folder and removes old frames later. Malformed arguments end with kExitUsage, a folder that
// cannot be used with kExitFile.
int parse_subscribe(const CommandLine &line, Request *request, std::string *error) {
    int64_t count;
    const Args &args = line.arguments;
    if (args.size() != 2 || !zvt_tools::parse_integer(args[0], 1, 1000000, &count) ||
        args[1].empty()) {
        *error = "expects N DIR (N from 1 to 1000000)";
        return kExitUsage;
    }
    request->count = static_cast<uint32_t>(count);
    request->text = args[1];
    request->force = line.has("--force");
    request->pgm = line.has("--pgm");
    while (request->text.size() > 1 && request->text.back() == '/') request->text.pop_back();
    struct stat info;
    // A failing stat() is no error here, since DIR may not exist yet.
    if (stat(request->text.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        *error = "cannot write frames to " + request->text + ": not a directory";
        return kExitFile;
    }
    // The folder, or the nearest one above it that exists, must take new files: refused before
    // anything reaches the daemon.
    std::string existing = request->text;
    // Cuts one component at a time: for out/run/a with only out present, it tries out/run and then
    // stops at out. A relative path stops at the latest when no slash is left.
    while (stat(existing.c_str(), &info) != 0 && existing.find('/') != std::string::npos) {
        existing = existing.substr(0, existing.rfind('/'));
        // For a path such as /new the cut leaves nothing, which stands for the root.
        if (existing.empty()) existing = "/";
    }
    // No part of a relative path exists, so its first component will be created in the working
    // directory.
    if (stat(existing.c_str(), &info) != 0) existing = ".";
    // Creating an entry in a folder takes both write and search permission.
    if (access(existing.c_str(), W_OK | X_OK) != 0) {
        *error = "cannot write frames to " + request->text + ": " + strerror(errno);
        return kExitFile;
    }
    // Frames of an earlier run, whatever their number: replaced only with --force.
    const std::vector<std::string> earlier = earlier_frames(request->text);
    if (!request->force && !earlier.empty()) {
        *error = "would overwrite " + request->text + "/" + earlier.front() +
                 " (a frame of an earlier run); give --force to replace that run";
        return kExitFile;
    }
    return kExitOk;
}

// mkdir -p, then the folder opened once: every file goes in through its descriptor. A folder
// made here is opened without following a symlink; one the user named may be a symlink.
bool open_frame_folder(const std::string &dir, zvt_tools::Folder *folder, std::string *error) {
    bool made = false;
    for (size_t slash = 1; slash <= dir.size(); ++slash) {
        if (slash != dir.size() && dir[slash] != '/') continue;
        const std::string part = dir.substr(0, slash);
        made = mkdir(part.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) {
            *error = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    if (!folder->open(dir, made)) {
        *error = "cannot create " + dir + ": " +
                 (errno == ENOTDIR ? "not a directory" : strerror(errno));
        return false;
    }
    return true;
}

int receive_frames(Runner &runner, const Request &request, const zvt_tools::Folder &folder,
                   std::vector<Image> *sheet_frames, std::vector<uint32_t> *numbers) {
    for (uint32_t i = 0; i < request.count; ++i) {
        ReceivedEvent event;
        const int code = runner.await(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, &event);
        if (code != kExitOk) return code;
        std::string error;
        const std::vector<std::string> files =
            save_frame(folder, event.images_blob, event.dead_pixel_byte_list, frame_base(i),
                       request.pgm, &error);
        if (files.empty()) return runner.fail_file(error);
        Image image;
        if (sheet_frames->size() < kContactSheetFrames && frame_image(event.images_blob, &image)) {
            sheet_frames->push_back(std::move(image));
            numbers->push_back(i);
        }
        event.fields.push_back({"dead_pixels",
                                dead_pixel_coordinates(event.dead_pixel_byte_list),
                                Field::Kind::kNumbers});
        for (size_t k = 0; k + 1 < files.size(); ++k) {
            event.fields.push_back(
                {k == 0 ? "file" : "file_" + std::to_string(k), files[k], Field::Kind::kText});
        }
        event.fields.push_back({"dead_pixels_file", files.back(), Field::Kind::kText});
        // With its file names a frame is too long for one line of text.
        report_event(runner.report(), event, true);
    }
    return kExitOk;
}

// Removes what an earlier subscription left in dir (--force), so that no frame of it stays
// beside the new ones: the entries themselves (a symlink, not what it points to).
bool remove_earlier_frames(const std::string &dir, const zvt_tools::Folder &folder,
                           std::string *error) {
    for (const std::string &name : earlier_frames(dir)) {
        if (unlinkat(folder.fd(), name.c_str(), 0) != 0) {
            *error = "cannot remove " + folder.shown(name) + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

int run_subscribe(Runner &runner, const Request &request) {
    std::string error;
    zvt_tools::Folder folder;
    if (!open_frame_folder(request.text, &folder, &error)) return runner.fail_file(error);
    if (request.force && !remove_earlier_frames(request.text, folder, &error)) {
        return runner.fail_file(error);
    }
    const int code = send_plain(runner, ZVTE_CMD_START_IMAGESUBSCRIPTION);
    if (code != kExitOk) return code;
    std::vector<Image> frames;
    std::vector<uint32_t> numbers;
    const int received = stop_after(runner, ZVTE_CMD_STOP_IMAGESUBSCRIPTION,
                                    receive_frames(runner, request, folder, &frames, &numbers));
    if (received != kExitOk || frames.empty()) return received;
    const std::string sheet = request.pgm ? "contact-sheet.pgm" : "contact-sheet.png";
    if (!save_image(folder, sheet, contact_sheet(frames, numbers), request.pgm, &error)) {
        return runner.fail_file(error);
    }
    runner.report().note("contact sheet: " + folder.shown(sheet));
    return kExitOk;
}

// Loads the whole image before any connection, so a bad file is refused without the daemon
// noticing.
int parse_inject(const CommandLine &line, Request *request, std::string *error) {
    if (line.arguments.size() != 1) {
        *error = "expects FILE";
        return kExitUsage;
    }
    request->text = line.arguments[0];
    if (!load_image(request->text, line.has("--raw"), &request->image, error)) return kExitFile;
    return kExitOk;
}

// Compares the image with the sensor's dimensions, when the daemon tells them.
int check_dimensions(Runner &runner, const Request &request) {
    const Image &image = request.image;
    // Raw bytes carry no dimensions, so the daemon is not asked at all.
    if (image.width == 0) return kExitOk;
    int status = 0;
    // Sent directly and not through runner.command(), because a refusal is no failure here: it
    // becomes a note and the injection goes on. Only a signal or the time limit ends the
    // subcommand.
    runner.waiting([&] { status = zvte_send_get_sensor_dimensions(runner.connection()); });
    if (status != 0) {
        if (runner.cancelled()) {
            return runner.fail(status, "get-sensor-dimensions",
                               "waiting for the response to get-sensor-dimensions");
        }
        runner.report().note("note: the daemon gave no dimensions (" +
                             zvt_tools::status_name(status) + "); the image size is not checked");
        return kExitOk;
    }
    ReceivedEvent event;
    // Status 0 covers only the command itself; the numbers arrive in a separate event.
    const int code = runner.await(ZVTE_CB_GETSENSORDIMENSIONSRESULT, &event);
    if (code != kExitOk) return code;
    // If the event has no width field, width stays 0 and cannot match, because image.width is
    // nonzero here.
    uint32_t width = 0, height = 0;
    for (const Field &field : event.fields) {
        if (field.name == "width") width = static_cast<uint32_t>(std::stoul(field.value));
        if (field.name == "height") height = static_cast<uint32_t>(std::stoul(field.value));
    }
    // Both sides must match exactly, so a 64x80 image is refused for an 80x64 sensor. Injection
    // has not been started yet, so returning here needs no stop.
    if (width != image.width || height != image.height) {
        return runner.fail_file(request.text + " is " + std::to_string(image.width) + "x" +
                                std::to_string(image.height) + ", the sensor is " +
                                std::to_string(width) + "x" + std::to_string(height));
    }
    return kExitOk;
}

// The pixels are sent only after the daemon has asked for them with its injection event.
int answer_injection(Runner &runner, const Request &request) {
    ReceivedEvent event;
    const int code = runner.await(ZVTE_CB_INJECTIMAGE, &event);
    if (code != kExitOk) return code;
    const Bytes &pixels = request.image.pixels;
    int status = 0;
    // Sending may block, so it runs under the time limit like the other exchanges.
    runner.waiting([&] {
        status = zvte_send_inject_image(runner.connection(), pixels.data(),
                                        static_cast<uint32_t>(pixels.size()));
    });
    if (status != 0) {
        return runner.fail(status, "answering the injection request",
                           "answering the injection request");
    }
    // The answer is added to the request's own event, so one record shows both. For an 80x64
    // greyscale image answer_bytes is 5120, one byte per pixel.
    event.fields.push_back({"answer_bytes", std::to_string(pixels.size()), Field::Kind::kNumber});
    event.fields.push_back({"format", request.image.format, Field::Kind::kText});
    event.fields.push_back({"file", request.text, Field::Kind::kText});
    report_event(runner.report(), event);
    return kExitOk;
}

int run_inject(Runner &runner, const Request &request) {
    int code = check_dimensions(runner, request);
    // Up to a successful start each failure returns directly; from then on the result goes through
    // stop_after.
    if (code != kExitOk) return code;
    code = send_plain(runner, ZVTE_CMD_START_IMAGEINJECTION);
    if (code != kExitOk) return code;
    return stop_after(runner, ZVTE_CMD_STOP_IMAGEINJECTION, answer_injection(runner, request));
}

}  // namespace

void add_image_parts(Subcommand *subcommand) {
    if (subcommand->command->number == ZVTE_CMD_START_IMAGESUBSCRIPTION) {
        subcommand->arguments = "N DIR";
        subcommand->details =
            "Creates DIR (with its parents) and writes frame-NNNN.png (.pgm with --pgm; "
            "frame-NNNN.bin for a blob in another layout) and frame-NNNN.dead.txt, the dead "
            "pixels as 'x y' lines; once all have come, contact-sheet.png, the first 100 frames "
            "under their numbers. Each file is created new, never through a symlink; one that "
            "stands under its name already stops the run (exit 6). A DIR that holds frames of an "
            "earlier run is refused unless --force, which removes all of them first. Sends "
            "stop-imagesubscription on every way out after a successful start, Ctrl-C and "
            "timeouts included. With --json: one line per record as it comes, then the document.";
        subcommand->options = {{"--force", nullptr, "replace the frames of an earlier run in DIR"},
                               {"--pgm", nullptr, "write PGM files instead of PNG"}};
        subcommand->parse = parse_subscribe;
        subcommand->run = run_subscribe;
        subcommand->streams = true;
    } else {
        subcommand->arguments = "FILE";
        subcommand->details =
            "FILE is an 8-bit greyscale PNG or a PGM (binary P5 or ASCII P2); its size is "
            "checked against the sensor's dimensions when the daemon gives them. Any other file "
            "is refused unless --raw, which sends the file's bytes as they are.";
        subcommand->options = {{"--raw", nullptr, "send the file's bytes as they are"}};
        subcommand->parse = parse_inject;
        subcommand->run = run_inject;
    }
}

}  // namespace zvtctl
