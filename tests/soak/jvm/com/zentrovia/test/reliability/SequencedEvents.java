package com.zentrovia.test.reliability;

import com.zentrovia.system.ZvtD;
import java.util.ArrayList;
import java.util.List;

/**
 * Checks the events of zvt_simulator --sequence-events as the event loop delivers them: every
 * event on a channel takes the next number S; those that carry it have a payload derived from it
 * alone (M = S * 2654435761, a block's byte i is M + i), the others (validity, dimensions,
 * injection requests) keep their own and use up a number. On one connection the numbers must
 * rise; the numbers skipped, less the events delivered without one, are events lost, and a loop
 * run cut by a cancel may lose at most the one event it was reading. Anything else is an event
 * made up or cut: counted, never thrown (an exception would end the loop).
 */
final class SequencedEvents implements ZvtD.Listener {
    private static final int SENSOR_WIDTH = 128;
    private static final int SENSOR_HEIGHT = 160;
    private static final int KEPT_REPORTS = 20;

    // Touched by the event loop's thread only, and by the controller while the loop is stopped.
    private long last;
    private long unnumberedSince;
    private long lostOnConnection;
    private long cutRunsOnConnection;
    /** After an event made up or cut, the next good numbered event starts the count afresh. */
    private boolean resync;

    long delivered;
    long numbered;
    long lost;
    long injections;
    long bad;
    final List<String> reports = new ArrayList<>();

    /** A new connection: its channel numbers from 1 again. */
    void newConnection() {
        last = 0;
        unnumberedSince = 0;
        lostOnConnection = 0;
        cutRunsOnConnection = 0;
        resync = false;
    }

    /** The loop returned -4: it may have stopped inside an event, which is then dropped. */
    void loopCancelled() {
        cutRunsOnConnection++;
    }

    private void bad(String what) {
        bad++;
        resync = true;
        if (reports.size() < KEPT_REPORTS) reports.add(what);
    }

    private void numberedEvent(String name, long s, boolean payloadMatches) {
        delivered++;
        numbered++;
        if (!payloadMatches) {
            bad(name + " with a payload not derived from its number " + s + " (after " + last + ")");
            return;
        }
        if (resync) {
            // One corruption counts once: the numbers go on from here.
            resync = false;
            last = s;
            unnumberedSince = 0;
            lostOnConnection = cutRunsOnConnection;
            return;
        }
        long skipped = s - last - 1 - unnumberedSince;
        if (s <= last || skipped < 0) {
            bad(name + " " + s + " after " + last + " and " + unnumberedSince
                    + " events without a number: made up or repeated");
            return;
        }
        // A number further on than the cut runs can explain is made up too.
        if (lostOnConnection + skipped > cutRunsOnConnection) {
            bad(name + " " + s + " after " + last + ": " + (lostOnConnection + skipped) + " events "
                    + "lost on this connection, more than its " + cutRunsOnConnection + " cut loop runs");
            return;
        }
        lostOnConnection += skipped;
        lost += skipped;
        last = s;
        unnumberedSince = 0;
    }

    private void unnumberedEvent(String name, boolean payloadMatches) {
        delivered++;
        unnumberedSince++;
        if (!payloadMatches) bad(name + " with a payload the daemon never sends (after " + last + ")");
    }

    private static int mixed(long s) {
        return (int) (s * 2654435761L);
    }

    private static boolean filled(byte[] bytes, int start, long length) {
        if (bytes == null || bytes.length != length) return false;
        for (int i = 0; i < bytes.length; i++) {
            if (bytes[i] != (byte) (start + i)) return false;
        }
        return true;
    }

    private void testResult(String name, int result) {
        numberedEvent(name, Integer.toUnsignedLong(result), true);
    }

    @Override
    public void onAuthenticated(int result, long first, long second, byte[] data) {
        long s = Integer.toUnsignedLong(result);
        int m = mixed(s);
        long finger = (s << 32) | Integer.toUnsignedLong(m);
        numberedEvent("authenticated", s, first == finger && second == ~finger && filled(data, m, s % 32));
    }

    @Override
    public void onAuthenticatedInfo(int info) {
        numberedEvent("auth info", Integer.toUnsignedLong(info), true);
    }

    @Override
    public void onUserIdValid(boolean valid) {
        unnumberedEvent("user id valid", true);
    }

    @Override public void onSelftestResult(int r) { testResult("selftest", r); }
    @Override public void onCheckerboardtestResult(int r) { testResult("checkerboard", r); }
    @Override public void onImagequalitytestResult(int r) { testResult("image quality", r); }
    @Override public void onImagecapacitancetestResult(int r) { testResult("image capacitance", r); }
    @Override public void onResetpixeltestResult(int r) { testResult("reset pixel", r); }
    @Override public void onAfdcalibrationtestResult(int r) { testResult("afd calibration", r); }
    @Override public void onAfdcalibrationrubberstamptestResult(int r) { testResult("afd calibration rubber stamp", r); }
    @Override public void onAfdrubberstamptestResult(int r) { testResult("afd rubber stamp", r); }

    @Override
    public void onImageSubscriptionResult(byte[] images, int imageState, int imageSequenceNumber, byte[] deadPixels) {
        long s = Integer.toUnsignedLong(imageSequenceNumber);
        int m = mixed(s);
        numberedEvent("subscription", s,
                imageState == m && filled(images, m, s % 64) && filled(deadPixels, m, s % 16));
    }

    @Override
    public void onSensorDimensions(int width, int height) {
        unnumberedEvent("dimensions", width == SENSOR_WIDTH && height == SENSOR_HEIGHT);
    }

    @Override
    public byte[] onImageInjectRequest(int a, int b, int c) {
        injections++;
        unnumberedEvent("injection request", a == 1 && b == 0 && c == 1);
        return (injections & 1) == 0 ? null : new byte[] {(byte) injections, 2, 3};
    }
}
