// Image files: frames of a subscription written out, and the image to inject read in.
#ifndef ZVTCTL_IMAGE_FILES_H
#define ZVTCTL_IMAGE_FILES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "files.h"
#include "text.h"

namespace zvtctl {

struct Image {
    zvt_tools::Bytes pixels;  // row by row from the top, 8 bits each (or the raw bytes)
    uint32_t width = 0;       // 0 for raw bytes
    uint32_t height = 0;
    std::string format;       // "PNG", "PGM", "raw"
};

// The file names one subscription frame is written to: BASE.png, or BASE.pgm with pgm (BASE-K
// when the blob holds several images), or BASE.bin for a blob in another layout; BASE.dead.txt.
std::vector<std::string> frame_files(const zvt_tools::Bytes &blob, const std::string &base,
                                     bool pgm);

// Writes the images of one images_blob into the folder as new 8-bit greyscale PNG (PGM with pgm)
// files named as frame_files says; a blob in another layout as it came to BASE.bin. The dead
// pixels go to BASE.dead.txt, one "x y" line each. Returns the files written ("DIR/NAME"); empty
// with *error set when writing failed (a name already taken included).
std::vector<std::string> save_frame(const zvt_tools::Folder &folder, const zvt_tools::Bytes &blob,
                                    const zvt_tools::Bytes &dead_pixels, const std::string &base,
                                    bool pgm, std::string *error);

// The first image of an images_blob; false for a blob in another layout.
bool frame_image(const zvt_tools::Bytes &blob, Image *image);

// Writes an 8-bit greyscale image into a new file NAME of the folder as PNG, or as binary PGM
// with pgm.
bool save_image(const zvt_tools::Folder &folder, const std::string &name, const Image &image,
                bool pgm, std::string *error);

// "[x,y],[x,y],..." for a dead-pixel list (2 bytes per pixel, column then row; a trailing odd
// byte is left out): in JSON, inside brackets, an array of pairs.
std::string dead_pixel_coordinates(const zvt_tools::Bytes &dead_pixels);


// Reads an 8-bit greyscale PNG (through libpng), a PGM (binary P5 or ASCII P2, up to 255 levels,
// scaled to 0..255), or with raw the file's bytes as they are. False with *error set for a
// directory, an unreadable file, a broken or unsupported image, or another file without raw.
bool load_image(const std::string &path, bool raw, Image *image, std::string *error);

}  // namespace zvtctl

#endif  // ZVTCTL_IMAGE_FILES_H
