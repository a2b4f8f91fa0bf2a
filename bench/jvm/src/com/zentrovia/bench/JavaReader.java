package com.zentrovia.bench;

import com.zentrovia.system.ZvtD;
import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.SocketChannel;

/**
 * What a Java developer could write without the library: the same protocol on JDK Unix-domain
 * SocketChannels. Events are parsed from a 64 KiB read buffer, refilled with one read() whenever
 * it runs short, and byte buffers are copied into new byte arrays; a command is a blocking write
 * of its word and a blocking read of the response code.
 */
final class JavaReader {
    private static final int OK = 0x00C03D06;
    private static final int SELFTEST_COMMAND = 8;
    private static final int SELFTEST_RESULT = 6;
    private static final int IMAGE_SUBSCRIPTION_RESULT = 10;

    private final SocketChannel commands;
    private final SocketChannel events;
    private final ByteBuffer input = ByteBuffer.allocateDirect(64 * 1024).order(ByteOrder.nativeOrder());
    private final ByteBuffer command = ByteBuffer.allocateDirect(4).order(ByteOrder.nativeOrder());
    private final ByteBuffer response = ByteBuffer.allocateDirect(4).order(ByteOrder.nativeOrder());

    JavaReader(SocketChannel commands, SocketChannel events) {
        this.commands = commands;
        this.events = events;
        input.flip();
        command.putInt(0, SELFTEST_COMMAND);
    }

    /** One self-test command: false unless the answer is OK. */
    boolean roundTrip() throws IOException {
        command.clear();
        while (command.hasRemaining()) commands.write(command);
        response.clear();
        while (response.hasRemaining()) {
            if (commands.read(response) < 0) throw new EOFException("command channel closed");
        }
        return response.getInt(0) == OK;
    }

    /** Reads count events and delivers each to the listener, as the event loop would. */
    void deliver(long count, ZvtD.Listener listener) throws IOException {
        for (long i = 0; i < count; i++) {
            int event = readInt();
            if (event == SELFTEST_RESULT) {
                int qualifier = readInt();
                int result = readInt();
                listener.onSelftestResult(qualifier == 0 ? result : result | 16);
            } else if (event == IMAGE_SUBSCRIPTION_RESULT) {
                int state = readInt();
                int sequence = readInt();
                byte[] images = readArray();
                byte[] deadPixels = readArray();
                listener.onImageSubscriptionResult(images, state, sequence, deadPixels);
            } else {
                throw new IOException("unexpected event word " + event);
            }
        }
    }

    private int readInt() throws IOException {
        if (input.remaining() < 4) fill(4);
        return input.getInt();
    }

    private byte[] readArray() throws IOException {
        int length = readInt();
        if (length < 0) throw new IOException("byte buffer too long for an array: " + length);
        byte[] array = new byte[length];
        int done = 0;
        while (done < length) {
            if (!input.hasRemaining()) fill(1);
            int chunk = Math.min(length - done, input.remaining());
            input.get(array, done, chunk);
            done += chunk;
        }
        return array;
    }

    /** Keeps what is unread and reads until at least atLeast bytes are available. */
    private void fill(int atLeast) throws IOException {
        input.compact();
        while (input.position() < atLeast) {
            if (events.read(input) < 0) throw new EOFException("event channel closed");
        }
        input.flip();
    }
}
