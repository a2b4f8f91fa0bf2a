package com.zentrovia.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import static com.zentrovia.test.Wire.buffer;
import static com.zentrovia.test.Wire.bytes;
import static com.zentrovia.test.Wire.concat;
import static com.zentrovia.test.Wire.longs;
import static com.zentrovia.test.Wire.words;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import java.util.Arrays;
import java.util.Map;
import java.util.TreeMap;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * The event loop stays in one native frame for as long as it runs: local references and memory
 * must not grow with the number of events. Local references beyond the frame's capacity make
 * -Xcheck:jni print a warning, which fails the run; memory is measured here.
 */
@ExtendWith(HangGuard.class)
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

    /** Rounds of every event kind; each round has one authentication and one injection. */
    private static final int ROUNDS = 3_000;
    /** Leaking each authentication's token would add ROUNDS x 64 KiB, about 190 MiB. */
    private static final int TOKEN_BYTES = 64 * 1024;
    private static final int MIXED_WARM_UP = 500;

    private static byte[] event(int word, byte[]... payload) {
        return concat(words(word), concat(payload));
    }

    /** Events 3 to 16 but 12, in order, for one round. */
    private static byte[] round(int i, byte[] token) {
        return concat(
                event(3, words(i), longs(0x1122334455667788L, -i), buffer(token)),
                event(4, words(i)),
                event(5, bytes(1)),
                event(6, words(0, i)), event(7, words(0, i)), event(8, words(0, i)), event(9, words(0, i)),
                event(10, words(1, i), buffer(bytes(1, 2, 3)), buffer(bytes(4, 5))),
                event(11, bytes(0xC0, 0x50)),
                event(13, words(0, i)), event(14, words(0, i)), event(15, words(0, i)), event(16, words(0, i)));
    }

    /**
     * Every event kind in one call, with thousands of authentication results and injection
     * requests: each turn must delete the array it passed (event 3) or got back (event 12), or the
     * frame's 32 local references overflow and -Xcheck:jni's warning fails the run; and it must
     * free each authentication's token, or resident memory grows by the tokens' size. The daemon
     * reads each injection answer before it sends on.
     */
    @Test
    void everyEventKindWithThousandsOfAuthenticationsAndInjectionsInOneCall() throws Exception {
        Map<String, Integer> counts = new TreeMap<>();
        byte[] token = new byte[TOKEN_BYTES];
        for (int i = 0; i < token.length; i++) token[i] = (byte) (i * 13);
        byte[] injected = bytes(9, 8, 7, 6, 5);
        boolean[] tokensIntact = {true};
        Recorder counter = new Recorder() {
            @Override
            protected void record(String call) {
                counts.merge(call.substring(0, call.indexOf('(')), 1, Integer::sum);
            }

            @Override
            public void onAuthenticated(int result, long first, long second, byte[] data) {
                if (first != 0x1122334455667788L || second != -result || !Arrays.equals(token, data)) {
                    tokensIntact[0] = false;
                }
                record("auth()");
            }
        };
        counter.injectedImage = injected;
        try (Bridge.Connection connection = new Bridge.Connection(counter)) {
            Peer.captureLogs(false);
            int[] status = {99};
            Thread loop = new Thread(() -> status[0] = connection.zvtd.callbackHandlerNative());
            loop.start();
            long rssWarm = 0;
            for (int i = 0; i < ROUNDS; i++) {
                Peer.write(Peer.EVENT, concat(round(i, token), words(12)));
                assertArrayEquals(buffer(injected), Peer.readEvent(4 + injected.length),
                        "the answer to injection request " + i);
                if (i == MIXED_WARM_UP) rssWarm = Peer.rssKb();
            }
            long rssEnd = Peer.rssKb();
            Peer.endEvents();
            loop.join(10_000);
            Peer.captureLogs(true);
            assertTrue(!loop.isAlive(), "the loop did not end with the stream");
            assertEquals(1, status[0], "the loop ends when the daemon ends the stream");
            assertTrue(tokensIntact[0], "an authentication result arrived changed");
            for (String kind : new String[] {"auth", "authInfo", "userIdValid", "selftest", "checkerboard",
                    "imagequality", "imagecapacitance", "subscription", "dimensions", "inject", "resetpixel",
                    "afdcalibration", "afdcalibrationrubberstamp", "afdrubberstamp"}) {
                assertEquals(ROUNDS, counts.getOrDefault(kind, 0), kind);
            }
            long growth = rssEnd - rssWarm;
            System.out.printf("%d rounds of 14 events (%d-byte tokens): RSS %d kB after %d rounds, %d kB at the end%n",
                    ROUNDS, TOKEN_BYTES, rssWarm, MIXED_WARM_UP, rssEnd);
            assertTrue(growth < ALLOWED_GROWTH_KB, "RSS grew by " + growth + " kB across the authentications");
        }
    }
}
