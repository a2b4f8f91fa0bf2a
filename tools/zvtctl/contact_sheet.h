// The contact sheet of a subscription: its frames side by side, each under its frame number.
#ifndef ZVTCTL_CONTACT_SHEET_H
#define ZVTCTL_CONTACT_SHEET_H

#include <stdint.h>

#include <vector>

#include "image_files.h"

namespace zvtctl {

// Frames on one sheet at most: the first ones of a longer subscription.
constexpr size_t kContactSheetFrames = 100;

// The frames in rows of up to ten, each on a white band that carries its number in black
// digits above it, on a mid-grey background. numbers[i] belongs to frames[i].
Image contact_sheet(const std::vector<Image> &frames, const std::vector<uint32_t> &numbers);

}  // namespace zvtctl

#endif  // ZVTCTL_CONTACT_SHEET_H
