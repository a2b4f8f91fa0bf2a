package com.zentrovia.test;

import java.util.ArrayList;
import java.util.List;

/**
 * The test-only native library: a scripted HAL daemon written with plain POSIX calls, log
 * capture through liblog's logger hook, one-shot JNI failures, and process measurements.
 */
public final class Peer {
    public static final int COMMAND = 0;
    public static final int EVENT = 1;

    /** How the daemon answers a new client. */
    public static final int PASS_EVENT_CHANNEL = 0;
    public static final int CLOSE_WITHOUT_DESCRIPTOR = 1;
    public static final int SEND_DATA_WITHOUT_DESCRIPTOR = 2;

    static {
        System.load(System.getProperty("zvt.peer"));
        captureLogs(true);
    }

    private Peer() {}

    /** Installs the log capture; keep false counts records without keeping them. */
    public static native void captureLogs(boolean keep);
    private static native Object[] takeLogs();
    public static native long logCount();
    /**
     * From now on counts the records whose text contains texts[i] (at most four), in all and per
     * logging thread, and keeps the first 64 of them for {@link #logs}, also while the others are
     * not kept; no texts stops it.
     */
    public static native void countMatching(String... texts);
    /** Records that contained texts[pattern] since countMatching. */
    public static native long matchingCount(int pattern);
    /** The same, logged by the calling thread (since it started; take differences). */
    public static native long threadMatchingCount(int pattern);

    public static native boolean listen(String path, int mode);
    public static native void shutdown();
    public static native boolean awaitClient(int timeoutMs);
    public static native void write(int channel, byte[] bytes);
    public static native byte[] read(int channel, int n, int timeoutMs);
    public static native byte[] drain(int channel, int quietMs);
    public static native void endEvents();
    public static native void close(int channel);
    public static native void writeInBackground(int channel, byte[] prefix, long fillBytes);
    public static native void joinWriter();
    public static native void streamEvents(int count, int imageEvery, int imageBytes);

    public static native long rssKb();
    public static native int openFdCount();
    public static native int currentTid();
    public static native boolean awaitBlockedInPoll(int tid, int timeoutMs);

    public static native int callOnLoad(String library, boolean withoutEnvironment);
    public static native void throwException(String library, String className, String format, String text);
    public static native String jniUtilConstant(String library, String name);

    /** Makes the (skip + 1)-th later call of a JNI function on this thread fail once. */
    public static native void failNext(String function, int skip);
    /** Disarms a failure that has not happened; true when there was one. */
    public static native boolean disarm();
    /**
     * Records, on this thread, every SetBooleanField value and, unless clazz is null, the argument
     * of clazz's method (a single boolean parameter), as the library hands them to the VM (before
     * HotSpot normalises them).
     */
    public static native void watchBooleans(Class<?> clazz, String method);
    /** Stops recording; the values recorded, in order. */
    public static native int[] takeBooleans();
    /** Gives binder's "static native int bind(String library)" the library copy's binding step. */
    public static native void registerBinder(Class<?> binder);
    public static native void leakLocalRefs(int n);
    public static native void callWithoutCheck(Runnable runnable);

    /** The records logged since the last call. */
    public static List<LogRecord> logs() {
        Object[] parts = takeLogs();
        int[] priorities = (int[]) parts[0];
        String[] tags = (String[]) parts[1];
        String[] messages = (String[]) parts[2];
        List<LogRecord> records = new ArrayList<>();
        for (int i = 0; i < priorities.length; i++) {
            records.add(new LogRecord(priorities[i], tags[i], messages[i]));
        }
        return records;
    }

    public static byte[] readCommand(int n) {
        return read(COMMAND, n, 5000);
    }

    public static byte[] readEvent(int n) {
        return read(EVENT, n, 5000);
    }

    /** Whatever else the library sent on a channel (waits briefly for stragglers). */
    public static byte[] rest(int channel) {
        return drain(channel, 50);
    }
}
