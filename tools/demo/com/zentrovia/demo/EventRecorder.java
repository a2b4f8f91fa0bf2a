package com.zentrovia.demo;

import com.zentrovia.system.ZvtD;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Receives the event loop's callbacks (on the event loop's thread) and queues them for the
 * steps of the demo, which wait for the ones they expect.
 */
final class EventRecorder implements ZvtD.Listener {
    /** One callback: its name and what it received. */
    record Event(String name, Object[] values) {
        int intValue(int index) {
            return (Integer) values[index];
        }

        @Override
        public String toString() {
            StringBuilder text = new StringBuilder(name).append('(');
            for (int i = 0; i < values.length; ++i) {
                if (i > 0) text.append(", ");
                text.append(values[i] instanceof byte[] bytes ? bytes.length + " bytes" : String.valueOf(values[i]));
            }
            return text.append(')').toString();
        }
    }

    private final BlockingQueue<Event> events = new LinkedBlockingQueue<>();
    private volatile byte[] injectionAnswer;

    /** What the next image injection request is answered with (null: no image). */
    void answerInjectionWith(byte[] image) {
        injectionAnswer = image;
    }

    /**
     * Waits for the next callback of the given name; callbacks of other names that come first
     * are returned in skipped. Null when none came in time.
     */
    Event await(String name, long timeoutMillis, List<Event> skipped) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
        for (;;) {
            long left = deadline - System.nanoTime();
            Event event = left > 0 ? events.poll(left, TimeUnit.NANOSECONDS) : null;
            if (event == null || event.name().equals(name)) return event;
            skipped.add(event);
        }
    }

    Event await(String name, long timeoutMillis) throws InterruptedException {
        return await(name, timeoutMillis, new ArrayList<>());
    }

    /** Drops whatever has arrived so far. */
    void clear() {
        events.clear();
    }

    private void add(String name, Object... values) {
        events.add(new Event(name, values));
    }

    @Override public void onAuthenticated(int result, long first, long second, byte[] data) {
        add("authenticated", result, first, second, data);
    }
    @Override public void onAuthenticatedInfo(int info) { add("authenticated-info", info); }
    @Override public void onUserIdValid(boolean valid) { add("user-id-valid", valid); }
    @Override public void onSelftestResult(int result) { add("selftest", result); }
    @Override public void onCheckerboardtestResult(int result) { add("checkerboardtest", result); }
    @Override public void onImagequalitytestResult(int result) { add("imagequalitytest", result); }
    @Override public void onImagecapacitancetestResult(int result) { add("imagecapacitancetest", result); }
    @Override public void onResetpixeltestResult(int result) { add("resetpixeltest", result); }
    @Override public void onAfdcalibrationtestResult(int result) { add("afdcalibrationtest", result); }
    @Override public void onAfdcalibrationrubberstamptestResult(int result) {
        add("afdcalibrationrubberstamptest", result);
    }
    @Override public void onAfdrubberstamptestResult(int result) { add("afdrubberstamptest", result); }
    @Override public void onImageSubscriptionResult(byte[] images, int imageState, int imageSequenceNumber,
                                                    byte[] deadPixels) {
        add("frame", images, imageState, imageSequenceNumber, deadPixels);
    }
    @Override public void onSensorDimensions(int width, int height) { add("dimensions", width, height); }
    @Override public byte[] onImageInjectRequest(int a, int b, int c) {
        byte[] answer = injectionAnswer;
        add("inject-request", a, b, c, answer == null ? new byte[0] : answer);
        return answer;
    }
}
