// Image files: frames of a subscription written out, and the image to inject read in.
#ifndef ZVTCTL_IMAGE_FILES_H
#define ZVTCTL_IMAGE_FILES_H

#include <string>
#include <vector>

#include "text.h"

namespace zvtctl {

// Writes the frames of one images_blob as 8-bit PGM files named BASE.pgm (BASE-K.pgm when the
// blob holds several images); a blob in another layout is written as it came to BASE.bin.
// Returns the files written; empty with *error set when writing failed.
std::vector<std::string> save_images_blob(const zvt_tools::Bytes &blob, const std::string &base,
                                          std::string *error);

// The pixels of an 8-bit binary PGM file (P5), or the file's bytes as they are for any other
// file. False with *error set when the file cannot be read or is a broken PGM.
bool load_image(const std::string &path, zvt_tools::Bytes *pixels, std::string *error);

}  // namespace zvtctl

#endif  // ZVTCTL_IMAGE_FILES_H
