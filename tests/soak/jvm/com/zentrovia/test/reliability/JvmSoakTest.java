package com.zentrovia.test.reliability;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zentrovia.system.ZvtD;
import com.zentrovia.test.Bridge;
import com.zentrovia.test.Peer;
import com.zentrovia.test.Recorder;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * Long runs through the Java natives in a real JVM (with -Xcheck:jni): open/release cycles and a
 * million events through one event loop with descriptors and memory flat, and the event loop
 * cancelled from another thread round after round, each cancel ending exactly one wait on each
 * channel.
 */
class JvmSoakTest {
    private static final int CYCLES = 10_000;
    private static final int EVENTS = 1_000_000;
    private static final int CANCEL_ROUNDS = 10_000;
    private static final byte[] OK = word(0x00C03D06);
    /** Leaking one small buffer or array per cycle or event would exceed this many times over. */
    private static final long FLAT_KB = 16 * 1024;

    static byte[] word(int value) {
        return new byte[] {(byte) value, (byte) (value >> 8), (byte) (value >> 16), (byte) (value >> 24)};
    }

    @Test
    void openReleaseCyclesThroughTheNativesLeaveNothingBehind() {
        Bridge.load();
        Bridge.assumeSocketDirectory();
        assertTrue(Peer.listen(Bridge.SOCKET_PATH, Peer.PASS_EVENT_CHANNEL));
        ZvtD zvtd = new ZvtD(new Recorder());
        Peer.captureLogs(false);
        int fdsAtStart = -1;
        long rssAtStart = -1;
        try {
            for (int cycle = 0; cycle < CYCLES; cycle++) {
                assertEquals(0, zvtd.openNative(), "open, cycle " + cycle);
                assertTrue(Peer.awaitClient(5000), "the daemon saw no client, cycle " + cycle);
                Peer.write(Peer.COMMAND, OK);
                assertEquals(0, zvtd.authenticatorCancelNative(), "command, cycle " + cycle);
                assertArrayEquals(word(3), Peer.readCommand(4));
                assertEquals(0, zvtd.releaseNative(), "release, cycle " + cycle);
                // Measured once the JIT and the heap have settled; the daemon holds the two ends
                // of the last connection throughout, so the count is comparable.
                if (cycle == CYCLES / 10) {
                    fdsAtStart = Peer.openFdCount();
                    rssAtStart = Peer.rssKb();
                }
            }
            int fds = Peer.openFdCount();
            long rss = Peer.rssKb();
            System.out.printf("%d open/command/release cycles through the natives: %d descriptors and "
                    + "%d kB resident after %d cycles, %d and %d kB at the end%n",
                    CYCLES, fdsAtStart, rssAtStart, CYCLES / 10, fds, rss);
            assertEquals(fdsAtStart, fds, "descriptors left open");
            assertTrue(rss - rssAtStart < FLAT_KB, "RSS grew by " + (rss - rssAtStart) + " kB");
        } finally {
            Peer.captureLogs(true);
            Peer.shutdown();
            Peer.logs();
        }
    }

    @Test
    void aMillionEventsThroughOneEventLoopKeepMemoryFlat() {
        final int imageEvery = 20;
        final int imageBytes = 4096;
        long[] rss = new long[2];
        int[] next = {0};
        int[] images = {0};
        Recorder counter = new Recorder() {
            @Override
            public void onImageSubscriptionResult(byte[] image, int state, int sequence, byte[] deadPixels) {
                check(sequence);
                assertEquals(imageBytes, image.length);
                assertEquals((byte) (7 * 100), image[100]);
                assertEquals(16, deadPixels.length);
                images[0]++;
            }

            @Override
            public void onSelftestResult(int result) {
                check(result);
            }

            private void check(int index) {
                assertEquals(next[0]++, index, "events lost, repeated or out of order");
                if (index == EVENTS / 10) rss[0] = Peer.rssKb();
                if (index == EVENTS - 1) rss[1] = Peer.rssKb();
            }
        };
        try (Bridge.Connection connection = new Bridge.Connection(counter)) {
            Peer.captureLogs(false);
            long logsBefore = Peer.logCount();
            Peer.streamEvents(EVENTS, imageEvery, imageBytes);
            long started = System.nanoTime();
            int status = connection.zvtd.callbackHandlerNative();
            long elapsedMs = (System.nanoTime() - started) / 1_000_000;
            Peer.joinWriter();
            long logs = Peer.logCount() - logsBefore;
            Peer.captureLogs(true);

            assertEquals(1, status, "the loop ends when the daemon ends the stream");
            assertEquals(EVENTS, next[0]);
            assertEquals(EVENTS / imageEvery, images[0]);
            // Entry, one name per event, entered and finished per image, the exit message.
            assertEquals(1 + EVENTS + 2L * images[0] + 1, logs);
            System.out.printf("%d events (%d images of %d bytes) through one event loop in %d ms: "
                    + "%d kB resident after %d events, %d kB at the end%n",
                    EVENTS, images[0], imageBytes, elapsedMs, rss[0], EVENTS / 10, rss[1]);
            assertTrue(rss[1] - rss[0] < FLAT_KB, "RSS grew by " + (rss[1] - rss[0]) + " kB");
        }
    }

    /**
     * Each round: an event reaches its callback, the loop waits again, another thread calls
     * callbackCancel, and the loop returns -4. The same cancel left one byte on the command
     * channel, which must end exactly the next command (-4, nothing written) and no other: the
     * command after it goes through. A loop started again must wait, not return at once.
     */
    @Test
    void callbackCancelEndsExactlyOneWaitPerChannel() throws Exception {
        Recorder recorder = new Recorder();
        try (Bridge.Connection connection = new Bridge.Connection(recorder)) {
            ZvtD zvtd = connection.zvtd;
            SynchronousQueue<Integer> start = new SynchronousQueue<>();
            SynchronousQueue<Integer> result = new SynchronousQueue<>();
            int[] tid = {0};
            Thread loop = new Thread(() -> {
                tid[0] = Peer.currentTid();
                try {
                    while (start.take() >= 0) result.put(zvtd.callbackHandlerNative());
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "event-loop");
            loop.start();
            Peer.captureLogs(false);
            try {
                for (int round = 0; round < CANCEL_ROUNDS; round++) {
                    start.put(round);
                    Peer.write(Peer.EVENT, concat(word(6), word(0), word(round)));
                    // Delivered, then waiting for the next event word.
                    while (recorder.calls.size() <= round) Thread.onSpinWait();
                    assertTrue(Peer.awaitBlockedInPoll(tid[0], 5000), "the loop is not waiting, round " + round);
                    assertEquals(0, zvtd.callbackCancel());
                    Integer status = result.poll(10, TimeUnit.SECONDS);
                    assertEquals(Integer.valueOf(-4), status, "the cancel was lost, round " + round);
                    assertEquals("selftest(" + round + ")", recorder.calls.get(round));

                    assertEquals(-4, zvtd.authenticatorCancelNative(), "command after the cancel, round " + round);
                    Peer.write(Peer.COMMAND, OK);
                    assertEquals(0, zvtd.authenticatorCancelNative(), "the cancel was doubled, round " + round);
                    assertArrayEquals(word(3), Peer.readCommand(4), "only the second command wrote its word");
                }
                assertEquals(CANCEL_ROUNDS, recorder.calls.size());
                System.out.printf("%d rounds: %d events delivered, %d loop waits and %d command waits "
                        + "each ended by exactly one cancel%n",
                        CANCEL_ROUNDS, recorder.calls.size(), CANCEL_ROUNDS, CANCEL_ROUNDS);
            } finally {
                start.put(-1);
                loop.join(10_000);
                Peer.captureLogs(true);
            }
        }
    }

    private static byte[] concat(byte[]... parts) {
        int length = 0;
        for (byte[] part : parts) length += part.length;
        byte[] out = new byte[length];
        int at = 0;
        for (byte[] part : parts) {
            System.arraycopy(part, 0, out, at, part.length);
            at += part.length;
        }
        return out;
    }
}
