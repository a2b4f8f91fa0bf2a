package com.zentrovia.bench;

/**
 * The benchmarks' native peer (libzvt_bench_peer.so): the far end of every channel, written with
 * plain POSIX calls, the hand-written limit loops, thread placement and the heap probe.
 */
final class BenchPeer {
    /** Channels: the library's connection, the pure-Java reader's, the limit loops'. */
    static final int LIBRARY = 0;
    static final int JAVA = 1;
    static final int LIMIT = 2;

    /** Event streams: test-result events (event 6), image-subscription events (event 10). */
    static final int TEST_RESULTS = 0;
    static final int IMAGES = 1;

    private BenchPeer() {}

    /** Listens at path as the HAL daemon; serves one client. Null, or what failed. */
    static native String startDaemon(String path);

    /** Listens at path for the pure-Java reader: its command, then its event connection. */
    static native String startJavaPeer(String path);

    /** Waits until the listener started last has served its clients. Null, or what failed. */
    static native String awaitClients();

    /** Makes the socketpairs of the limit loops. Null, or what failed. */
    static native String openLimitChannels();

    /** Starts writing count events of a kind (image size in bytes) on a channel. */
    static native void produce(int channel, int kind, int size, long count);

    /**
     * Lets every channel's socket hold up to bytes of unread events, for the pre-filled runs;
     * returns what the smallest of them may hold.
     */
    static native int enlargeSendBuffers(int bytes);

    /** Waits until the last request on a channel is written; false when writing failed. */
    static native boolean awaitProduced(int channel);

    /** Command words answered on a channel so far. */
    static native long commandsAnswered(int channel);

    /** Closes every peer end; call after the library and the Java reader closed theirs. */
    static native void shutdown();

    /** The limit loop of selftestNative: its debug record, then a poll-then-transfer command
     * round trip on the limit channel: 0, or -1. */
    static native int limitRoundTrip();

    /** The limit event loop on the limit channel, delivering to zvtd's callbacks: 0, or -1. */
    static native int limitEventLoop(Object zvtd);

    /** Pins the calling thread to the measured thread's CPU. */
    static native void pinMeasuredThread();

    static native boolean heapProbeInstalled();

    static native void heapProbeBegin();

    /** Peak bytes, live bytes, allocations and overflow flag since heapProbeBegin. */
    static native long[] heapProbeEnd();
}
