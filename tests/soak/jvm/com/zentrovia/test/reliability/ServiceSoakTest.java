package com.zentrovia.test.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.zentrovia.service.NavigationConfig;
import com.zentrovia.system.ZvtD;
import com.zentrovia.test.Bridge;
import com.zentrovia.test.Peer;
import java.io.File;
import java.io.IOException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.locks.LockSupport;
import org.junit.jupiter.api.Test;

/**
 * The library in the shape of a system service, in one JVM under -Xcheck:jni: eight binder
 * threads call every command native with arguments whose answers zvt_simulator derives from them
 * (--derived-answers), one thread runs the event loop over a steady random event stream whose
 * events carry sequence numbers (--sequence-events, --event-rate), another cancels at random,
 * and a controller releases and reopens the connection every 1 to 5 s and kills the simulator
 * (SIGKILL) and starts it again every 5 to 20 s. A caller refused because a cut frame left the
 * command channel out of step has the controller release and reopen at once, as the library asks.
 * ZVT_SERVICE_SOAK_SECONDS sets the length of the run (default 60); ZVT_SERVICE_SOAK_DAEMON_LOG
 * names a file for the simulator's log (large: one line per exchange), which is discarded by
 * default.
 *
 * It fails on a wrong answer (a status, value or record that is not the caller's own), an event
 * made up, repeated or cut, or more lost than cut loop runs, an "unknown message" from the loop,
 * a call longer than the bound (100 times the worst call of the first, undisturbed tenth of the
 * run), descriptors not back to their count after the last release, or memory that grows: RSS
 * at the end more than 16 bytes per operation (call or event) of the second half above RSS
 * half-way, which a leak of the smallest allocation per operation would exceed.
 */
class ServiceSoakTest {
    private static final String SIMULATOR = System.getProperty("zvt.simulator");
    private static final int CALLERS = 8;
    private static final int EVENT_RATE = 2000;
    private static final long SEED = 20261226;
    private static final long CALL_BOUND_FACTOR = 100;
    private static final long LEAK_BYTES_PER_OPERATION = 16;
    private static final int KEPT_REPORTS = 20;
    /** Log texts counted: the loop reading a payload as an event word; a cut frame's refusal. */
    private static final String UNKNOWN_MESSAGE = "callbackHandlerNative unknown message";
    private static final String OUT_OF_STEP = "command channel out of step after a cut frame";

    private final SequencedEvents events = new SequencedEvents();
    private final ZvtD zvtd = new ZvtD(events);

    private volatile boolean stop;
    /** Odd while the controller releases, reopens or restarts the daemon; bumped around each. */
    private final AtomicLong epoch = new AtomicLong();
    /** Set once the first tenth is over: cancels, reopens and restarts begin. */
    private volatile boolean disturbing;
    private volatile long callBoundNs = Long.MAX_VALUE;

    private final AtomicLong calls = new AtomicLong();
    private final AtomicLong callsEndedEarly = new AtomicLong();
    private final AtomicLong wrongAnswers = new AtomicLong();
    private final AtomicLong cancels = new AtomicLong();
    private final AtomicLong loopRuns = new AtomicLong();
    /** Calls refused because a cut frame left the command channel out of step. */
    private final AtomicLong refusedOutOfStep = new AtomicLong();
    /** Set by a caller refused that way: the controller releases and reopens, as a service must. */
    private volatile boolean outOfStep;
    private long outOfStepReopens;
    private final AtomicLong worstWarmupNs = new AtomicLong();
    private final AtomicLong worstCallNs = new AtomicLong();
    private final AtomicLong callsOverBound = new AtomicLong();
    private final AtomicLongArray inFlightSince = new AtomicLongArray(CALLERS);
    private final String[] inFlightName = new String[CALLERS];
    private final List<String> reports = new ArrayList<>();
    private long reopens;
    private long restarts;
    private volatile Process daemon;

    /** The event loop's gate: which connection is open, and whether the loop is in the native. */
    private final Object gate = new Object();
    private long generation;
    private boolean connectionOpen;
    private boolean loopInNative;

    private synchronized void report(String what) {
        if (reports.size() < KEPT_REPORTS) reports.add(what);
    }

    private static long seconds() {
        String text = System.getenv("ZVT_SERVICE_SOAK_SECONDS");
        return text == null || text.isEmpty() ? 60 : Long.parseLong(text);
    }

    @Test
    void aServiceOfEightBinderThreadsGetsItsOwnAnswersAndWholeEvents() {
        long seconds = seconds();
        // The run, then a generous margin for the last joins: the test's own watchdog.
        try {
            assertTimeoutPreemptively(Duration.ofSeconds(seconds + 120), () -> soak(seconds));
        } finally {
            Process last = daemon;
            if (last != null) last.destroyForcibly();
        }
    }

    private void startDaemon() throws IOException {
        File errors = new File(System.getProperty("java.io.tmpdir"), "service-soak-simulator.err");
        // SIGKILL when the JVM goes, whatever ends it: no simulator outlives the test.
        daemon = new ProcessBuilder("setpriv", "--pdeathsig", "KILL", "--", SIMULATOR, "--socket", Bridge.SOCKET_PATH, "--derived-answers",
                "--sequence-events", "--event-rate", Integer.toString(EVENT_RATE),
                "--seed", Long.toString(SEED + restarts), "--respond", "start-imageinjection=ok")
                .redirectInput(new File("/dev/null"))
                .redirectOutput(System.getenv("ZVT_SERVICE_SOAK_DAEMON_LOG") != null
                        ? ProcessBuilder.Redirect.appendTo(new File(System.getenv("ZVT_SERVICE_SOAK_DAEMON_LOG")))
                        : ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.appendTo(errors))
                .start();
    }

    private void killDaemon() throws InterruptedException {
        daemon.destroyForcibly();
        daemon.waitFor();
    }

    /** openNative until the daemon takes the connection (it may still be starting). */
    private void open() {
        while (zvtd.openNative() != 0) {
            assertTrue(daemon.isAlive(), "the simulator died: see service-soak-simulator.err");
            Thread.yield();
        }
        synchronized (gate) {
            generation++;
            connectionOpen = true;
            gate.notifyAll();
        }
    }

    /** Stops the event loop as a service must before releaseNative, then releases. */
    private void release() throws InterruptedException {
        synchronized (gate) {
            connectionOpen = false;
            long since = System.nanoTime();
            while (loopInNative) {
                zvtd.callbackCancel();
                gate.wait(10);
                if (System.nanoTime() - since > callBoundNs) {
                    fail("the event loop did not return within " + callBoundNs / 1000 + " us of callbackCancel");
                }
            }
        }
        assertEquals(0, zvtd.releaseNative());
    }

    /**
     * Runs callbackHandlerNative while a connection is open: again at once after a cancel (-4) on
     * the same connection, else (the daemon gone, no connection) only on the next connection.
     */
    private void eventLoop() {
        long ranOn = 0;
        boolean runAgain = false;
        try {
            while (true) {
                synchronized (gate) {
                    while (!stop && !(connectionOpen && (generation != ranOn || runAgain))) gate.wait();
                    if (stop) return;
                    if (generation != ranOn) events.newConnection();
                    ranOn = generation;
                    loopInNative = true;
                }
                int status = zvtd.callbackHandlerNative();
                loopRuns.incrementAndGet();
                runAgain = status == -4;
                if (runAgain) events.loopCancelled();
                synchronized (gate) {
                    loopInNative = false;
                    gate.notifyAll();
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private void soak(long seconds) throws Exception {
        Bridge.load();
        Bridge.assumeSocketDirectory();
        assertTrue(DerivedAnswers.codeIndex(DerivedAnswers.key(26)) != 0, "get-sensor-info is answered OK");
        Peer.captureLogs(false);
        Peer.countMatching(UNKNOWN_MESSAGE, OUT_OF_STEP);
        startDaemon();
        // One open, a call of each kind and a release first, so that the count of descriptors is
        // taken with every class and library of the run already loaded.
        open();
        SplittableRandom warm = new SplittableRandom(SEED);
        for (int i = 0; i < 4 * Operation.values().length; i++) call(-1, Operation.values()[i % Operation.values().length], warm);
        release();
        final int fdsBefore = Peer.openFdCount();

        Thread loop = new Thread(this::eventLoop, "event-loop");
        loop.setDaemon(true);
        loop.start();
        open();
        Thread[] callers = new Thread[CALLERS];
        for (int i = 0; i < CALLERS; i++) {
            final int index = i;
            callers[i] = new Thread(() -> caller(index), "binder-" + i);
            callers[i].setDaemon(true);
            callers[i].start();
        }
        Thread canceller = new Thread(this::canceller, "canceller");
        canceller.setDaemon(true);
        canceller.start();

        SplittableRandom random = new SplittableRandom(SEED + 1);
        final long start = System.nanoTime();
        final long warmupEnd = start + seconds * 1_000_000_000L / 10;
        final long end = start + seconds * 1_000_000_000L;
        while (System.nanoTime() < warmupEnd) {
            watchInFlight();
            Thread.sleep(10);
        }
        callBoundNs = CALL_BOUND_FACTOR * worstWarmupNs.get();
        final long rssAfterWarmup = Peer.rssKb();
        final long half = warmupEnd + (end - warmupEnd) / 2;
        long rssAtHalf = -1;
        long operationsAtHalf = -1;
        disturbing = true;
        long nextReopen = System.nanoTime() + millis(random, 1000, 5000);
        long nextRestart = System.nanoTime() + millis(random, 5000, 20000);
        List<Long> rssSamples = new ArrayList<>(List.of(rssAfterWarmup));
        long nextSample = System.nanoTime() + 10_000_000_000L;
        while (System.nanoTime() < end && !stop) {
            long now = System.nanoTime();
            if (now >= nextRestart) {
                epoch.incrementAndGet();
                killDaemon();
                restarts++;
                startDaemon();
                release();
                open();
                reopens++;
                epoch.incrementAndGet();
                nextRestart = System.nanoTime() + millis(random, 5000, 20000);
            } else if (now >= nextReopen || outOfStep) {
                if (outOfStep) outOfStepReopens++;
                outOfStep = false;
                epoch.incrementAndGet();
                release();
                open();
                reopens++;
                epoch.incrementAndGet();
                nextReopen = System.nanoTime() + millis(random, 1000, 5000);
            }
            if (rssAtHalf < 0 && now >= half) {
                rssAtHalf = Peer.rssKb();
                operationsAtHalf = calls.get() + events.delivered;
            }
            if (now >= nextSample) {
                rssSamples.add(Peer.rssKb());
                nextSample += 10_000_000_000L;
            }
            watchInFlight();
            Thread.sleep(5);
        }
        stop = true;
        List<String> hung = new ArrayList<>();
        // Every caller's last call ends within the bound, or it hangs.
        long joinDeadline = System.nanoTime() + 2 * callBoundNs;
        for (Thread caller : callers) {
            caller.join(Math.max((joinDeadline - System.nanoTime()) / 1_000_000, 1));
            if (caller.isAlive()) hung.add(caller.getName() + " in " + inFlightName[index(caller)]);
        }
        canceller.join();
        // The release cancels a call that hangs, should there be one.
        release();
        for (Thread caller : callers) caller.join(10_000);
        synchronized (gate) {
            gate.notifyAll();
        }
        loop.join(10_000);
        final int fdsAfter = Peer.openFdCount();
        final long rssEnd = Peer.rssKb();
        rssSamples.add(rssEnd);
        final long lateOperations = calls.get() + events.delivered - operationsAtHalf;
        killDaemon();
        long unknownMessages = Peer.matchingCount(0);
        Peer.countMatching();
        List<String> unknownLines = new ArrayList<>();
        Peer.logs().forEach(record -> {
            if (unknownLines.size() < 5 && record.message().contains(UNKNOWN_MESSAGE)) unknownLines.add(record.toString());
        });
        Peer.captureLogs(true);

        System.out.printf("service soak, %d s, %d binder threads: %d calls (%d ended early by a cancel, "
                + "a release or the daemon's death), %d wrong answers; %d events delivered (%d numbered, "
                + "%d lost to cut loop runs, %d injection requests), %d made up or cut, %d unknown "
                + "messages; %d cancels, %d loop runs, %d reopens (%d after a call refused out of step, "
                + "%d such calls), %d daemon restarts; worst call "
                + "%d us (bound %d us = %d x %d us, the worst of the first tenth), %d over it; "
                + "RSS %d kB after the first tenth, %d kB half-way, %d kB at the end (samples %s); descriptors %d "
                + "before the first open, %d after the last release%n",
                seconds, CALLERS, calls.get(), callsEndedEarly.get(), wrongAnswers.get(),
                events.delivered, events.numbered, events.lost, events.injections, events.bad,
                unknownMessages, cancels.get(), loopRuns.get(), reopens, outOfStepReopens,
                refusedOutOfStep.get(), restarts,
                worstCallNs.get() / 1000, callBoundNs / 1000, CALL_BOUND_FACTOR,
                worstWarmupNs.get() / 1000, callsOverBound.get(), rssAfterWarmup, rssAtHalf, rssEnd,
                rssSamples, fdsBefore, fdsAfter);
        reports.forEach(line -> System.out.println("  wrong answer: " + line));
        events.reports.forEach(line -> System.out.println("  event: " + line));
        unknownLines.forEach(line -> System.out.println("  log: " + line));

        assertEquals(List.of(), hung, "calls that never returned on an open connection");
        assertEquals(0, wrongAnswers.get(), "wrong answers: " + reports);
        assertEquals(0, events.bad, "events made up or cut: " + events.reports);
        assertEquals(0, unknownMessages, "the event loop read a payload as an event word: " + unknownLines);
        assertEquals(0, callsOverBound.get(), "calls longer than " + callBoundNs / 1000 + " us");
        assertEquals(fdsBefore, fdsAfter, "descriptors left open");
        // The second half of the run: the JIT, the heap and the allocator's arenas have settled.
        long grownKb = rssEnd - rssAtHalf;
        long allowedKb = lateOperations * LEAK_BYTES_PER_OPERATION / 1024;
        assertTrue(grownKb < allowedKb, "RSS grew by " + grownKb + " kB over the " + lateOperations
                + " operations of the second half (" + allowedKb + " kB would be 16 bytes each)");
        assertTrue(reopens > 0 && (seconds < 30 || restarts > 0), "the run disturbed nothing");
        assertTrue(events.numbered > 0 && cancels.get() > 0, "no events or no cancels");
    }

    private static long millis(SplittableRandom random, int from, int to) {
        return random.nextLong(from, to) * 1_000_000L;
    }

    private static int index(Thread caller) {
        return Integer.parseInt(caller.getName().substring("binder-".length()));
    }

    /** A call still in flight longer than the bound counts now, should it never return. */
    private void watchInFlight() {
        long now = System.nanoTime();
        for (int i = 0; i < CALLERS; i++) {
            long since = inFlightSince.get(i);
            if (since != 0 && now - since > callBoundNs) {
                if (inFlightSince.compareAndSet(i, since, 0)) {
                    callsOverBound.incrementAndGet();
                    report(inFlightName[i] + " still running after " + (now - since) / 1000 + " us");
                    stop = true;
                }
            }
        }
    }

    private void canceller() {
        SplittableRandom random = new SplittableRandom(SEED + 2);
        while (!stop) {
            LockSupport.parkNanos(random.nextLong(0, 4_000_000));
            if (!disturbing) continue;
            zvtd.callbackCancel();
            cancels.incrementAndGet();
        }
    }

    private void caller(int index) {
        SplittableRandom random = new SplittableRandom(SEED + 100 + index);
        Operation[] operations = Operation.values();
        while (!stop) {
            call(index, operations[random.nextInt(operations.length)], random);
        }
    }

    /** One native call with its own expected answer; index -1 for the calls before the run. */
    private void call(int index, Operation operation, SplittableRandom random) {
        long epochBefore = epoch.get();
        long refusalsBefore = Peer.threadMatchingCount(1);
        long started = System.nanoTime();
        if (index >= 0) {
            inFlightName[index] = operation.name();
            inFlightSince.set(index, started);
        }
        Outcome outcome = operation.run(zvtd, random);
        long elapsed = System.nanoTime() - started;
        if (index < 0) return;
        boolean counted = inFlightSince.getAndSet(index, 0) != 0;
        calls.incrementAndGet();
        worstCallNs.accumulateAndGet(elapsed, Math::max);
        if (!disturbing) worstWarmupNs.accumulateAndGet(elapsed, Math::max);
        if (counted && elapsed > callBoundNs) {
            callsOverBound.incrementAndGet();
            report(operation + " took " + elapsed / 1000 + " us");
        }
        boolean undisturbed = (epochBefore & 1) == 0 && epoch.get() == epochBefore;
        if (Peer.threadMatchingCount(1) != refusalsBefore) {
            // Refused with -5 (or null, or -5 as a long) without an exchange: a cut frame left
            // the channel out of step until the release.
            refusedOutOfStep.incrementAndGet();
            outOfStep = true;
            undisturbed = false;
        }
        switch (outcome.verdict(undisturbed)) {
            case OWN: break;
            case EARLY: callsEndedEarly.incrementAndGet(); break;
            case WRONG:
                wrongAnswers.incrementAndGet();
                report(operation + ": " + outcome + (undisturbed ? "" : " (during a release or restart)"));
                break;
        }
    }

    enum Verdict { OWN, EARLY, WRONG }

    /** What a native returned and what its daemon answered. */
    interface Outcome {
        Verdict verdict(boolean undisturbed);
    }

    /**
     * A status: the caller's own, or one that ended the call early (-4 by a cancel; during a
     * release or a restart also -5, 1 or another failure of the channel). A 0 or -95 that is
     * not the caller's own is another command's answer, always.
     */
    record Status(int expected, int got) implements Outcome {
        public Verdict verdict(boolean undisturbed) {
            if (got == expected) return Verdict.OWN;
            if (got == 0 || got == DerivedAnswers.STATUS_EOPNOTSUPP) return Verdict.WRONG;
            if (got == -4) return Verdict.EARLY;
            return undisturbed ? Verdict.WRONG : Verdict.EARLY;
        }

        @Override public String toString() {
            return "returned " + got + " where its daemon answered " + expected;
        }
    }

    /** An object, array or value that is the caller's own, or none (the call ended early). */
    record Value(Object expected, Object got, boolean none) implements Outcome {
        public Verdict verdict(boolean undisturbed) {
            if (Arrays.deepEquals(new Object[] {expected}, new Object[] {got})) return Verdict.OWN;
            return none ? Verdict.EARLY : Verdict.WRONG;
        }

        @Override public String toString() {
            return "returned " + text(got) + " where its daemon answered " + text(expected);
        }

        private static String text(Object value) {
            return value instanceof int[] ids ? Arrays.toString(ids) : String.valueOf(value);
        }
    }

    private static byte[] bytes(SplittableRandom random, int max) {
        byte[] bytes = new byte[random.nextInt(max + 1)];
        for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) ('a' + random.nextInt(26));
        return bytes;
    }

    private static String text(SplittableRandom random, int max) {
        return new String(bytes(random, max), java.nio.charset.StandardCharsets.US_ASCII);
    }

    private static Status status(int command, byte[] payload, int got) {
        return new Status(DerivedAnswers.status(DerivedAnswers.key(command, payload)), got);
    }

    private static Status status(int command, int got) {
        return status(command, new byte[0], got);
    }

    /** Every command native, with the answer its daemon derives from its arguments. */
    enum Operation {
        SET_NAVIGATION_ENABLED {
            Outcome run(ZvtD z, SplittableRandom r) {
                boolean on = r.nextBoolean();
                return status(17, new DerivedAnswers.Payload().word(on ? 1 : 0).toByteArray(),
                        z.setNavigationEnabledNative(on));
            }
        },
        CONFIG_NAVIGATION {
            Outcome run(ZvtD z, SplittableRandom r) {
                NavigationConfig c = new NavigationConfig();
                c.mSwitchXY = r.nextBoolean();
                c.mFlipY = r.nextBoolean();
                c.mEnableX = r.nextBoolean();
                c.mSingleClickTimeMin = r.nextInt();
                c.mImgMinMoveRight = r.nextInt();
                c.mSubareaMinMoveRight = r.nextInt();
                return status(18, DerivedAnswers.navigationRecord(c), z.configNavigationNative(c));
            }
        },
        GET_NAVIGATION_CONFIG {
            Outcome run(ZvtD z, SplittableRandom r) {
                int key = DerivedAnswers.key(19);
                NavigationConfig expected = DerivedAnswers.codeIndex(key) == 0 ? DerivedAnswers.navigationConfig(key) : null;
                NavigationConfig got = z.getNavigationConfigNative();
                return new Value(expected, got, got == null);
            }
        },
        VERIFY_USER {
            Outcome run(ZvtD z, SplittableRandom r) {
                byte[] user = bytes(r, 24);
                String label = text(r, 16);
                return status(2, DerivedAnswers.verifyPayload(user, label), z.verifyUserNative(user, label));
            }
        },
        AUTHENTICATOR_CANCEL {
            Outcome run(ZvtD z, SplittableRandom r) { return status(3, z.authenticatorCancelNative()); }
        },
        IS_USER_ID_VALID {
            Outcome run(ZvtD z, SplittableRandom r) {
                byte[] user = bytes(r, 24);
                return status(4, new DerivedAnswers.Payload().block(user).toByteArray(), z.isUserIDValidNative(user));
            }
        },
        CAPTURE_IMAGE {
            Outcome run(ZvtD z, SplittableRandom r) {
                boolean first = r.nextBoolean();
                boolean second = r.nextBoolean();
                int flags = (first ? 1 : 0) | (second ? 2 : 0);
                return status(6, new DerivedAnswers.Payload().word(flags).toByteArray(), z.captureImageNative(first, second));
            }
        },
        SENSOR_TEST_CANCEL {
            Outcome run(ZvtD z, SplittableRandom r) { return status(7, z.sensorTestCancelNative()); }
        },
        /** The thirteen natives that return 0 whatever the daemon answers, one picked per call. */
        ALWAYS_ZERO {
            Outcome run(ZvtD z, SplittableRandom r) {
                int got = switch (r.nextInt(13)) {
                    case 0 -> z.selftestNative();
                    case 1 -> z.checkerboardtestNative();
                    case 2 -> z.imagequalitytestNative();
                    case 3 -> z.imagecapacitancetestNative();
                    case 4 -> z.resetpixeltestNative();
                    case 5 -> z.afdcalibrationtestNative();
                    case 6 -> z.afdcalibrationrubberstamptestNative();
                    case 7 -> z.afdrubberstamptestNative();
                    case 8 -> z.startImageSubscriptionNative();
                    case 9 -> z.stopImageSubscriptionNative();
                    case 10 -> z.getSensorDimensionsNative();
                    case 11 -> z.startImageInjectionNative();
                    default -> z.stopImageInjectionNative();
                };
                return new Status(0, got);
            }
        },
        LEGACY_DB_PRE_UPGRADE {
            Outcome run(ZvtD z, SplittableRandom r) {
                int key = DerivedAnswers.key(15);
                long expected = DerivedAnswers.codeIndex(key) == 0 ? DerivedAnswers.preUpgradeValue(key) : 0;
                long got = z.legacyDbPreUpgradeNative();
                // 0 when the value's read ended early, the read's status when the code's did.
                return new Value(expected, got, got == 0 || got == -4 || got == 1 || (got < 0 && got > -150));
            }
        },
        LEGACY_DB_UPGRADE {
            Outcome run(ZvtD z, SplittableRandom r) {
                byte[] data = bytes(r, 32);
                int value = r.nextInt();
                String path = text(r, 20);
                int key = DerivedAnswers.key(16, DerivedAnswers.upgradePayload(data, value, path));
                int[] ids = DerivedAnswers.upgradeIds(key);
                int[] expected = DerivedAnswers.codeIndex(key) == 0 && ids.length > 0 ? ids : null;
                int[] got = z.legacyDbUpgradeNative(data, value, path);
                return new Value(expected, got, got == null);
            }
        },
        GET_SENSOR_INFO {
            Outcome run(ZvtD z, SplittableRandom r) {
                // Its derived code is not OK (checked before the run): any object is made of
                // another command's reply.
                Object got = z.getSensorInfoNative();
                return new Value(null, got, got == null);
            }
        };

        abstract Outcome run(ZvtD z, SplittableRandom r);
    }
}
