/*
 * Builds one grey sheet from frames that may differ in size. A first pass takes the greatest width
 * and height, so that all cells are equal and the sheet is allocated once. A second pass paints
 * each cell from the top: the white band, the number in it, then the pixel rows. Neither lengths
 * nor buffers are checked, so numbers needs an entry for each frame and a frame's pixels must hold
 * width * height bytes.
 */
#include "contact_sheet.h"

#include <algorithm>
#include <string>

namespace zvtctl {
namespace {

// Digits 3 pixels wide and 5 high, one row of bits per byte (bit 2 is the left column).
const uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr uint32_t kScale = 2;                 // each font pixel as 2x2
constexpr uint32_t kBand = 5 * kScale + 4;     // the number's band above a frame
constexpr uint32_t kGap = 4;                   // between frames and around the sheet
constexpr uint32_t kColumns = 10;
constexpr uint8_t kBackground = 128, kPaper = 255, kInk = 0;

void draw_number(Image *sheet, uint32_t x, uint32_t y, uint32_t number) {
    const std::string digits = std::to_string(number);
    for (size_t d = 0; d < digits.size(); ++d) {
        const uint8_t *glyph = kDigits[digits[d] - '0'];
        for (uint32_t row = 0; row < 5 * kScale; ++row) {
            for (uint32_t column = 0; column < 3 * kScale; ++column) {
                // Dividing by kScale maps a sheet pixel back to its font pixel: row 3, column 4 is
                // font row 1, bit 0, which is set in the 2 (byte 1), so it is inked.
                if ((glyph[row / kScale] >> (2 - column / kScale) & 1) == 0) continue;
                // A digit advances by four font pixels, three of glyph and one blank, so the
                // second starts at x + 8.
                const uint32_t px = x + static_cast<uint32_t>(d) * 4 * kScale + column;
                const uint32_t py = y + row;
                if (px < sheet->width && py < sheet->height) {
                    sheet->pixels[py * sheet->width + px] = kInk;
                }
            }
        }
    }
}

}  // namespace

Image contact_sheet(const std::vector<Image> &frames, const std::vector<uint32_t> &numbers) {
    uint32_t cell_width = 0, cell_height = 0;
    for (const Image &frame : frames) {
        cell_width = std::max(cell_width, frame.width);
        cell_height = std::max(cell_height, frame.height);
    }
    // Wide enough for the largest number under the widest frame.
    const uint32_t digits = static_cast<uint32_t>(
        std::to_string(numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end()))
            .size());
    // The extra 2 leaves room for the one-pixel inset of the number; 120 needs 3 * 8 + 2 = 26
    // pixels.
    cell_width = std::max(cell_width, digits * 4 * kScale + 2);
    const uint32_t columns = std::min<uint32_t>(kColumns, static_cast<uint32_t>(frames.size()));
    // Rounds up, so 23 frames give 3 rows; without frames both counts are 0 and the sheet is a 4x4
    // grey square.
    const uint32_t rows = (static_cast<uint32_t>(frames.size()) + kColumns - 1) / kColumns;
    Image sheet;
    sheet.width = kGap + columns * (cell_width + kGap);
    sheet.height = kGap + rows * (kBand + cell_height + kGap);
    sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height, kBackground);
    sheet.format = "PGM";
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint32_t x = kGap + static_cast<uint32_t>(i % kColumns) * (cell_width + kGap);
        const uint32_t y = kGap + static_cast<uint32_t>(i / kColumns) * (kBand + cell_height + kGap);
        // The band comes before the number, because draw_number sets the ink pixels alone.
        for (uint32_t row = 0; row < kBand; ++row) {
            std::fill_n(sheet.pixels.begin() + (y + row) * sheet.width + x, cell_width, kPaper);
        }
        draw_number(&sheet, x + 1, y + 2, numbers[i]);
        const Image &frame = frames[i];
        // A frame smaller than the cell sits at its top left, and the background stays visible
        // beside and below it.
        for (uint32_t row = 0; row < frame.height; ++row) {
            std::copy_n(frame.pixels.begin() + row * frame.width, frame.width,
                        sheet.pixels.begin() + (y + kBand + row) * sheet.width + x);
        }
    }
    return sheet;
}

}  // namespace zvtctl
