package com.zentrovia.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/**
 * The event loop stays in one native frame for as long as it runs: local references and memory
 * must not grow with the number of events. Local references beyond the frame's capacity make
 * -Xcheck:jni print a warning, which fails the run; memory is measured here.
 */
class EventVolumeTest {
    private static final int EVENTS = 100_000;
    private static final int IMAGE_EVERY = 10;
    private static final int IMAGE_BYTES = 64 * 1024;
    /** Where the first measurement is taken: after the JIT and the heap have settled. */
    private static final int WARM_UP = 20_000;
    /** Leaking one image per image event would add about 500 MiB between both measurements. */
    private static final long ALLOWED_GROWTH_KB = 48 * 1024;

    @Test
    void hundredThousandEventsInOneCall() {
        long[] rss = new long[2];
        int[] images = {0};
        int[] results = {0};
        int[] expectedIndex = {0};
        Recorder counter = new Recorder() {
            @Override
            public void onImageSubscriptionResult(byte[] image, int state, int sequence, byte[] deadPixels) {
                check(sequence);
                assertEquals(IMAGE_BYTES, image.length);
                assertEquals((byte) (7 * 1000), image[1000]);
                assertEquals(16, deadPixels.length);
                images[0]++;
            }

            @Override
            public void onSelftestResult(int result) {
                check(result);
                results[0]++;
            }

            private void check(int index) {
                assertEquals(expectedIndex[0]++, index);
                if (index == WARM_UP) rss[0] = Peer.rssKb();
                if (index == EVENTS - 1) rss[1] = Peer.rssKb();
            }
        };
        try (Bridge.Connection connection = new Bridge.Connection(counter)) {
            // Count the records without keeping them, so that the capture does not grow either.
            Peer.captureLogs(false);
            long logsBefore = Peer.logCount();
            Peer.streamEvents(EVENTS, IMAGE_EVERY, IMAGE_BYTES);
            long started = System.nanoTime();
            int status = connection.zvtd.callbackHandlerNative();
            long elapsedMs = (System.nanoTime() - started) / 1_000_000;
            Peer.joinWriter();
            Peer.captureLogs(true);

            assertEquals(1, status, "the loop ends when the daemon ends the stream");
            assertEquals(EVENTS / IMAGE_EVERY, images[0]);
            assertEquals(EVENTS - EVENTS / IMAGE_EVERY, results[0]);
            // Entry, one name per event, entered and finished per image, the exit message.
            assertEquals(1 + EVENTS + 2L * images[0] + 1, Peer.logCount() - logsBefore);
            long growth = rss[1] - rss[0];
            System.out.printf("%d events (%d images of %d bytes) in %d ms; RSS %d kB after %d events, %d kB at the end%n",
                    EVENTS, images[0], IMAGE_BYTES, elapsedMs, rss[0], WARM_UP, rss[1]);
            assertTrue(growth < ALLOWED_GROWTH_KB, "RSS grew by " + growth + " kB");
        }
    }
}
