#include "image_files.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace zvtctl {

using zvt_tools::Bytes;

namespace {

constexpr size_t kBlobHeader = 4;

bool write_file(const std::string &path, const std::string &header, const uint8_t *data,
                size_t length, std::string *error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header;
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(length));
    out.close();
    if (!out) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Skips whitespace and # comments between the fields of a PGM header.
void skip_separators(std::istream &in) {
    for (;;) {
        const int c = in.peek();
        if (c == '#') {
            std::string comment;
            std::getline(in, comment);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            in.get();
        } else {
            return;
        }
    }
}

}  // namespace

std::vector<std::string> save_images_blob(const Bytes &blob, const std::string &base,
                                          std::string *error) {
    std::vector<std::string> files;
    bool ours = blob.size() >= kBlobHeader && blob[3] == 8 && blob[2] > 0;
    size_t width = 0, height = 0, count = 0;
    if (ours) {
        width = blob[0];
        height = blob[1];
        count = blob[2];
        ours = blob.size() == kBlobHeader + count * width * height;
    }
    if (!ours) {
        const std::string path = base + ".bin";
        if (!write_file(path, "", blob.data(), blob.size(), error)) return {};
        return {path};
    }
    const std::string header =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (size_t i = 0; i < count; ++i) {
        const std::string path =
            count == 1 ? base + ".pgm" : base + "-" + std::to_string(i) + ".pgm";
        const uint8_t *pixels = blob.data() + kBlobHeader + i * width * height;
        if (!write_file(path, header, pixels, width * height, error)) return {};
        files.push_back(path);
    }
    return files;
}

bool load_image(const std::string &path, Bytes *pixels, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.size() < 2 || content[0] != 'P' || content[1] != '5') {
        *pixels = content;
        return true;
    }
    std::istringstream header(std::string(content.begin(), content.end()));
    header.seekg(2);
    size_t width = 0, height = 0, maximum = 0;
    skip_separators(header);
    header >> width;
    skip_separators(header);
    header >> height;
    skip_separators(header);
    header >> maximum;
    if (!header || maximum == 0 || maximum > 255 || header.get() == EOF) {
        *error = path + " is not an 8-bit binary PGM image";
        return false;
    }
    const size_t start = static_cast<size_t>(header.tellg());
    if (content.size() - start < width * height) {
        *error = path + " holds fewer pixels than its header says";
        return false;
    }
    pixels->assign(content.begin() + static_cast<std::ptrdiff_t>(start),
                   content.begin() + static_cast<std::ptrdiff_t>(start + width * height));
    return true;
}

}  // namespace zvtctl
