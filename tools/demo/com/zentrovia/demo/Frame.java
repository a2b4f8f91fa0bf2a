package com.zentrovia.demo;

import java.io.IOException;
import java.nio.file.Path;

/**
 * One subscription frame as the simulator sends it. images_blob: width (1 byte), height (1
 * byte), image count (1 byte), bits per pixel (1 byte, 8), then the images row by row;
 * dead_pixel_byte_list: (x, y) byte pairs.
 */
final class Frame {
    static final int HEADER = 4;

    final int sequence;
    final int state;
    final int width;
    final int height;
    final byte[] pixels;      // the first image
    final byte[] deadPixels;  // (x, y) pairs

    private Frame(int sequence, int state, int width, int height, byte[] pixels, byte[] deadPixels) {
        this.sequence = sequence;
        this.state = state;
        this.width = width;
        this.height = height;
        this.pixels = pixels;
        this.deadPixels = deadPixels;
    }

    /** Decodes a frame; throws when the blob is not in the layout above. */
    static Frame decode(byte[] blob, int state, int sequence, byte[] deadPixels) {
        if (blob == null || blob.length < HEADER) {
            throw new IllegalArgumentException("images_blob of " + (blob == null ? "null" : blob.length + " bytes"));
        }
        int width = blob[0] & 0xFF;
        int height = blob[1] & 0xFF;
        int count = blob[2] & 0xFF;
        int bits = blob[3] & 0xFF;
        if (bits != 8 || count < 1 || blob.length != HEADER + count * width * height) {
            throw new IllegalArgumentException("images_blob of " + blob.length + " bytes with header "
                    + width + "x" + height + ", " + count + " images, " + bits + " bits");
        }
        byte[] pixels = new byte[width * height];
        System.arraycopy(blob, HEADER, pixels, 0, pixels.length);
        return new Frame(sequence, state, width, height, pixels, deadPixels == null ? new byte[0] : deadPixels);
    }

    int deadPixelCount() {
        return deadPixels.length / 2;
    }

    void writePng(Path path) throws IOException {
        Png.writeGray(path, width, height, pixels);
    }

    /**
     * All frames side by side in rows of up to four, on a white ground, each dead pixel marked
     * with a small red square.
     */
    static void writeContactSheet(Path path, Frame[] frames) throws IOException {
        final int gap = 6;
        final int columns = Math.min(4, frames.length);
        final int rows = (frames.length + columns - 1) / columns;
        final int cellWidth = frames[0].width;
        final int cellHeight = frames[0].height;
        final int width = gap + columns * (cellWidth + gap);
        final int height = gap + rows * (cellHeight + gap);
        byte[] rgb = new byte[width * height * 3];
        java.util.Arrays.fill(rgb, (byte) 0xFF);
        for (int i = 0; i < frames.length; ++i) {
            Frame frame = frames[i];
            int left = gap + (i % columns) * (cellWidth + gap);
            int top = gap + (i / columns) * (cellHeight + gap);
            for (int y = 0; y < frame.height && y < cellHeight; ++y) {
                for (int x = 0; x < frame.width && x < cellWidth; ++x) {
                    byte value = frame.pixels[y * frame.width + x];
                    int at = ((top + y) * width + left + x) * 3;
                    rgb[at] = value;
                    rgb[at + 1] = value;
                    rgb[at + 2] = value;
                }
            }
            for (int d = 0; d + 1 < frame.deadPixels.length; d += 2) {
                int x = frame.deadPixels[d] & 0xFF;
                int y = frame.deadPixels[d + 1] & 0xFF;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        int px = x + dx;
                        int py = y + dy;
                        if (px < 0 || py < 0 || px >= cellWidth || py >= cellHeight) continue;
                        int at = ((top + py) * width + left + px) * 3;
                        rgb[at] = (byte) 0xE0;
                        rgb[at + 1] = 0x10;
                        rgb[at + 2] = 0x10;
                    }
                }
            }
        }
        Png.writeRgb(path, width, height, rgb);
    }
}
