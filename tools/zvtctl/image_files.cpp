#include "image_files.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace zvtctl {

using zvt_tools::Bytes;

namespace {

constexpr size_t kBlobHeader = 4;
// 67108864 bytes; a file of exactly this size is still accepted.
constexpr size_t kMaxImageFile = 64u << 20;

// The blob's layout when it is the simulator's (see the README): width, height, count, 8 bits.
bool blob_layout(const Bytes &blob, size_t *width, size_t *height, size_t *count) {
    // The size test comes first, so the header bytes are read only when they exist.
    if (blob.size() < kBlobHeader || blob[3] != 8 || blob[2] == 0) return false;
    *width = blob[0];
    *height = blob[1];
    *count = blob[2];
    // The length must match exactly: two frames of 96x96 need 4 + 2 * 9216 = 18436 bytes. On a
    // mismatch the outputs are already set, so callers use them only after true.
    return blob.size() == kBlobHeader + *count * *width * *height;
}

// The whole file, refusing directories and anything that is not a regular file. O_NONBLOCK: a
// FIFO without a writer must not hang the open; it changes nothing for a regular file.
bool read_file(const std::string &path, Bytes *content, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    // The checks go through the open descriptor, not the path, so they apply to the very file that
    // is read below.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "cannot read " + path + ": " +
                 (S_ISDIR(info.st_mode) ? "it is a directory" : "not a regular file");
        close(fd);
        return false;
    }
    if (static_cast<size_t>(info.st_size) > kMaxImageFile) {
        *error = "cannot read " + path + ": larger than 64 MiB";
        close(fd);
        return false;
    }
    content->clear();
    uint8_t chunk[65536];
    for (;;) {
        // Reads until end of file instead of trusting st_size, so short reads need no special
        // care.
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0) break;
        content->insert(content->end(), chunk, chunk + got);
    }
    close(fd);
    return true;
}

// Uses libpng's simplified API in two steps: the first parses the header and fills in size and
// format, the second decodes. The memset matters, because libpng requires the opaque pointer to be
// null at the start.
bool load_png(const std::string &path, const Bytes &content, Image *image, std::string *error) {
    png_image png;
    memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, content.data(), content.size())) {
        *error = path + " is a broken PNG image: " + png.message;
        return false;
    }
    // Other formats are refused here rather than converted, since libpng would otherwise deliver
    // pixels in the reported format. The first step has succeeded by now, so its state must be
    // freed on this way out.
    if (png.format != PNG_FORMAT_GRAY) {
        png_image_free(&png);
        *error = path + " is a PNG image in colour, with alpha or with 16 bits; inject takes "
                        "8-bit greyscale";
        return false;
    }
    image->width = png.width;
    image->height = png.height;
    // PNG_IMAGE_SIZE depends on the format and dimensions found by the first step; for 8-bit grey
    // it is width * height. The row stride of 0 below means rows without padding.
    image->pixels.assign(PNG_IMAGE_SIZE(png), 0);
    if (!png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr)) {
        *error = path + " is a broken PNG image: " + png.message;
        png_image_free(&png);
        return false;
    }
    image->format = "PNG";
    return true;
}

// Reads PGM header numbers and, for P2, the pixel values: whitespace and # comments between.
class PgmReader {
public:
    // Keeps a reference, so content must outlive the reader.
    PgmReader(const Bytes &content) : content_(content) {}
    // Skips blanks and comments, then reads one decimal number. It returns false, with *value
    // untouched, at the end of the data, at a non-digit, or above 999999.
    bool number(uint32_t *value) {
        for (;;) {
            if (at_ >= content_.size()) return false;
            const char c = static_cast<char>(content_[at_]);
            // Stops on the newline itself, which the next turn skips as whitespace.
            if (c == '#') {
                while (at_ < content_.size() && content_[at_] != '\n') ++at_;
            } else if (isspace(static_cast<unsigned char>(c))) {
                ++at_;
            } else {
                break;
            }
        }
        uint64_t result = 0;
        const size_t start = at_;
        // Stopping once the result reaches 1000000 keeps it below ten million however many digits
        // follow, so it cannot overflow.
        while (at_ < content_.size() && isdigit(content_[at_]) && result < 1000000) {
            result = result * 10 + (content_[at_++] - '0');
        }
        if (at_ == start || result >= 1000000) return false;
        *value = static_cast<uint32_t>(result);
        return true;
    }
    // After the maximum value: exactly one whitespace byte, then the binary pixels.
    bool binary_start(size_t *start) {
        // Just one byte is skipped, because a first pixel of value 10 or 32 would itself look like
        // whitespace.
        if (at_ >= content_.size() || !isspace(content_[at_])) return false;
        *start = at_ + 1;
        return true;
    }

private:
    const Bytes &content_;
    // Starts behind the two-byte magic, P2 or P5.
    size_t at_ = 2;
};

bool load_pgm(const std::string &path, const Bytes &content, Image *image, std::string *error) {
    // Relies on load_image having checked that both magic bytes are there.
    const bool ascii = content[1] == '2';
    PgmReader reader(content);
    uint32_t width = 0, height = 0, maximum = 0;
    if (!reader.number(&width) || !reader.number(&height) || !reader.number(&maximum) ||
        width == 0 || height == 0 || maximum == 0 || maximum > 255) {
        *error = path + " is not an 8-bit PGM image (a broken header, or more than 255 levels)";
        return false;
    }
    // The pixel vector grows as values are read, so a header that claims a huge size reserves no
    // memory in advance.
    const size_t count = static_cast<size_t>(width) * height;
    image->pixels.clear();
    if (ascii) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t value = 0;
            if (!reader.number(&value) || value > maximum) {
                *error = path + " holds fewer or larger pixels than its header says";
                return false;
            }
            // Stretches 0..maximum to 0..255, rounding to nearest: with maximum 100, the value 50
            // gives (12750 + 50) / 100 = 128. A maximum of 255 leaves values unchanged.
            image->pixels.push_back(static_cast<uint8_t>((value * 255 + maximum / 2) / maximum));
        }
    } else {
        size_t start = 0;
        // binary_start gives at most content.size(), so the subtraction cannot wrap. Bytes after
        // the last pixel are ignored.
        if (!reader.binary_start(&start) || content.size() - start < count) {
            *error = path + " holds fewer pixels than its header says";
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            const uint32_t value = content[start + i];
            if (value > maximum) {
                *error = path + " holds a pixel above its maximum value";
                return false;
            }
            image->pixels.push_back(static_cast<uint8_t>((value * 255 + maximum / 2) / maximum));
        }
    }
    image->width = width;
    image->height = height;
    image->format = "PGM";
    return true;
}

}  // namespace

// Gives the names that save_frame writes, in the same order, with the dead pixel list last. Three
// frames with base "a" as PNG give a-0.png, a-1.png, a-2.png and a.dead.txt.
std::vector<std::string> frame_files(const Bytes &blob, const std::string &base, bool pgm) {
    size_t width = 0, height = 0, count = 0;
    const char *suffix = pgm ? ".pgm" : ".png";
    std::vector<std::string> files;
    if (!blob_layout(blob, &width, &height, &count)) {
        files.push_back(base + ".bin");
    } else if (count == 1) {
        files.push_back(base + suffix);
    } else {
        for (size_t i = 0; i < count; ++i) files.push_back(base + "-" + std::to_string(i) + suffix);
    }
    files.push_back(base + ".dead.txt");
    return files;
}

// Takes the first frame and ignores later ones; an unrecognised blob leaves *image untouched.
bool frame_image(const Bytes &blob, Image *image) {
    size_t width = 0, height = 0, count = 0;
    if (!blob_layout(blob, &width, &height, &count)) return false;
    image->width = static_cast<uint32_t>(width);
    image->height = static_cast<uint32_t>(height);
    image->pixels.assign(blob.begin() + kBlobHeader, blob.begin() + kBlobHeader + width * height);
    image->format = "PGM";
    return true;
}

bool save_image(const zvt_tools::Folder &folder, const std::string &name, const Image &image,
                bool pgm, std::string *error) {
    if (pgm) {
        std::string file = "P5\n" + std::to_string(image.width) + " " +
                           std::to_string(image.height) + "\n255\n";
        file.append(image.pixels.begin(), image.pixels.end());
        return folder.write_new(name, file.data(), file.size(), error);
    }
    // Encoded in memory and written to a file of our own making: libpng's own file writer
    // would open the path, through whatever symlink stands there.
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
    if (PNG_IMAGE_FAILED(png)) {
        *error = "cannot write " + folder.shown(name) + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    return folder.write_new(name, file.data(), size, error);
}

// Reads the bytes as x, y pairs: 3, 7, 10, 2 becomes "[3,7],[10,2]", without outer brackets. An
// odd last byte is dropped, and an empty list gives "".
std::string dead_pixel_coordinates(const Bytes &dead_pixels) {
    std::string out;
    for (size_t i = 0; i + 1 < dead_pixels.size(); i += 2) {
        out += (out.empty() ? "[" : ",[") + std::to_string(dead_pixels[i]) + "," +
               std::to_string(dead_pixels[i + 1]) + "]";
    }
    return out;
}

std::vector<std::string> save_frame(const zvt_tools::Folder &folder, const Bytes &blob,
                                    const Bytes &dead_pixels, const std::string &base, bool pgm,
                                    std::string *error) {
    std::vector<std::string> files = frame_files(blob, base, pgm);
    size_t width = 0, height = 0, count = 0;
    if (!blob_layout(blob, &width, &height, &count)) {
        if (!folder.write_new(files[0], blob.data(), blob.size(), error)) return {};
    } else {
        for (size_t i = 0; i < count; ++i) {
            Image image;
            image.width = static_cast<uint32_t>(width);
            image.height = static_cast<uint32_t>(height);
            const uint8_t *pixels = blob.data() + kBlobHeader + i * width * height;
            image.pixels.assign(pixels, pixels + width * height);
            if (!save_image(folder, files[i], image, pgm, error)) return {};
        }
    }
    std::string dead = "# dead pixels, one per line: x y (column and row from the top left)\n";
    for (size_t i = 0; i + 1 < dead_pixels.size(); i += 2) {
        dead += std::to_string(dead_pixels[i]) + " " + std::to_string(dead_pixels[i + 1]) + "\n";
    }
    if (!folder.write_new(files.back(), dead.data(), dead.size(), error)) return {};
    for (std::string &file : files) file = folder.shown(file);
    return files;
}

bool load_image(const std::string &path, bool raw, Image *image, std::string *error) {
    Bytes content;
    // *image is reset only after a successful read, so an unreadable file leaves it as it was.
    if (!read_file(path, &content, error)) return false;
    *image = Image();
    if (raw) {
        // Raw bytes carry no dimensions, so width and height keep their defaults.
        image->pixels = content;
        image->format = "raw";
        return true;
    }
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (content.size() >= 8 && memcmp(content.data(), kPngSignature, 8) == 0) {
        return load_png(path, content, image, error);
    }
    // The length test also guards load_pgm, which reads content[1] unchecked.
    if (content.size() >= 2 && content[0] == 'P' && (content[1] == '5' || content[1] == '2')) {
        return load_pgm(path, content, image, error);
    }
    *error = path + " is neither a PNG nor a PGM image; give --raw to send its bytes as they are";
    return false;
}

}  // namespace zvtctl
