package com.zentrovia.bench;

import com.zentrovia.service.ZentroviaService;
import com.zentrovia.system.ZvtD;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * JVM benchmarks of the library's two hot paths, each side by side with a pure-Java baseline and
 * with the hand-written limit loop: events per second delivered by callbackHandlerNative to a Java
 * callback (test-result events, 64 KiB image events), and selftestNative's round trip.
 *
 * <p>Every round runs the three ways one after another, on the same peer, in slices whose order
 * changes from slice to slice (ORDERS); warm-up rounds come first and are not counted. The figures are
 * medians over the rounds, the ratios medians of the rounds' own ratios. Then the heap pass: the
 * native heap of the event loop's thread (through the heap probe, which must be preloaded) and
 * its Java allocation, for growing numbers of events.
 *
 * <p>Prints tab-separated lines for scripts/bench.sh: "row" lines (label, kind, size, ours,
 * baseline and limit in ns per item, ours/baseline and ours/limit as time ratios, target, the
 * first and third quartiles of ours/limit over the rounds, then ours/limit in CPU time of the
 * measured thread: median, first and third quartile, and the 95 % confidence interval of the
 * median, then ours/baseline in CPU time: median, first and third quartile), "round" lines (label, round, then ours, baseline and limit per item in wall time, in
 * CPU time and in user CPU time of the measured thread, ns) and
 * "heap" lines (label, items, native peak, native bytes left, native allocations, Java bytes
 * allocated per item, Java heap kept after a full collection).
 *
 * <p>System properties: zvt.library, zvt.bench.peer (paths of the two libraries),
 * zvt.bench.rounds (default 11), zvt.bench.warmup (default 5), zvt.bench.scale (items per round,
 * as a fraction of the default; default 1), zvt.bench.only (runs only the rows whose label holds
 * this text; the heap pass runs always).
 */
public final class JvmBench {
    private static final String SOCKET_PATH = "/data/zvt/socket";
    private static final int IMAGE_BYTES = 64 * 1024;
    private static final int SELFTEST_RESULT = 5;
    /** Slices of a round (see sideBySide). */
    private static final int SLICES = 10;
    /**
     * The order of the three ways in consecutive slices: the six orders in turn, so that each way
     * runs first, second and third equally often and straight after each of the other two
     * equally often (a way meets the socket and the caches as the way before it left them).
     */
    private static final int[][] ORDERS = {
        {0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};

    /** One way of handling items: handles count items, or throws. */
    private interface Way {
        void run(long count) throws Exception;
    }

    /** Counts what the callbacks deliver and interrupts the loop's thread at the last item. */
    private static final class Counter implements ZvtD.Listener {
        long target;
        long count;
        long wrong;
        int imageBytes;
        boolean interruptAtTarget;

        void expect(long items, int bytes, boolean interrupt) {
            target = items;
            count = 0;
            wrong = 0;
            imageBytes = bytes;
            interruptAtTarget = interrupt;
        }

        @Override
        public void onSelftestResult(int result) {
            if (result != SELFTEST_RESULT) wrong++;
            arrived();
        }

        @Override
        public void onImageSubscriptionResult(byte[] images, int imageState, int imageSequenceNumber,
                byte[] deadPixels) {
            if (images.length != imageBytes || deadPixels.length != 0) wrong++;
            arrived();
        }

        private void arrived() {
            if (++count == target && interruptAtTarget) Thread.currentThread().interrupt();
        }

        void check(String way) {
            if (count != target || wrong != 0) {
                throw new IllegalStateException(way + ": " + count + " of " + target
                        + " items delivered, " + wrong + " wrong");
            }
        }
    }

    private final int rounds = Integer.getInteger("zvt.bench.rounds", 11);
    private final int warmup = Integer.getInteger("zvt.bench.warmup", 5);
    private final String only = System.getProperty("zvt.bench.only", "");
    private final double scale = Double.parseDouble(System.getProperty("zvt.bench.scale", "1"));
    private final Counter counter = new Counter();
    private final ZvtD zvtd = new ZvtD(counter);
    private final List<String> lines = new ArrayList<>();
    private JavaReader reader;

    public static void main(String[] args) throws Exception {
        String library = required("zvt.library");
        System.load(required("zvt.bench.peer"));
        ZentroviaService.load(library);
        if (ZentroviaService.initNative() != 0) throw new IllegalStateException("initNative failed");
        BenchPeer.pinMeasuredThread();
        new JvmBench().run();
    }

    private static String required(String property) {
        String value = System.getProperty(property);
        if (value == null) throw new IllegalArgumentException("-D" + property + " is required");
        return value;
    }

    private static void ok(String error) {
        if (error != null) throw new IllegalStateException(error);
    }

    private long items(long base) {
        return Math.max(1, Math.round(base * scale));
    }

    private void run() throws Exception {
        ok(BenchPeer.startDaemon(SOCKET_PATH));
        if (zvtd.openNative() != 0) throw new IllegalStateException("openNative failed");
        ok(BenchPeer.awaitClients());

        Path dir = Files.createTempDirectory("zvt-bench");
        Path javaSocket = dir.resolve("java.sock");
        try {
            ok(BenchPeer.startJavaPeer(javaSocket.toString()));
            UnixDomainSocketAddress address = UnixDomainSocketAddress.of(javaSocket);
            try (SocketChannel commands = SocketChannel.open(address);
                    SocketChannel events = SocketChannel.open(address)) {
                ok(BenchPeer.awaitClients());
                reader = new JavaReader(commands, events);
                ok(BenchPeer.openLimitChannels());

                roundTrips();
                events("JVM: test-result events, callbackHandlerNative vs pure-Java reader",
                        BenchPeer.TEST_RESULTS, 0, items(20_000), "cpu1.02");
                // 1000 images a way: a round's three ways allocate about 200 MiB of arrays,
                // well within the young generation that run.sh fixes.
                events("JVM: 64 KiB image events, callbackHandlerNative vs pure-Java reader",
                        BenchPeer.IMAGES, IMAGE_BYTES, items(1_000), "cpu1.02");
                prefilledEvents("JVM: 64 KiB image events, pre-filled socket", IMAGE_BYTES,
                        items(1_000), "cpu1.02");
                heap("JVM: 64 KiB image events", BenchPeer.IMAGES, IMAGE_BYTES,
                        new long[] {1, 100, items(10_000)});
                heap("JVM: test-result events", BenchPeer.TEST_RESULTS, 0,
                        new long[] {1, 1_000, items(100_000)});
            } finally {
                zvtd.releaseNative();
            }
            BenchPeer.shutdown();
        } finally {
            // The Java peer's socket and its directory go also when a benchmark fails.
            Files.deleteIfExists(javaSocket);
            Files.deleteIfExists(dir);
        }
        lines.forEach(System.out::println);
    }

    private void roundTrips() throws Exception {
        long count = items(2_000);
        Way ours = n -> {
            long before = BenchPeer.commandsAnswered(BenchPeer.LIBRARY);
            for (long i = 0; i < n; i++) zvtd.selftestNative();
            // selftestNative returns 0 whatever happened; the daemon's count tells.
            long answered = BenchPeer.commandsAnswered(BenchPeer.LIBRARY) - before;
            if (answered != n) throw new IllegalStateException("selftestNative: " + answered + " of " + n);
        };
        Way base = n -> {
            for (long i = 0; i < n; i++) {
                if (!reader.roundTrip()) throw new IllegalStateException("Java ping-pong failed");
            }
        };
        Way limit = n -> {
            for (long i = 0; i < n; i++) {
                if (BenchPeer.limitRoundTrip() != 0) throw new IllegalStateException("limit round trip failed");
            }
        };
        // Bound 1.03: the command exchange's lock and reply tracking, which the contract requires
        // besides the system calls (docs/performance.md, "Round trips on a fast host").
        sideBySide("JVM: selftestNative round trip vs pure-Java ping-pong", "time", 0, count,
                "cpu1.03", ours, base, limit);
    }

    private void events(String label, int kind, int size, long count, String target) throws Exception {
        Way ours = n -> {
            counter.expect(n, size, true);
            BenchPeer.produce(BenchPeer.LIBRARY, kind, size, n);
            int status = zvtd.callbackHandlerNative();
            if (status != 0) throw new IllegalStateException("callbackHandlerNative returned " + status);
            counter.check("callbackHandlerNative");
            if (!BenchPeer.awaitProduced(BenchPeer.LIBRARY)) throw new IllegalStateException("peer failed");
        };
        Way base = n -> {
            counter.expect(n, size, false);
            BenchPeer.produce(BenchPeer.JAVA, kind, size, n);
            reader.deliver(n, counter);
            counter.check("pure-Java reader");
            if (!BenchPeer.awaitProduced(BenchPeer.JAVA)) throw new IllegalStateException("peer failed");
        };
        Way limit = n -> {
            counter.expect(n, size, true);
            BenchPeer.produce(BenchPeer.LIMIT, kind, size, n);
            int status = BenchPeer.limitEventLoop(zvtd);
            if (status != 0) throw new IllegalStateException("limit event loop returned " + status);
            counter.check("limit event loop");
            if (!BenchPeer.awaitProduced(BenchPeer.LIMIT)) throw new IllegalStateException("peer failed");
        };
        sideBySide(label, kind == BenchPeer.IMAGES ? "bytes" : "events", size, count, target, ours,
                base, limit);
    }

    /**
     * Image events with the socket already holding all of a way's events before its timed part,
     * so that the producer's pace is out of the measurement: as many as the sockets can hold, at
     * most count.
     */
    private void prefilledEvents(String label, int size, long count, String target) throws Exception {
        long frameBytes = 4 * 5L + size;
        long wanted = Math.min(count, 64L * 1024 * 1024 / frameBytes);
        long held = BenchPeer.enlargeSendBuffers((int) (wanted * frameBytes + 65536)) / frameBytes;
        long n = Math.min(wanted, held - 1);
        if (n < 16) {
            // Without root the socket buffers stay small (net.core.wmem_max).
            System.err.println(label + ": skipped, the sockets hold only " + held + " events");
            return;
        }
        int[] channels = {BenchPeer.LIBRARY, BenchPeer.JAVA, BenchPeer.LIMIT};
        Way[] fill = new Way[3];
        for (int way = 0; way < 3; way++) {
            int channel = channels[way];
            fill[way] = items -> {
                BenchPeer.produce(channel, BenchPeer.IMAGES, size, items);
                if (!BenchPeer.awaitProduced(channel)) throw new IllegalStateException("peer failed");
            };
        }
        Way ours = items -> {
            counter.expect(items, size, true);
            int status = zvtd.callbackHandlerNative();
            if (status != 0) throw new IllegalStateException("callbackHandlerNative returned " + status);
            counter.check("callbackHandlerNative");
        };
        Way base = items -> {
            counter.expect(items, size, false);
            reader.deliver(items, counter);
            counter.check("pure-Java reader");
        };
        Way limit = items -> {
            counter.expect(items, size, true);
            int status = BenchPeer.limitEventLoop(zvtd);
            if (status != 0) throw new IllegalStateException("limit event loop returned " + status);
            counter.check("limit event loop");
        };
        sideBySide(label, "bytes", size, n, target, fill, ours, base, limit);
    }

    /** Runs the three ways side by side and records the medians as one row. */
    private void sideBySide(String label, String kind, int size, long count, String target, Way... ways)
            throws Exception {
        sideBySide(label, kind, size, count, target, null, ways);
    }

    /**
     * The same, with prepare[way] (when not null) run before each way's timed part with the same
     * number of items.
     */
    private void sideBySide(String label, String kind, int size, long count, String target, Way[] prepare,
            Way... ways) throws Exception {
        if (!label.contains(only)) return;
        double[][] nsPerItem = new double[ways.length][rounds];
        double[][] cpuPerItem = new double[ways.length][rounds];
        double[][] userPerItem = new double[ways.length][rounds];
        java.lang.management.ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        // A round is SLICES slices, each running every way on count / SLICES items in an order
        // that changes from slice to slice: a slowdown of the machine that lasts a second or two
        // (this host has them) then falls on all ways of the round alike, not on one way.
        int slices = (int) Math.min(SLICES, count);
        long perSlice = count / slices;
        double items = (double) perSlice * slices;
        int turn = 0;
        for (int round = -warmup; round < rounds; round++) {
            // Every round starts on an empty young generation, which holds the whole round's
            // allocation (run.sh fixes its size): no collection falls into a timed part.
            System.gc();
            long[] elapsed = new long[ways.length];
            long[] cpu = new long[ways.length];
            long[] user = new long[ways.length];
            for (int slice = 0; slice < slices; slice++, turn++) {
                for (int step = 0; step < ways.length; step++) {
                    int way = ORDERS[turn % ORDERS.length][step];
                    if (prepare != null) prepare[way].run(perSlice);
                    long userStart = threads.getCurrentThreadUserTime();
                    long cpuStart = threads.getCurrentThreadCpuTime();
                    long start = System.nanoTime();
                    ways[way].run(perSlice);
                    elapsed[way] += System.nanoTime() - start;
                    cpu[way] += threads.getCurrentThreadCpuTime() - cpuStart;
                    user[way] += threads.getCurrentThreadUserTime() - userStart;
                }
            }
            if (round < 0) continue;
            for (int way = 0; way < ways.length; way++) {
                nsPerItem[way][round] = elapsed[way] / items;
                cpuPerItem[way][round] = cpu[way] / items;
                userPerItem[way][round] = user[way] / items;
            }
        }
        for (int round = 0; round < rounds; round++) {
            lines.add(String.join("\t", "round", label, Integer.toString(round),
                    number(nsPerItem[0][round]), number(nsPerItem[1][round]),
                    number(nsPerItem[2][round]), number(cpuPerItem[0][round]),
                    number(cpuPerItem[1][round]), number(cpuPerItem[2][round]),
                    number(userPerItem[0][round]), number(userPerItem[1][round]),
                    number(userPerItem[2][round])));
        }
        double[] vsBase = new double[rounds];
        double[] vsLimit = new double[rounds];
        double[] cpuVsLimit = new double[rounds];
        double[] cpuVsBase = new double[rounds];
        for (int round = 0; round < rounds; round++) {
            vsBase[round] = nsPerItem[0][round] / nsPerItem[1][round];
            vsLimit[round] = nsPerItem[0][round] / nsPerItem[2][round];
            cpuVsLimit[round] = cpuPerItem[0][round] / cpuPerItem[2][round];
            cpuVsBase[round] = cpuPerItem[0][round] / cpuPerItem[1][round];
        }
        lines.add(String.join("\t", "row", label, kind, Integer.toString(size),
                number(median(nsPerItem[0])), number(median(nsPerItem[1])),
                number(median(nsPerItem[2])), number(median(vsBase)), number(median(vsLimit)),
                target, number(quantile(vsLimit, 0.25)), number(quantile(vsLimit, 0.75)),
                number(median(cpuVsLimit)), number(quantile(cpuVsLimit, 0.25)),
                number(quantile(cpuVsLimit, 0.75)), number(medianBound(cpuVsLimit, false)),
                number(medianBound(cpuVsLimit, true)), number(median(cpuVsBase)),
                number(quantile(cpuVsBase, 0.25)), number(quantile(cpuVsBase, 0.75))));
    }

    /**
     * The event loop's heap for growing numbers of events: native blocks of its thread (peak,
     * left over, allocations) and Java bytes allocated per event, and the Java heap kept after a
     * full collection.
     */
    private void heap(String label, int kind, int size, long[] counts) {
        if (!BenchPeer.heapProbeInstalled()) {
            throw new IllegalStateException("the heap probe is not preloaded (LD_PRELOAD)");
        }
        com.sun.management.ThreadMXBean threads =
                (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
        // The JVM links a native method at its first call, allocating as it goes: heapProbeEnd
        // is called once beforehand, so that its linking is not counted as the loop's.
        BenchPeer.heapProbeBegin();
        BenchPeer.heapProbeEnd();
        for (long count : counts) {
            long heldBefore = heldAfterCollection();
            counter.expect(count, size, true);
            BenchPeer.produce(BenchPeer.LIBRARY, kind, size, count);
            // What reading the allocation counter itself costs, taken off the figure below.
            long first = threads.getCurrentThreadAllocatedBytes();
            long start = threads.getCurrentThreadAllocatedBytes();
            long readingCost = start - first;
            BenchPeer.heapProbeBegin();
            int status = zvtd.callbackHandlerNative();
            long[] nativeHeap = BenchPeer.heapProbeEnd();
            // The probe's result array is the only allocation here that is not the loop's.
            long allocated = threads.getCurrentThreadAllocatedBytes() - start - readingCost
                    - arrayBytes(nativeHeap.length * Long.BYTES);
            if (status != 0) throw new IllegalStateException("callbackHandlerNative returned " + status);
            counter.check("callbackHandlerNative");
            if (!BenchPeer.awaitProduced(BenchPeer.LIBRARY)) throw new IllegalStateException("peer failed");
            if (nativeHeap[3] != 0) throw new IllegalStateException("the heap probe ran out of slots");
            long held = heldAfterCollection() - heldBefore;
            lines.add(String.join("\t", "heap", label, Long.toString(count),
                    Long.toString(nativeHeap[0]), Long.toString(nativeHeap[1]),
                    Long.toString(nativeHeap[2]), number((double) allocated / count),
                    Long.toString(held)));
        }
    }

    /** Bytes of a Java array with a 16-byte header and this much data, 8-byte aligned. */
    private static long arrayBytes(long data) {
        return (16 + data + 7) / 8 * 8;
    }

    private static long heldAfterCollection() {
        System.gc();
        System.gc();
        return ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int middle = sorted.length / 2;
        return sorted.length % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }

    /**
     * A bound of the 95 % confidence interval of the median, free of any assumption about the
     * distribution: the order statistics of ranks floor(n/2 - 0.98 sqrt(n)) and
     * ceil(1 + n/2 + 0.98 sqrt(n)), counted from 1 and kept within 1 to n (scripts/bench.sh
     * uses the same ranks for the C rows).
     */
    private static double medianBound(double[] values, boolean upper) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        double half = 0.98 * Math.sqrt(n);
        int rank = upper ? (int) Math.ceil(1 + n / 2.0 + half) : (int) Math.floor(n / 2.0 - half);
        return sorted[Math.max(1, Math.min(n, rank)) - 1];
    }

    /** The p-quantile, interpolated between the two nearest ranks. */
    private static double quantile(double[] values, double p) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        double position = p * (sorted.length - 1);
        int below = (int) Math.floor(position);
        int above = Math.min(below + 1, sorted.length - 1);
        return sorted[below] + (position - below) * (sorted[above] - sorted[below]);
    }

    private static String number(double value) {
        return Double.toString(value);
    }
}
