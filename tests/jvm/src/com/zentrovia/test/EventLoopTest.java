package com.zentrovia.test;

import static com.zentrovia.test.LogRecord.debug;
import static com.zentrovia.test.LogRecord.error;
import static com.zentrovia.test.Wire.buffer;
import static com.zentrovia.test.Wire.bytes;
import static com.zentrovia.test.Wire.concat;
import static com.zentrovia.test.Wire.longs;
import static com.zentrovia.test.Wire.words;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zentrovia.service.ZentroviaService;
import com.zentrovia.system.ZvtD;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.api.extension.ExtendWith;

/** The event loop: every event word, its payload and callback, and every way the loop ends. */
@ExtendWith(HangGuard.class)
class EventLoopTest {
    private static final LogRecord ENTRY = debug("jint callbackHandlerNative(JNIEnv *, jobject)");
    private static final String SUBSCRIPTION = "int handleImageSubscriptionResult(JNIEnv *, jobject)";
    private static final String DIMENSIONS = "int handleGetSensorDimensionsResult(JNIEnv *, jobject)";
    private static final LogRecord INJECTION = debug("int handleImageInjection(JNIEnv *, jobject)");
    private static final byte[] NOTHING = new byte[0];
    /** The library's bound on a block's length, as its build set it. */
    private static final long MAX_BLOCK_BYTES = Long.parseLong(System.getProperty("zvt.maxBlockBytes"));
    /** What a JVM's RSS moves by around a call that allocates nothing (measured: under 2 MiB). */
    private static final long ALLOWED_NOISE_KB = 16 * 1024;

    private Bridge.Connection connection;

    @BeforeEach
    void connect() {
        connection = new Bridge.Connection();
    }

    @AfterEach
    void release() {
        if (connection != null) connection.close();
    }

    private static byte[] event(int word, byte[]... payload) {
        return concat(words(word), concat(payload));
    }

    private static LogRecord exiting(int status) {
        return error("thread exiting with error " + status + "\n");
    }

    /** Sends the events, ends the event stream, and runs the loop to its end. */
    private int runLoop(byte[]... events) {
        Peer.write(Peer.EVENT, concat(events));
        Peer.endEvents();
        return connection.zvtd.callbackHandlerNative();
    }

    @Test
    void everyEventReachesItsCallback() {
        connection.recorder.injectedImage = bytes(0x11, 0x22, 0x33);
        int status = runLoop(
                event(3, words(-7), longs(0x8000000000000001L, -1L), buffer(bytes(1, 2, 3))),
                event(4, words(0xFFFFFFFF)),
                event(5, bytes(1)),
                event(5, bytes(0)),
                event(6, words(0, 1)),
                event(7, words(0, 2)),
                event(8, words(0, 3)),
                event(9, words(0, 4)),
                event(10, words(-2, 77), buffer(bytes(9, 8)), buffer(bytes(0xFF))),
                event(11, bytes(0xC0, 0x50)),
                event(12),
                event(13, words(0, 5)),
                event(14, words(0, 6)),
                event(15, words(0, 7)),
                event(16, words(0, 8)));
        assertEquals(1, status);
        assertEquals(List.of(
                "auth(-7,-9223372036854775807,-1,[1, 2, 3])",
                "authInfo(-1)",
                "userIdValid(true)",
                "userIdValid(false)",
                "selftest(1)",
                "checkerboard(2)",
                "imagequality(3)",
                "imagecapacitance(4)",
                "subscription([9, 8],-2,77,[-1])",
                "dimensions(192,80)",
                "inject(1,0,1)",
                "resetpixel(5)",
                "afdcalibration(6)",
                "afdcalibrationrubberstamp(7)",
                "afdrubberstamp(8)"), connection.recorder.calls);
        assertEquals(List.of(ENTRY,
                debug("ZVTE_CB_AUTHENTICATED"),
                debug("ZVTE_CB_AUTHENTICATED_INFO"),
                debug("ZVTE_CB_IS_USER_ID_VALID"), debug("int handleIsUserIDValid(JNIEnv *, jobject)"),
                debug("ZVTE_CB_IS_USER_ID_VALID"), debug("int handleIsUserIDValid(JNIEnv *, jobject)"),
                debug("ZVTE_CB_SELFTESTRESULT"),
                debug("ZVTE_CB_CHECKERBOARDTESTRESULT"),
                debug("ZVTE_CB_IMAGEQUALITYTESTRESULT"),
                debug("ZVTE_CB_IMAGECAPACITANCETESTRESULT"),
                debug("ZVTE_CB_IMAGESUBSCRIPTIONRESULT"), debug(SUBSCRIPTION + ": entered"),
                debug(SUBSCRIPTION + ": finished"),
                debug("ZVTE_CB_GETSENSORDIMENSIONSRESULT"), debug(DIMENSIONS),
                debug("ZVTE_CB_INJECTIMAGE"), INJECTION,
                debug("ZVTE_CB_RESETPIXELRESULT"),
                debug("ZVTE_CB_AFDCALIBRATIONRESULT"),
                debug("ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT"),
                debug("ZVTE_CB_AFDRUBBERSTAMPRESULT"),
                exiting(1)), Peer.logs());
        // The injection answer: a length-prefixed buffer on the event channel, nothing else.
        assertArrayEquals(concat(words(3), bytes(0x11, 0x22, 0x33)), Peer.rest(Peer.EVENT));
        assertArrayEquals(NOTHING, Peer.rest(Peer.COMMAND));
    }

    /**
     * Any non-zero validity byte is true. The library hands the VM exactly JNI_TRUE (1), which a
     * VM that does not normalise booleans passes on unchanged.
     */
    @Test
    void everyNonZeroValidityByteIsTrue() {
        int[] bytes = {2, 255, 0, 1, 0x80};
        List<byte[]> events = new ArrayList<>();
        for (int b : bytes) events.add(event(5, bytes(b)));
        Peer.watchBooleans(ZvtD.class, "nativeIsUserIDValidCallback");
        int status = runLoop(events.toArray(new byte[0][]));
        int[] passed = Peer.takeBooleans();
        assertEquals(1, status);
        assertArrayEquals(new int[] {1, 1, 0, 1, 1}, passed);
        assertEquals(List.of("userIdValid(true)", "userIdValid(true)", "userIdValid(false)",
                "userIdValid(true)", "userIdValid(true)"), connection.recorder.calls);
    }

    @Test
    void testResultsCarryTheQualifierBit() {
        int[][] cases = {
            // event, qualifier, result, Java int
            {6, 0, 5, 5}, {6, 2, 5, 21}, {6, 1, 5, 21}, {7, 1, 5, 21}, {8, -1, 5, 21}, {9, 3, 0, 16},
            {13, 1, 5, 37}, {13, 2, 5, 21}, {13, 0, 5, 5}, {14, 1, 0, 32}, {15, -1, 5, 21},
            {16, 1, 5, 37}, {16, 0, 0x80000000, 0x80000000}, {16, 2, 0x80000000, 0x80000010},
            {14, 1, 32, 32}, {6, 1, 16, 16},
        };
        String[] names = {"selftest", "checkerboard", "imagequality", "imagecapacitance", null, null, null,
            "resetpixel", "afdcalibration", "afdcalibrationrubberstamp", "afdrubberstamp"};
        List<byte[]> events = new ArrayList<>();
        List<String> expected = new ArrayList<>();
        for (int[] c : cases) {
            events.add(event(c[0], words(c[1], c[2])));
            expected.add(names[c[0] - 6] + "(" + c[3] + ")");
        }
        assertEquals(1, runLoop(events.toArray(new byte[0][])));
        assertEquals(expected, connection.recorder.calls);
    }

    @Test
    void emptyBuffersBecomeEmptyArrays() {
        assertEquals(1, runLoop(event(3, words(1), longs(2, 3), buffer(NOTHING)),
                event(10, words(4, 5), buffer(NOTHING), buffer(NOTHING))));
        assertEquals(List.of("auth(1,2,3,[])", "subscription([],4,5,[])"), connection.recorder.calls);
        assertEquals(List.of(ENTRY, debug("ZVTE_CB_AUTHENTICATED"),
                debug("ZVTE_CB_IMAGESUBSCRIPTIONRESULT"), debug(SUBSCRIPTION + ": entered"),
                debug(SUBSCRIPTION + ": finished"), exiting(1)), Peer.logs());
    }

    @Test
    void injectionWithoutAnImageAnswersAnEmptyBufferAndGoesOn() {
        connection.recorder.injectedImage = null;
        assertEquals(1, runLoop(event(12), event(4, words(9))));
        assertEquals(List.of("inject(1,0,1)", "authInfo(9)"), connection.recorder.calls);
        assertArrayEquals(words(0), Peer.rest(Peer.EVENT));
    }

    @Test
    void injectionCallbackThatThrowsStillGetsAnAnswer() {
        connection.recorder.after = call -> {
            throw new IllegalStateException("no image today");
        };
        Peer.write(Peer.EVENT, concat(event(12), event(4, words(9))));
        IllegalStateException thrown = assertThrows(IllegalStateException.class, connection.zvtd::callbackHandlerNative);
        assertEquals("no image today", thrown.getMessage());
        assertArrayEquals(words(0), Peer.rest(Peer.EVENT));
        assertEquals(List.of(ENTRY, debug("ZVTE_CB_INJECTIMAGE"), INJECTION), Peer.logs());
        // The next event stayed on the channel for the next call.
        connection.recorder.after = call -> {};
        Peer.endEvents();
        assertEquals(1, connection.zvtd.callbackHandlerNative());
        assertEquals(List.of("inject(1,0,1)", "authInfo(9)"), connection.recorder.calls);
    }

    /**
     * An image whose elements the VM cannot supply is answered as no image, so that the daemon is
     * not left waiting; the VM's exception then ends the loop and reaches the caller.
     */
    @Test
    void injectionImageWithoutElementsIsAnsweredAsNoImage() {
        connection.recorder.injectedImage = bytes(1, 2, 3);
        connection.recorder.after = call -> Peer.failNext("GetByteArrayElements", 0);
        Peer.write(Peer.EVENT, concat(event(12), event(4, words(9))));
        OutOfMemoryError thrown = assertThrows(OutOfMemoryError.class, connection.zvtd::callbackHandlerNative);
        assertEquals("injected failure of GetByteArrayElements", thrown.getMessage());
        assertFalse(Peer.disarm());
        assertArrayEquals(words(0), Peer.rest(Peer.EVENT));
        assertEquals(List.of(ENTRY, debug("ZVTE_CB_INJECTIMAGE"), INJECTION), Peer.logs());
    }

    @Test
    void unknownEventWordsAreLoggedAndSkipped() {
        assertEquals(1, runLoop(words(2), words(17), words(-1), words(0), event(4, words(5))));
        assertEquals(List.of("authInfo(5)"), connection.recorder.calls);
        assertEquals(List.of(ENTRY,
                error("callbackHandlerNative unknown message: 2\n"),
                error("callbackHandlerNative unknown message: 17\n"),
                error("callbackHandlerNative unknown message: -1\n"),
                error("callbackHandlerNative unknown message: 0\n"),
                debug("ZVTE_CB_AUTHENTICATED_INFO"), exiting(1)), Peer.logs());
    }

    @Test
    void cancelEndsTheWaitAndTheNextCallWaitsAgain() throws Exception {
        int[] result = {0};
        int[] tid = {0};
        Thread loop = new Thread(() -> {
            tid[0] = Peer.currentTid();
            result[0] = connection.zvtd.callbackHandlerNative();
        });
        loop.start();
        while (tid[0] == 0) Thread.onSpinWait();
        assertTrue(Peer.awaitBlockedInPoll(tid[0], 5000));
        assertEquals(0, connection.zvtd.callbackCancel());
        loop.join(5000);
        assertFalse(loop.isAlive());
        assertEquals(-4, result[0]);
        assertEquals(List.of(ENTRY, exiting(-4)), Peer.logs());

        assertEquals(1, runLoop(event(6, words(0, 3))));
        assertEquals(List.of("selftest(3)"), connection.recorder.calls);
    }

    /**
     * A cancel inside an event's payload: the rest of that event is dropped by the next call,
     * with one message, and never reaches Java; the event after it arrives whole.
     */
    @Test
    void cancelInsideAnEventDropsItsRestInTheNextCall() throws Exception {
        byte[] cut = event(10, words(1, 2), buffer(bytes(9, 8, 7)), buffer(bytes(6, 5)));
        int at = 4 + 8 + 4 + 1;  // inside images_blob
        Peer.write(Peer.EVENT, Arrays.copyOfRange(cut, 0, at));
        int[] result = {0};
        int[] tid = {0};
        Thread loop = new Thread(() -> {
            tid[0] = Peer.currentTid();
            result[0] = connection.zvtd.callbackHandlerNative();
        });
        loop.start();
        while (tid[0] == 0) Thread.onSpinWait();
        assertTrue(Peer.awaitBlockedInPoll(tid[0], 5000));
        assertEquals(0, connection.zvtd.callbackCancel());
        loop.join(5000);
        assertFalse(loop.isAlive());
        assertEquals(-4, result[0]);
        assertEquals(List.of(ENTRY, debug("ZVTE_CB_IMAGESUBSCRIPTIONRESULT"), debug(SUBSCRIPTION + ": entered"),
                error(SUBSCRIPTION + ": zvte_get_byte_buffer_msg images_blob failed with error: -4"),
                debug(SUBSCRIPTION + ": finished"), exiting(-4)), Peer.logs());

        assertEquals(1, runLoop(Arrays.copyOfRange(cut, at, cut.length), event(6, words(0, 3))));
        assertEquals(List.of("selftest(3)"), connection.recorder.calls);
        assertEquals(List.of(ENTRY,
                error("callbackHandlerNative dropped the rest of cut event ZVTE_CB_IMAGESUBSCRIPTIONRESULT\n"),
                debug("ZVTE_CB_SELFTESTRESULT"), exiting(1)), Peer.logs());
    }

    /**
     * A byte array the VM cannot make ends the loop inside event 10, before its dead-pixel list:
     * once the Java caller has the exception, the next call drops that list and goes on.
     */
    @Test
    void arrayFailureInsideAnEventDropsItsRestInTheNextCall() {
        Peer.write(Peer.EVENT, event(10, words(1, 2), buffer(bytes(9)), buffer(bytes(6, 5))));
        Peer.failNext("NewByteArray", 0);
        assertThrows(Throwable.class, connection.zvtd::callbackHandlerNative);
        assertFalse(Peer.disarm());
        Peer.logs();

        assertEquals(1, runLoop(event(4, words(7))));
        assertEquals(List.of("authInfo(7)"), connection.recorder.calls);
        assertEquals(List.of(ENTRY,
                error("callbackHandlerNative dropped the rest of cut event ZVTE_CB_IMAGESUBSCRIPTIONRESULT\n"),
                debug("ZVTE_CB_AUTHENTICATED_INFO"), exiting(1)), Peer.logs());
    }

    static Stream<Arguments> truncatedEvents() {
        String subscription = SUBSCRIPTION;
        return Stream.of(
                Arguments.of("event 3 without its buffer", event(3, words(1), longs(2, 3)), 1, List.of()),
                Arguments.of("event 3 in the middle of its buffer", event(3, words(1), longs(2, 3), words(10), bytes(1, 2)), 1, List.of()),
                Arguments.of("event 4 without its word", event(4, bytes(1, 2)), 1, List.of()),
                Arguments.of("event 5 without its byte", event(5), 1, List.of(debug("int handleIsUserIDValid(JNIEnv *, jobject)"))),
                Arguments.of("event 6 without its result word", event(6, words(0)), 1, List.of()),
                Arguments.of("event 10 without imageState", event(10), 1, List.of(
                        debug(subscription + ": entered"),
                        error(subscription + ": zvte_get_msg imageState failed with error: 1"),
                        debug(subscription + ": finished"))),
                Arguments.of("event 10 without imageSequenceNumber", event(10, words(1)), 1, List.of(
                        debug(subscription + ": entered"),
                        error(subscription + ": zvte_get_msg imageSequenceNumber failed with error: 1"),
                        debug(subscription + ": finished"))),
                Arguments.of("event 10 in the middle of images_blob", event(10, words(1, 2, 100), new byte[40]), 1, List.of(
                        debug(subscription + ": entered"),
                        error(subscription + ": zvte_get_byte_buffer_msg images_blob failed with error: 1"),
                        debug(subscription + ": finished"))),
                Arguments.of("event 10 in the middle of dead_pixel_byte_list", event(10, words(1, 2), buffer(bytes(1)), words(8), bytes(1)), 1, List.of(
                        debug(subscription + ": entered"),
                        error(subscription + ": Failed to read socket data from HAL for dead_pixel_byte_list, error: 1"),
                        debug(subscription + ": finished"))),
                Arguments.of("event 11 without its width", event(11), 1, List.of(
                        debug(DIMENSIONS), error(DIMENSIONS + ", Failed to transfer sensor width. 1"))),
                Arguments.of("event 11 without its height", event(11, bytes(4)), 1, List.of(
                        debug(DIMENSIONS), error(DIMENSIONS + ", Failed to transfer sensor height. 1"))));
    }

    /** The daemon closing the event channel in the middle of a payload ends the loop with 1. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("truncatedEvents")
    void daemonClosingMidPayloadEndsTheLoop(String name, byte[] event, int status, List<LogRecord> stepLogs) {
        assertEquals(status, runLoop(event));
        assertEquals(List.of(), connection.recorder.calls);
        int word = Wire.word(event, 0);
        String[] names = {"ZVTE_CB_AUTHENTICATED", "ZVTE_CB_AUTHENTICATED_INFO", "ZVTE_CB_IS_USER_ID_VALID",
            "ZVTE_CB_SELFTESTRESULT", null, null, null, "ZVTE_CB_IMAGESUBSCRIPTIONRESULT",
            "ZVTE_CB_GETSENSORDIMENSIONSRESULT"};
        List<LogRecord> expected = new ArrayList<>(List.of(ENTRY, debug(names[word - 3])));
        expected.addAll(stepLogs);
        expected.add(exiting(status));
        assertEquals(expected, Peer.logs());
    }

    @Test
    void throwingCallbackEndsTheLoopAfterItsEvent() {
        connection.recorder.after = call -> {
            if (call.startsWith("subscription")) throw new IllegalArgumentException("rejected");
        };
        Peer.write(Peer.EVENT, concat(event(10, words(1, 2), buffer(bytes(1)), buffer(bytes(2))), event(4, words(7))));
        assertThrows(IllegalArgumentException.class, connection.zvtd::callbackHandlerNative);
        assertEquals(List.of("subscription([1],1,2,[2])"), connection.recorder.calls);
        assertEquals(List.of(ENTRY, debug("ZVTE_CB_IMAGESUBSCRIPTIONRESULT"), debug(SUBSCRIPTION + ": entered"),
                debug(SUBSCRIPTION + ": finished")), Peer.logs());

        connection.recorder.after = call -> {};
        Peer.endEvents();
        assertEquals(1, connection.zvtd.callbackHandlerNative());
        assertEquals(List.of("subscription([1],1,2,[2])", "authInfo(7)"), connection.recorder.calls);
    }

    @Test
    void interruptedThreadReturnsAtOnceAndClearsTheFlag() {
        Peer.write(Peer.EVENT, event(4, words(1)));
        // The stream ends after the event: a loop that missed the interrupt returns 1 at once
        // instead of waiting.
        Peer.endEvents();
        Thread.currentThread().interrupt();
        assertEquals(0, connection.zvtd.callbackHandlerNative());
        assertFalse(Thread.currentThread().isInterrupted());
        assertEquals(List.of(), connection.recorder.calls);
        assertEquals(List.of(ENTRY), Peer.logs());
        // Nothing was read: the event is still there.
        assertEquals(1, connection.zvtd.callbackHandlerNative());
        assertEquals(List.of("authInfo(1)"), connection.recorder.calls);
    }

    @Test
    void interruptDuringAWaitIsSeenAfterTheNextEvent() throws Exception {
        int[] result = {99};
        int[] tid = {0};
        boolean[] stillInterrupted = {true};
        Thread loop = new Thread(() -> {
            tid[0] = Peer.currentTid();
            result[0] = connection.zvtd.callbackHandlerNative();
            stillInterrupted[0] = Thread.currentThread().isInterrupted();
        });
        loop.start();
        while (tid[0] == 0) Thread.onSpinWait();
        assertTrue(Peer.awaitBlockedInPoll(tid[0], 5000));
        loop.interrupt();
        loop.join(200);
        assertTrue(loop.isAlive(), "an interrupt alone ended the wait");
        Peer.write(Peer.EVENT, event(4, words(3)));
        loop.join(5000);
        assertFalse(loop.isAlive());
        assertEquals(0, result[0]);
        assertFalse(stillInterrupted[0]);
        assertEquals(List.of("authInfo(3)"), connection.recorder.calls);
    }

    static Stream<Arguments> arrayFailures() {
        byte[] auth = event(3, words(1), longs(2, 3), buffer(bytes(1, 2, 3)));
        byte[] subscription = event(10, words(1, 2), buffer(bytes(1, 2, 3, 4)), buffer(new byte[16]));
        List<LogRecord> authLogs = List.of(debug("ZVTE_CB_AUTHENTICATED"));
        List<LogRecord> subscriptionLogs = List.of(debug("ZVTE_CB_IMAGESUBSCRIPTIONRESULT"), debug(SUBSCRIPTION + ": entered"));
        return Stream.of(
                Arguments.of("event 3: NewByteArray", auth, "NewByteArray", 0, authLogs, List.of(error("NewByteArray(3) returned NULL\n"))),
                Arguments.of("event 3: SetByteArrayRegion", auth, "SetByteArrayRegion", 0, authLogs, List.of()),
                Arguments.of("event 10: first NewByteArray", subscription, "NewByteArray", 0, subscriptionLogs,
                        List.of(error("NewByteArray(4) returned NULL\n"), debug(SUBSCRIPTION + ": finished"))),
                Arguments.of("event 10: second NewByteArray", subscription, "NewByteArray", 1, subscriptionLogs,
                        List.of(error("NewByteArray(16) returned NULL\n"), debug(SUBSCRIPTION + ": finished"))),
                Arguments.of("event 10: second SetByteArrayRegion", subscription, "SetByteArrayRegion", 1, subscriptionLogs,
                        List.of(debug(SUBSCRIPTION + ": finished"))));
    }

    /** A byte array that cannot be made or filled ends the loop with -1 and the VM's exception. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("arrayFailures")
    void arrayFailureEndsTheLoop(String name, byte[] event, String function, int skip,
            List<LogRecord> eventLogs, List<LogRecord> failureLogs) {
        Peer.write(Peer.EVENT, concat(event, event(4, words(1))));
        Peer.failNext(function, skip);
        Throwable thrown = assertThrows(Throwable.class, connection.zvtd::callbackHandlerNative);
        assertEquals("injected failure of " + function, thrown.getMessage());
        assertFalse(Peer.disarm());
        assertEquals(List.of(), connection.recorder.calls);
        List<LogRecord> expected = new ArrayList<>(List.of(ENTRY));
        expected.addAll(eventLogs);
        expected.addAll(failureLogs);
        expected.add(exiting(-1));
        assertEquals(expected, Peer.logs());
    }

    /**
     * A buffer longer than any Java array (2^31 bytes) never reaches NewByteArray as a negative
     * size: it is an array that cannot be created, and no exception is pending.
     */
    /**
     * A block declared longer than the library's bound is refused after its length word, while
     * the daemon goes on sending its bytes: nothing is allocated for it, and the event channel is
     * out of step from then on, so the next run refuses it too.
     */
    @Test
    void blockOverTheBoundIsRefusedBeforeItsBytes() {
        long declared = (1L << 31) - 1;
        long before = Peer.rssKb();
        Peer.writeInBackground(Peer.EVENT, concat(words(3, 1), longs(2, 3), words((int) declared)), 1L << 30);
        assertEquals(-90, connection.zvtd.callbackHandlerNative());
        long grown = Peer.rssKb() - before;
        assertTrue(grown < MAX_BLOCK_BYTES / 1024 + ALLOWED_NOISE_KB, "RSS grew by " + grown + " kB");
        assertEquals(List.of(), connection.recorder.calls);
        assertEquals(List.of(ENTRY, debug("ZVTE_CB_AUTHENTICATED"),
                error("callbackHandlerNative block of " + declared + " bytes refused: longer than "
                        + MAX_BLOCK_BYTES + "; release the connection\n"),
                exiting(-90)), Peer.logs());

        assertEquals(-5, connection.zvtd.callbackHandlerNative());
        assertEquals(List.of(ENTRY, error("callbackHandlerNative event channel out of step after a refused block; "
                + "release the connection\n"), exiting(-5)), Peer.logs());
    }

    static Stream<Arguments> failedBindings() {
        return Stream.of(
                Arguments.of("zvtd_missing_native_callback", "nativeCallback"),
                Arguments.of("zvtd_missing_auth_callback", "nativeAuthCallback"),
                Arguments.of("zvtd_other_inject_signature", "nativeImageInjectRequest"));
    }

    /**
     * A binding step that fails, at its first callback or at a later one, publishes nothing: the
     * loop goes on with the binding it had, every callback included.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("failedBindings")
    void failedBindingLeavesThePreviousOneInUse(String variant, String method) throws Throwable {
        // The binding step of this library, run from a class loader whose ZvtD lacks a callback.
        Isolation other = Isolation.of(variant);
        String binder = "com.zentrovia.test.loader.Binder";
        Peer.registerBinder(other.type(binder));
        assertThrows(NoSuchMethodError.class, () -> other.callStatic(binder, "bind", Bridge.LIBRARY));
        assertEquals(List.of(debug("int init_com_zentrovia_system_ZvtD(JNIEnv *)"),
                error("GetMethodID " + method + " failed\n")), Peer.logs());

        connection.recorder.injectedImage = bytes(0x44);
        assertEquals(1, runLoop(event(4, words(9)), event(12),
                event(3, words(1), longs(2, 3), buffer(bytes(4)))));
        assertEquals(List.of("authInfo(9)", "inject(1,0,1)", "auth(1,2,3,[4])"), connection.recorder.calls);
        assertEquals(List.of(ENTRY, debug("ZVTE_CB_AUTHENTICATED_INFO"), debug("ZVTE_CB_INJECTIMAGE"),
                INJECTION, debug("ZVTE_CB_AUTHENTICATED"), exiting(1)), Peer.logs());
        assertArrayEquals(concat(words(1), bytes(0x44)), Peer.rest(Peer.EVENT));
    }

    /**
     * initNative called again and again while the loop delivers events: the loop never sees a
     * binding being written, and every event reaches its callback in order.
     */
    @Test
    void repeatedBindingWhileTheLoopDeliversEvents() throws Exception {
        final int events = 50_000;
        final int minimumBindings = 1_000;
        int[] status = {99};
        int[] tid = {0};
        int bindings = 0;
        long logs;
        // Count the records without keeping them: every binding step logs two.
        Peer.captureLogs(false);
        try {
            long logsBefore = Peer.logCount();
            Thread loop = new Thread(() -> {
                tid[0] = Peer.currentTid();
                status[0] = connection.zvtd.callbackHandlerNative();
            });
            loop.start();
            while (tid[0] == 0) Thread.onSpinWait();
            // The loop runs on the binding it was given before the events and the steps begin.
            assertTrue(Peer.awaitBlockedInPoll(tid[0], 5000));
            Peer.streamEvents(events, events, 16);
            while (loop.isAlive()) {
                assertEquals(0, ZentroviaService.initNative());
                bindings++;
            }
            loop.join();
            // A loop that ended early leaves the writer blocked until the connection is released.
            assertEquals(1, status[0]);
            Peer.joinWriter();
            logs = Peer.logCount() - logsBefore;
        } finally {
            Peer.captureLogs(true);
        }

        List<String> calls = connection.recorder.calls;
        assertEquals(events, calls.size());
        // Event 0 is an image subscription result, every later one a self-test result.
        byte[] image = new byte[16];
        byte[] deadPixels = new byte[16];
        for (int i = 0; i < 16; i++) {
            image[i] = (byte) (7 * i);
            deadPixels[i] = (byte) i;
        }
        assertEquals("subscription(" + Arrays.toString(image) + ",0,0," + Arrays.toString(deadPixels) + ")",
                calls.get(0));
        for (int i = 1; i < events; i++) {
            if (!calls.get(i).equals("selftest(" + i + ")")) {
                throw new AssertionError("event " + i + " delivered as " + calls.get(i));
            }
        }
        // Entry, one name per event, entered and finished for the image, the exit message; two
        // records per binding step.
        assertEquals(1 + events + 2 + 1 + 2L * bindings, logs);
        System.out.printf("%d binding steps while the loop delivered %d events%n", bindings, events);
        assertTrue(bindings >= minimumBindings, "only " + bindings + " binding steps while the loop ran");
    }

    @Test
    void cleanupLeavesTheCallbacksBound() {
        ZentroviaService.cleanupNative();
        assertEquals(List.of(), Peer.logs());
        assertEquals(1, runLoop(event(11, bytes(255, 0))));
        assertEquals(List.of("dimensions(255,0)"), connection.recorder.calls);
    }
}
