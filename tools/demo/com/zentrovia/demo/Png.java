package com.zentrovia.demo;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.zip.CRC32;
import java.util.zip.Deflater;
import java.util.zip.DeflaterOutputStream;

/** A small PNG writer: 8-bit grayscale or 8-bit RGB, no filtering, zlib-compressed rows. */
final class Png {
    private static final byte[] SIGNATURE = {(byte) 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    private static final int GRAY = 0;
    private static final int RGB = 2;

    private Png() {}

    /** Writes width x height gray pixels, row by row from the top. */
    static void writeGray(Path path, int width, int height, byte[] pixels) throws IOException {
        Files.write(path, encode(width, height, GRAY, 1, pixels));
    }

    /** Writes width x height pixels of three bytes each (red, green, blue). */
    static void writeRgb(Path path, int width, int height, byte[] pixels) throws IOException {
        Files.write(path, encode(width, height, RGB, 3, pixels));
    }

    static byte[] encode(int width, int height, int colorType, int channels, byte[] pixels)
            throws IOException {
        final int stride = width * channels;
        if (pixels.length != stride * height) {
            throw new IllegalArgumentException("expected " + stride * height + " bytes, got "
                    + pixels.length);
        }
        ByteArrayOutputStream header = new ByteArrayOutputStream();
        writeInt(header, width);
        writeInt(header, height);
        header.write(8);          // bits per channel
        header.write(colorType);
        header.write(0);          // deflate compression
        header.write(0);          // adaptive filtering, filter type 0 on every row
        header.write(0);          // no interlace

        ByteArrayOutputStream compressed = new ByteArrayOutputStream();
        try (DeflaterOutputStream zlib = new DeflaterOutputStream(compressed, new Deflater(9))) {
            for (int row = 0; row < height; ++row) {
                zlib.write(0);
                zlib.write(pixels, row * stride, stride);
            }
        }

        ByteArrayOutputStream png = new ByteArrayOutputStream();
        png.write(SIGNATURE);
        chunk(png, "IHDR", header.toByteArray());
        chunk(png, "IDAT", compressed.toByteArray());
        chunk(png, "IEND", new byte[0]);
        return png.toByteArray();
    }

    private static void chunk(OutputStream out, String type, byte[] data) throws IOException {
        byte[] name = type.getBytes(StandardCharsets.US_ASCII);
        writeInt(out, data.length);
        out.write(name);
        out.write(data);
        CRC32 crc = new CRC32();
        crc.update(name);
        crc.update(data);
        writeInt(out, (int) crc.getValue());
    }

    private static void writeInt(OutputStream out, int value) throws IOException {
        out.write(value >>> 24);
        out.write(value >>> 16);
        out.write(value >>> 8);
        out.write(value);
    }
}
