package com.zentrovia.demo;

import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.file.Path;
import javax.imageio.ImageIO;

/**
 * One subscription frame as the simulator sends it. images_blob: width (1 byte), height (1
 * byte), image count (1 byte), bits per pixel (1 byte, 8), then the images row by row;
 * dead_pixel_byte_list: (x, y) byte pairs. The pixels are the first image.
 */
record Frame(int sequence, int state, int width, int height, byte[] pixels, byte[] deadPixels) {
    static final int HEADER = 4;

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

    /** Writes width x height gray pixels, row by row from the top, as a PNG file. */
    static void writeGray(Path path, int width, int height, byte[] pixels) throws IOException {
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_BYTE_GRAY);
        image.getRaster().setDataElements(0, 0, width, height, pixels);
        write(image, path);
    }

    /**
     * All frames side by side in rows of up to four, on a white ground, each dead pixel marked
     * with a small red square.
     */
    static void writeContactSheet(Path path, Frame[] frames) throws IOException {
        final int gap = 6;
        final int columns = Math.min(4, frames.length);
        final int rows = (frames.length + columns - 1) / columns;
        final int cellWidth = frames[0].width();
        final int cellHeight = frames[0].height();
        BufferedImage sheet = new BufferedImage(gap + columns * (cellWidth + gap),
                gap + rows * (cellHeight + gap), BufferedImage.TYPE_INT_RGB);
        Graphics2D ground = sheet.createGraphics();
        ground.setColor(Color.WHITE);
        ground.fillRect(0, 0, sheet.getWidth(), sheet.getHeight());
        ground.dispose();
        for (int i = 0; i < frames.length; ++i) {
            Frame frame = frames[i];
            int left = gap + (i % columns) * (cellWidth + gap);
            int top = gap + (i / columns) * (cellHeight + gap);
            for (int y = 0; y < frame.height() && y < cellHeight; ++y) {
                for (int x = 0; x < frame.width() && x < cellWidth; ++x) {
                    int value = frame.pixels()[y * frame.width() + x] & 0xFF;
                    sheet.setRGB(left + x, top + y, value << 16 | value << 8 | value);
                }
            }
            for (int d = 0; d + 1 < frame.deadPixels().length; d += 2) {
                int x = frame.deadPixels()[d] & 0xFF;
                int y = frame.deadPixels()[d + 1] & 0xFF;
                for (int py = Math.max(y - 1, 0); py <= Math.min(y + 1, cellHeight - 1); ++py) {
                    for (int px = Math.max(x - 1, 0); px <= Math.min(x + 1, cellWidth - 1); ++px) {
                        sheet.setRGB(left + px, top + py, 0xE01010);
                    }
                }
            }
        }
        write(sheet, path);
    }

    private static void write(BufferedImage image, Path path) throws IOException {
        if (!ImageIO.write(image, "png", path.toFile())) throw new IOException("no PNG writer");
    }
}
