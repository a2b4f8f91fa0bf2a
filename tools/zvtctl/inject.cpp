// inject: answers an injection request with an image file, an 8-bit greyscale PNG or a PGM of
// the sensor's size, or with --raw any file's bytes.
#include <ctype.h>
#include <fcntl.h>
#include <png.h>
#include <string.h>
#include <sys/stat.h>

#include "zvtctl.h"

namespace zvtctl {
namespace {

constexpr size_t kMaxImageFile = 64u << 20;

// The whole file, refusing anything but a regular file. O_NONBLOCK: a FIFO without a writer must
// not hang the open; it changes nothing for a regular file.
bool read_file(const std::string &path, Bytes *content, std::string *error) {
    const zvt_tools::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    auto refuse = [&](const std::string &why) {
        *error = "cannot read " + path + ": " + why;
        return false;
    };
    struct stat info;
    if (!fd) return refuse(strerror(errno));
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return refuse(S_ISDIR(info.st_mode) ? "it is a directory" : "not a regular file");
    }
    if (static_cast<size_t>(info.st_size) > kMaxImageFile) return refuse("larger than 64 MiB");
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refuse(strerror(errno));
        if (got == 0) return true;
        content->insert(content->end(), chunk, chunk + got);
    }
}

bool load_png(const std::string &path, const Bytes &content, Image *image, std::string *error) {
    png_image png;
    memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    const bool begun = png_image_begin_read_from_memory(&png, content.data(), content.size());
    if (begun && png.format != PNG_FORMAT_GRAY) {
        png_image_free(&png);
        *error =
            path +
            " is a PNG image in colour, with alpha or with 16 bits; inject takes 8-bit greyscale";
        return false;
    }
    image->width = png.width;
    image->height = png.height;
    image->pixels.assign(begun ? PNG_IMAGE_SIZE(png) : 0, 0);
    if (!begun || !png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr)) {
        *error = path + " is a broken PNG image: " + png.message;
        png_image_free(&png);
        return false;
    }
    image->format = "PNG";
    return true;
}

// A PGM header number or an ASCII pixel: whitespace and # comments before it.
bool pgm_number(const Bytes &content, size_t *at, uint32_t *value) {
    while (*at < content.size() && (isspace(content[*at]) || content[*at] == '#')) {
        if (content[*at] == '#') {
            while (*at < content.size() && content[*at] != '\n') ++*at;
        } else {
            ++*at;
        }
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
        *error = path + " is not an 8-bit PGM image (a broken header, or more than 255 levels)";
        return false;
    }
    const bool ascii = content[1] == '2';
    const size_t count = static_cast<size_t>(width) * height;
    // Binary pixels follow exactly one whitespace byte after the maximum.
    if (!ascii &&
        (at >= content.size() || !isspace(content[at]) || content.size() - at - 1 < count)) {
        *error = path + " holds fewer pixels than its header says";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = ascii ? 0 : content[at + 1 + i];
        if ((ascii && !pgm_number(content, &at, &value)) || value > maximum) {
            *error = path + (ascii ? " holds fewer or larger pixels than its header says"
                                   : " holds a pixel above its maximum value");
            return false;
        }
        image->pixels.push_back(static_cast<uint8_t>((value * 255 + maximum / 2) / maximum));
    }
    image->width = width;
    image->height = height;
    image->format = "PGM";
    return true;
}

int parse_inject(const CommandLine &line, Request *request, std::string *error) {
    if (line.arguments.size() != 1) {
        *error = "expects FILE";
        return kExitUsage;
    }
    request->path = line.arguments[0];
    Bytes content;
    if (!read_file(request->path, &content, error)) return kExitFile;
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bool loaded = true;
    if (line.has("--raw")) {
        request->image = {content, 0, 0, "raw"};
    } else if (content.size() >= 8 && memcmp(content.data(), kPngSignature, 8) == 0) {
        loaded = load_png(request->path, content, &request->image, error);
    } else if (content.size() >= 2 && content[0] == 'P' &&
               (content[1] == '5' || content[1] == '2')) {
        loaded = load_pgm(request->path, content, &request->image, error);
    } else {
        *error = request->path +
                 " is neither a PNG nor a PGM image; give --raw to send its bytes as they are";
        loaded = false;
    }
    return loaded ? kExitOk : kExitFile;
}

// Compares the image with the sensor's dimensions, when the daemon tells them.
int check_dimensions(Runner &runner, const Request &request) {
    const Image &image = request.image;
    if (image.width == 0) return kExitOk;
    const Command &get = *zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_DIMENSIONS);
    std::vector<Value> reply;
    const int status = runner.bounded(runner.connection()->command_endpoint, [&] {
        return static_cast<int>(zvt_tools::library_call(runner.connection(), get, {}, &reply));
    });
    if (status != 0 && runner.cancelled())
        return runner.fail(status, get.name,
                           std::string("waiting for the response to ") + get.name);
    if (status != 0) {
        runner.report().note("note: the daemon gave no dimensions (" +
                             zvt_tools::status_name(status) + "); the image size is not checked");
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
    if (status != 0)
        return runner.fail(status, "answering the injection request",
                           "answering the injection request");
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

void inject_form(Subcommand *subcommand) {
    subcommand->usage = "FILE";
    subcommand->details =
        "FILE is an 8-bit greyscale PNG or a PGM (binary P5 or ASCII P2); its size is checked "
        "against "
        "the sensor's dimensions when the daemon gives them. Any other file is refused unless "
        "--raw, "
        "which sends the file's bytes as they are.";
    subcommand->options = {{"--raw", nullptr, "send the file's bytes as they are"}};
    subcommand->parse = parse_inject;
    subcommand->run = run_inject;
}

}  // namespace zvtctl
