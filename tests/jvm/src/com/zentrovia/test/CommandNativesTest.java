package com.zentrovia.test;

import static com.zentrovia.test.LogRecord.client;
import static com.zentrovia.test.LogRecord.debug;
import static com.zentrovia.test.LogRecord.error;
import static com.zentrovia.test.Wire.RESPONSE_FAILURE;
import static com.zentrovia.test.Wire.RESPONSE_NOT_SUPPORTED;
import static com.zentrovia.test.Wire.RESPONSE_OK;
import static com.zentrovia.test.Wire.bytes;
import static com.zentrovia.test.Wire.concat;
import static com.zentrovia.test.Wire.longs;
import static com.zentrovia.test.Wire.words;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zentrovia.system.ZvtD;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.api.extension.ExtendWith;

/** The connection natives and every command native: frames on the wire, results, logs. */
@ExtendWith(HangGuard.class)
class CommandNativesTest {
    private static final byte[] NOTHING = new byte[0];

    /** One command native: how to call it, its request frame, reply items, and entry log. */
    record Command(String name, Function<ZvtD, Object> call, byte[] request, byte[] reply,
            List<LogRecord> entryLogs) {
        @Override
        public String toString() {
            return name;
        }
    }

    private static Command command(String name, Function<ZvtD, Object> call, byte[] request, String entry) {
        return new Command(name, call, request, NOTHING,
                entry == null ? List.of() : List.of(debug(entry)));
    }

    /** The thirteen natives that send a command without arguments and always return 0. */
    static Stream<Command> alwaysZeroNatives() {
        return Stream.of(
                command("selftestNative", ZvtD::selftestNative, words(8), "jint selftestNative(JNIEnv *, jobject)"),
                command("checkerboardtestNative", ZvtD::checkerboardtestNative, words(9), "jint checkerboardtestNative(JNIEnv *, jobject)"),
                command("imagequalitytestNative", ZvtD::imagequalitytestNative, words(10), "jint imagequalitytestNative(JNIEnv *, jobject)"),
                command("imagecapacitancetestNative", ZvtD::imagecapacitancetestNative, words(11), "jint imagecapacitancetestNative(JNIEnv *, jobject)"),
                command("resetpixeltestNative", ZvtD::resetpixeltestNative, words(22), "jint resetpixeltestNative(JNIEnv *, jobject)"),
                command("afdcalibrationtestNative", ZvtD::afdcalibrationtestNative, words(23), "jint afdcalibrationtestNative(JNIEnv *, jobject)"),
                command("afdcalibrationrubberstamptestNative", ZvtD::afdcalibrationrubberstamptestNative, words(24), "jint afdcalibrationrubberstamptestNative(JNIEnv *, jobject)"),
                command("afdrubberstamptestNative", ZvtD::afdrubberstamptestNative, words(25), "jint afdrubberstamptestNative(JNIEnv *, jobject)"),
                command("startImageSubscriptionNative", ZvtD::startImageSubscriptionNative, words(12), "jint startImageSubscriptionNative(JNIEnv *, jobject)"),
                command("stopImageSubscriptionNative", ZvtD::stopImageSubscriptionNative, words(13), "jint stopImageSubscriptionNative(JNIEnv *, jobject)"),
                command("getSensorDimensionsNative", ZvtD::getSensorDimensionsNative, words(14), "jint getSensorDimensionsNative(JNIEnv *, jobject)"),
                command("startImageInjectionNative", ZvtD::startImageInjectionNative, words(20), "jint startImageInjectionNative(JNIEnv *, jobject)"),
                command("stopImageInjectionNative", ZvtD::stopImageInjectionNative, words(21), "jint stopImageInjectionNative(JNIEnv *, jobject)"));
    }

    /** The natives that return the HAL client's status, with their frames. */
    static Stream<Command> statusNatives() {
        byte[] utf8 = "abc".getBytes(StandardCharsets.UTF_8);
        return Stream.of(
                command("setNavigationEnabledNative(true)", z -> z.setNavigationEnabledNative(true), words(17, 1),
                        "jint setNavigationEnabledNative(JNIEnv *, jobject, jboolean)"),
                command("setNavigationEnabledNative(false)", z -> z.setNavigationEnabledNative(false), words(17, 0),
                        "jint setNavigationEnabledNative(JNIEnv *, jobject, jboolean)"),
                command("authenticatorCancelNative", ZvtD::authenticatorCancelNative, words(3),
                        "jint authenticatorCancelNative(JNIEnv *)"),
                command("sensorTestCancelNative", ZvtD::sensorTestCancelNative, words(7),
                        "jint sensorTestCancelNative(JNIEnv *)"),
                command("captureImageNative(false, false)", z -> z.captureImageNative(false, false), words(6, 0),
                        "jint captureImageNative(JNIEnv *, jobject, bool, bool)"),
                command("captureImageNative(true, false)", z -> z.captureImageNative(true, false), words(6, 1),
                        "jint captureImageNative(JNIEnv *, jobject, bool, bool)"),
                command("captureImageNative(false, true)", z -> z.captureImageNative(false, true), words(6, 2),
                        "jint captureImageNative(JNIEnv *, jobject, bool, bool)"),
                command("captureImageNative(true, true)", z -> z.captureImageNative(true, true), words(6, 3),
                        "jint captureImageNative(JNIEnv *, jobject, bool, bool)"),
                command("verifyUserNative([1, 2], abc)", z -> z.verifyUserNative(bytes(1, 2), "abc"),
                        concat(words(2, 2), bytes(1, 2), words(3), utf8),
                        "jint verifyUserNative(JNIEnv *, jobject, jbyteArray, jstring)"),
                // The string's modified UTF-8 bytes: e-acute is C3 A9, a NUL char is C0 80.
                command("verifyUserNative([], \u00e9\\0)", z -> z.verifyUserNative(new byte[0], "\u00e9\0"),
                        concat(words(2, 0, 4), bytes(0xC3, 0xA9, 0xC0, 0x80)),
                        "jint verifyUserNative(JNIEnv *, jobject, jbyteArray, jstring)"),
                command("isUserIDValidNative([])", z -> z.isUserIDValidNative(new byte[0]), words(4, 0), null),
                command("isUserIDValidNative([7, 8, 9])", z -> z.isUserIDValidNative(bytes(7, 8, 9)),
                        concat(words(4, 3), bytes(7, 8, 9)), null));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("alwaysZeroNatives")
    void alwaysZeroNativeSendsItsCommandAndReturnsZeroWhateverTheResponse(Command command) {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            int number = Wire.word(command.request(), 0);
            for (int response : new int[] {RESPONSE_OK, RESPONSE_FAILURE, RESPONSE_NOT_SUPPORTED}) {
                Peer.write(Peer.COMMAND, words(response));
                assertEquals(0, command.call().apply(connection.zvtd));
                assertArrayEquals(command.request(), Peer.readCommand(command.request().length));
            }
            List<LogRecord> expected = new ArrayList<>(command.entryLogs());
            expected.addAll(command.entryLogs());
            expected.add(client("zvt_handle_msg_response, Got failure response on HAL command: " + number + "."));
            expected.addAll(command.entryLogs());
            expected.add(client("zvt_handle_msg_response, Command: " + number + " not supported by HAL."));
            assertEquals(expected, Peer.logs());
            assertArrayEquals(NOTHING, Peer.rest(Peer.COMMAND));
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("statusNatives")
    void statusNativeSendsItsFrameAndReturnsTheStatus(Command command) {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            int number = Wire.word(command.request(), 0);
            Object[][] responses = {
                {RESPONSE_OK, 0, null},
                {RESPONSE_FAILURE, -5, "zvt_handle_msg_response, Got failure response on HAL command: " + number + "."},
                {RESPONSE_NOT_SUPPORTED, -95, "zvt_handle_msg_response, Command: " + number + " not supported by HAL."},
                {7, -5, "zvt_handle_msg_response, Unknown reponse code: 7 received from HAL."},
            };
            List<LogRecord> expected = new ArrayList<>();
            for (Object[] response : responses) {
                Peer.write(Peer.COMMAND, words((Integer) response[0]));
                assertEquals(response[1], command.call().apply(connection.zvtd));
                assertArrayEquals(command.request(), Peer.readCommand(command.request().length));
                expected.addAll(command.entryLogs());
                if (response[2] != null) expected.add(client((String) response[2]));
            }
            assertEquals(expected, Peer.logs());
            assertArrayEquals(NOTHING, Peer.rest(Peer.COMMAND));
        }
    }

    private static final String PRE_UPGRADE = "jlong legacyDbPreUpgradeNative(JNIEnv *, jobject)";
    private static final String UPGRADE =
            "jintArray legacyDbUpgradeNative(JNIEnv *, jobject, jbyteArray, int, jstring)";

    @Test
    void legacyDbPreUpgradeReturnsTheDaemonsValueUnchanged() {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, concat(bytes(2, 0, 0, 0, 1, 0, 0, 0), words(RESPONSE_OK)));
            assertEquals(0x0000000100000002L, connection.zvtd.legacyDbPreUpgradeNative());
            Peer.write(Peer.COMMAND, concat(longs(-2L), words(RESPONSE_OK)));
            assertEquals(-2L, connection.zvtd.legacyDbPreUpgradeNative());
            Peer.write(Peer.COMMAND, concat(longs(42L), words(RESPONSE_FAILURE)));
            assertEquals(0L, connection.zvtd.legacyDbPreUpgradeNative());
            assertArrayEquals(words(15, 15, 15), Peer.readCommand(12));
            assertEquals(List.of(debug(PRE_UPGRADE + "\n"), debug(PRE_UPGRADE + "\n"), debug(PRE_UPGRADE + "\n")),
                    Peer.logs());
        }
    }

    /** The upgrade request for the bytes {5, 6}, the value 7 and the text "abc". */
    private static final byte[] UPGRADE_REQUEST =
            concat(words(16, 2), bytes(5, 6), words(7, 4), bytes('a', 'b', 'c', 0));

    static Stream<Arguments> upgradeReplies() {
        return Stream.of(
                Arguments.of("three identifiers", words(3, 7, 8, 9, RESPONSE_OK), new int[] {7, 8, 9}, List.of()),
                Arguments.of("five identifiers", words(5, 1, -1, 3, 4, 5, RESPONSE_OK), new int[] {1, -1, 3, 4, 5}, List.of()),
                // Read whole and dropped: the next command reads its own response.
                Arguments.of("six identifiers", words(6, 1, 2, 3, 4, 5, 6, RESPONSE_OK), null, List.of()),
                Arguments.of("no identifier", words(0, RESPONSE_OK), null,
                        List.of(error(UPGRADE + " size_finger_ids = 0\n"))),
                Arguments.of("a failure after the identifiers", words(2, 7, 8, RESPONSE_FAILURE), null,
                        List.of(client("zvt_handle_msg_response, Got failure response on HAL command: 16."))));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("upgradeReplies")
    void legacyDbUpgradeReturnsAtMostFiveIdentifiers(String name, byte[] reply, int[] result, List<LogRecord> logs) {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, reply);
            assertArrayEquals(result, connection.zvtd.legacyDbUpgradeNative(bytes(5, 6), 7, "abc"));
            assertArrayEquals(UPGRADE_REQUEST, Peer.readCommand(UPGRADE_REQUEST.length));
            assertArrayEquals(NOTHING, Peer.rest(Peer.COMMAND));
            List<LogRecord> expected = new ArrayList<>(List.of(debug(UPGRADE + "\n")));
            expected.addAll(logs);
            assertEquals(expected, Peer.logs());
        }
    }

    @Test
    void secondOpenFailsAndKeepsTheFirstConnection() {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            assertEquals(-1, connection.zvtd.openNative());
            assertFalse(Peer.awaitClient(100), "a second open connected again");
            assertEquals(List.of(debug("jint openNative(JNIEnv *, jobject)"),
                    error("zvte_connect() g_zvte is not NULL")), Peer.logs());
            Peer.write(Peer.COMMAND, words(RESPONSE_OK));
            assertEquals(0, connection.zvtd.sensorTestCancelNative());
            assertArrayEquals(words(7), Peer.readCommand(4));
        }
    }

    static Stream<Arguments> daemonsThatGiveNoConnection() {
        return Stream.of(
                Arguments.of("nobody listens", -1, List.of(client("failed to connect socket -2\n"))),
                Arguments.of("the daemon closes without a descriptor", Peer.CLOSE_WITHOUT_DESCRIPTOR, List.of()),
                Arguments.of("the daemon sends data without a descriptor", Peer.SEND_DATA_WITHOUT_DESCRIPTOR, List.of()));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("daemonsThatGiveNoConnection")
    void openFailsWithoutAnEventChannelAndLaterSucceeds(String name, int mode, List<LogRecord> clientLogs)
            throws java.io.IOException {
        Bridge.load();
        Bridge.assumeSocketDirectory();
        ZvtD zvtd = new ZvtD(new Recorder());
        try {
            if (mode >= 0) {
                assertTrue(Peer.listen(Bridge.SOCKET_PATH, mode));
            } else {
                java.nio.file.Files.deleteIfExists(java.nio.file.Path.of(Bridge.SOCKET_PATH));
            }
            Peer.logs();
            assertEquals(-1, zvtd.openNative());
            List<LogRecord> expected = new ArrayList<>(List.of(debug("jint openNative(JNIEnv *, jobject)")));
            expected.addAll(clientLogs);
            expected.add(error("zvte_connect() failed"));
            assertEquals(expected, Peer.logs());
            // The refused connection counts as one the daemon saw: take it, so that the wait
            // below is for the next one.
            if (mode >= 0) assertTrue(Peer.awaitClient(5000));

            assertTrue(Peer.listen(Bridge.SOCKET_PATH, Peer.PASS_EVENT_CHANNEL));
            assertEquals(0, zvtd.openNative());
            assertTrue(Peer.awaitClient(5000));
            Peer.write(Peer.COMMAND, words(RESPONSE_OK));
            assertEquals(0, zvtd.authenticatorCancelNative());
            assertArrayEquals(words(3), Peer.readCommand(4));
        } finally {
            zvtd.releaseNative();
            Peer.shutdown();
        }
    }

    @Test
    void openAndReleaseCyclesLeaveNothingOpen() {
        Bridge.load();
        Bridge.assumeSocketDirectory();
        assertTrue(Peer.listen(Bridge.SOCKET_PATH, Peer.PASS_EVENT_CHANNEL));
        ZvtD zvtd = new ZvtD(new Recorder());
        try {
            assertEquals(0, zvtd.releaseNative(), "release without a connection");
            int descriptors = -1;
            for (int cycle = 0; cycle < 1000; cycle++) {
                assertEquals(0, zvtd.openNative(), "open in cycle " + cycle);
                assertTrue(Peer.awaitClient(5000));
                Peer.write(Peer.COMMAND, words(RESPONSE_OK));
                assertEquals(0, zvtd.captureImageNative(true, true));
                assertArrayEquals(words(6, 3), Peer.readCommand(8));
                assertEquals(0, zvtd.releaseNative());
                // The daemon sees both channels closed, nothing sent on release.
                assertArrayEquals(NOTHING, Peer.drain(Peer.COMMAND, 0));
                if (cycle == 0) descriptors = Peer.openFdCount();
            }
            assertEquals(descriptors, Peer.openFdCount(), "descriptors after 1000 cycles");
            List<LogRecord> logs = Peer.logs();
            assertEquals(1 + 3 * 1000, logs.size());
            assertEquals(debug("jint releaseNative(JNIEnv *, jobject)"), logs.get(logs.size() - 1));
        } finally {
            zvtd.releaseNative();
            Peer.shutdown();
        }
    }

    @Test
    void cancelWithoutACommandInFlightEndsTheNextCommandOnly() {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            assertEquals(0, connection.zvtd.callbackCancel());
            assertEquals(-4, connection.zvtd.captureImageNative(true, false));
            assertArrayEquals(NOTHING, Peer.rest(Peer.COMMAND), "nothing written by the cancelled command");
            Peer.write(Peer.COMMAND, words(RESPONSE_OK));
            assertEquals(0, connection.zvtd.captureImageNative(true, false));
            assertArrayEquals(words(6, 1), Peer.readCommand(8));
            // The event channel's pending cancel ends the loop's first wait.
            assertEquals(-4, connection.zvtd.callbackHandlerNative());
            assertEquals(List.of(debug("jint captureImageNative(JNIEnv *, jobject, bool, bool)"),
                    debug("jint captureImageNative(JNIEnv *, jobject, bool, bool)"),
                    debug("jint callbackHandlerNative(JNIEnv *, jobject)"),
                    error("thread exiting with error -4\n")), Peer.logs());
        }
    }

    @Test
    void cancelWhileACommandWaitsForItsResponse() throws Exception {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            int[] result = {0};
            int[] tid = {0};
            Thread caller = new Thread(() -> {
                tid[0] = Peer.currentTid();
                result[0] = connection.zvtd.sensorTestCancelNative();
            });
            caller.start();
            assertArrayEquals(words(7), Peer.readCommand(4));
            while (tid[0] == 0) Thread.onSpinWait();
            assertTrue(Peer.awaitBlockedInPoll(tid[0], 5000));
            assertEquals(0, connection.zvtd.callbackCancel());
            caller.join(5000);
            assertEquals(-4, result[0]);
        }
    }

    /** A release while the loop and a command wait ends both, and closes the channels after them. */
    @Test
    void releaseWhileTheLoopAndACommandWaitEndsBothWaits() throws Exception {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            int[] results = {1, 1};
            int[] tids = {0, 0};
            Thread loop = new Thread(() -> {
                tids[0] = Peer.currentTid();
                results[0] = connection.zvtd.callbackHandlerNative();
            });
            Thread caller = new Thread(() -> {
                tids[1] = Peer.currentTid();
                results[1] = connection.zvtd.authenticatorCancelNative();
            });
            loop.start();
            caller.start();
            assertArrayEquals(words(3), Peer.readCommand(4));
            while (tids[0] == 0 || tids[1] == 0) Thread.onSpinWait();
            assertTrue(Peer.awaitBlockedInPoll(tids[0], 5000));
            assertTrue(Peer.awaitBlockedInPoll(tids[1], 5000));
            assertEquals(0, connection.zvtd.releaseNative());
            loop.join(5000);
            caller.join(5000);
            assertFalse(loop.isAlive() || caller.isAlive(), "a wait outlived the release");
            assertEquals(-4, results[0]);
            assertEquals(-4, results[1]);
            // The daemon sees both channels closed, nothing more sent.
            assertArrayEquals(NOTHING, Peer.drain(Peer.COMMAND, 0));
            assertArrayEquals(NOTHING, Peer.drain(Peer.EVENT, 0));
            // A cancel that comes after the release finds no connection.
            assertEquals(0, connection.zvtd.callbackCancel());
            List<LogRecord> logs = Peer.logs();
            List<LogRecord> expected = List.of(debug("jint callbackHandlerNative(JNIEnv *, jobject)"),
                    debug("jint authenticatorCancelNative(JNIEnv *)"),
                    debug("jint releaseNative(JNIEnv *, jobject)"),
                    error("thread exiting with error -4\n"),
                    client("zvte_cancel, socket is disconnected"));
            assertEquals(expected.size(), logs.size(), logs.toString());
            assertTrue(logs.containsAll(expected), logs.toString());
        }
    }

    static Stream<Arguments> nullArguments() {
        String verify = "jint verifyUserNative(JNIEnv *, jobject, jbyteArray, jstring)";
        return Stream.of(
                Arguments.of("verifyUserNative(null, abc)", (Function<ZvtD, Object>) z -> z.verifyUserNative(null, "abc"), -1,
                        List.of(debug(verify), error("GetByteArrayElements returned NULL"))),
                Arguments.of("verifyUserNative([1], null)", (Function<ZvtD, Object>) z -> z.verifyUserNative(bytes(1), null), -1,
                        List.of(debug(verify), error("GetStringUTFChars returned NULL"))),
                Arguments.of("isUserIDValidNative(null)", (Function<ZvtD, Object>) z -> z.isUserIDValidNative(null), -1,
                        List.of(error("GetByteArrayElements returned NULL"))),
                Arguments.of("legacyDbUpgradeNative(null, 0, abc)", (Function<ZvtD, Object>) z -> z.legacyDbUpgradeNative(null, 0, "abc"), null,
                        List.of(debug(UPGRADE + "\n"), error(UPGRADE + " GetByteArrayElements returned NULL\n"))),
                Arguments.of("legacyDbUpgradeNative([1], 0, null)", (Function<ZvtD, Object>) z -> z.legacyDbUpgradeNative(bytes(1), 0, null), null,
                        List.of(debug(UPGRADE + "\n"), error(UPGRADE + " GetStringUTFChars returned NULL\n"))));
    }

    /** A null array or string is refused like contents that cannot be had, without an exception. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("nullArguments")
    void nullArgumentIsRefusedBeforeAnythingIsSent(String name, Function<ZvtD, Object> call, Object result,
            List<LogRecord> logs) {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            assertEquals(result, call.apply(connection.zvtd));
            assertEquals(logs, Peer.logs());
            assertArrayEquals(NOTHING, Peer.rest(Peer.COMMAND));
        }
    }

    static Stream<Arguments> jniFailures() {
        String verify = "jint verifyUserNative(JNIEnv *, jobject, jbyteArray, jstring)";
        Function<ZvtD, Object> verifyCall = z -> z.verifyUserNative(bytes(1), "abc");
        Function<ZvtD, Object> upgradeCall = z -> z.legacyDbUpgradeNative(bytes(5, 6), 7, "abc");
        return Stream.of(
                Arguments.of("verifyUserNative", verifyCall, "GetByteArrayElements", NOTHING, NOTHING,
                        List.of(debug(verify), error("GetByteArrayElements returned NULL"))),
                Arguments.of("verifyUserNative", verifyCall, "GetStringUTFChars", NOTHING, NOTHING,
                        List.of(debug(verify), error("GetStringUTFChars returned NULL"))),
                Arguments.of("isUserIDValidNative", (Function<ZvtD, Object>) z -> z.isUserIDValidNative(bytes(1)),
                        "GetByteArrayElements", NOTHING, NOTHING, List.of(error("GetByteArrayElements returned NULL"))),
                Arguments.of("legacyDbUpgradeNative", upgradeCall, "GetByteArrayElements", NOTHING, NOTHING,
                        List.of(debug(UPGRADE + "\n"), error(UPGRADE + " GetByteArrayElements returned NULL\n"))),
                Arguments.of("legacyDbUpgradeNative", upgradeCall, "GetStringUTFChars", NOTHING, NOTHING,
                        List.of(debug(UPGRADE + "\n"), error(UPGRADE + " GetStringUTFChars returned NULL\n"))),
                Arguments.of("legacyDbUpgradeNative", upgradeCall, "NewIntArray", words(3, 7, 8, 9, RESPONSE_OK), UPGRADE_REQUEST,
                        List.of(debug(UPGRADE + "\n"), error("NewIntArray(3) returned NULL\n"))),
                Arguments.of("legacyDbUpgradeNative", upgradeCall, "SetIntArrayRegion", words(3, 7, 8, 9, RESPONSE_OK), UPGRADE_REQUEST,
                        List.of(debug(UPGRADE + "\n"))));
    }

    /** A JNI call that fails (the VM throws) ends the native; the exception reaches the caller. */
    @ParameterizedTest(name = "{0}: {2} fails")
    @MethodSource("jniFailures")
    void failedJniCallEndsTheNativeWithItsException(String name, Function<ZvtD, Object> call, String function,
            byte[] reply, byte[] request, List<LogRecord> logs) {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, reply);
            Peer.failNext(function, 0);
            Throwable thrown = assertThrows(Throwable.class, () -> call.apply(connection.zvtd));
            assertEquals("injected failure of " + function, thrown.getMessage());
            assertFalse(Peer.disarm(), "the failure was not reached");
            assertEquals(logs, Peer.logs());
            assertArrayEquals(request, Peer.rest(Peer.COMMAND));
        }
    }

    /** Without a connection every native still calls the HAL client, whose guard answers -EIO. */
    static Stream<Arguments> disconnectedNatives() {
        return Stream.of(
                Arguments.of("setNavigationEnabledNative", (Function<ZvtD, Object>) z -> z.setNavigationEnabledNative(true), -5,
                        List.of(debug("jint setNavigationEnabledNative(JNIEnv *, jobject, jboolean)"),
                                client("zvte_send_set_navigation_enabled, socket is disconnected"))),
                Arguments.of("verifyUserNative", (Function<ZvtD, Object>) z -> z.verifyUserNative(bytes(1), "a"), -5,
                        List.of(debug("jint verifyUserNative(JNIEnv *, jobject, jbyteArray, jstring)"),
                                client("zvte_send_verify_user, socket is disconnected"))),
                Arguments.of("authenticatorCancelNative", (Function<ZvtD, Object>) ZvtD::authenticatorCancelNative, -5,
                        List.of(debug("jint authenticatorCancelNative(JNIEnv *)"),
                                client("zvte_send_authenticator_cancel, socket is disconnected"))),
                Arguments.of("isUserIDValidNative", (Function<ZvtD, Object>) z -> z.isUserIDValidNative(bytes(1)), -5,
                        List.of(client("zvte_send_is_user_id_valid, socket is disconnected"))),
                Arguments.of("captureImageNative", (Function<ZvtD, Object>) z -> z.captureImageNative(true, true), -5,
                        List.of(debug("jint captureImageNative(JNIEnv *, jobject, bool, bool)"),
                                client("zvte_send_capture, socket is disconnected"))),
                Arguments.of("sensorTestCancelNative", (Function<ZvtD, Object>) ZvtD::sensorTestCancelNative, -5,
                        List.of(debug("jint sensorTestCancelNative(JNIEnv *)"),
                                client("zvte_send_sensor_test_cancel, socket is disconnected"))),
                Arguments.of("selftestNative", (Function<ZvtD, Object>) ZvtD::selftestNative, 0,
                        List.of(debug("jint selftestNative(JNIEnv *, jobject)"),
                                client("zvte_send_selftest, socket is disconnected"))),
                Arguments.of("stopImageInjectionNative", (Function<ZvtD, Object>) ZvtD::stopImageInjectionNative, 0,
                        List.of(debug("jint stopImageInjectionNative(JNIEnv *, jobject)"),
                                client("zvte_send_stop_imageinjection, socket is disconnected"))),
                Arguments.of("callbackCancel", (Function<ZvtD, Object>) ZvtD::callbackCancel, 0,
                        List.of(client("zvte_cancel, socket is disconnected"))),
                Arguments.of("releaseNative", (Function<ZvtD, Object>) ZvtD::releaseNative, 0,
                        List.of(debug("jint releaseNative(JNIEnv *, jobject)"))),
                Arguments.of("legacyDbPreUpgradeNative", (Function<ZvtD, Object>) ZvtD::legacyDbPreUpgradeNative, -5L,
                        List.of(debug(PRE_UPGRADE + "\n"), client("zvte_legacy_db_pre_upgrade, socket is disconnected"))),
                Arguments.of("legacyDbUpgradeNative", (Function<ZvtD, Object>) z -> z.legacyDbUpgradeNative(bytes(1), 2, "x"), null,
                        List.of(debug(UPGRADE + "\n"), client("zvte_legacy_db_upgrade, socket is disconnected"))),
                Arguments.of("configNavigationNative", (Function<ZvtD, Object>) z -> z.configNavigationNative(new com.zentrovia.service.NavigationConfig()), -5,
                        List.of(debug("jint configNavigationNative(JNIEnv *, jobject, jobject)"),
                                client("zvte_send_config_navigation, socket is disconnected"))),
                Arguments.of("getNavigationConfigNative", (Function<ZvtD, Object>) ZvtD::getNavigationConfigNative, null,
                        List.of(debug("jobject getNavigationConfigNative(JNIEnv *, jobject)"),
                                client("zvte_get_navigation_config, socket is disconnected"),
                                error("jobject getNavigationConfigNative(JNIEnv *, jobject) Failed to get navigation config from HAL, status: -5"))),
                Arguments.of("getSensorInfoNative", (Function<ZvtD, Object>) ZvtD::getSensorInfoNative, null,
                        List.of(debug("jobject getSensorInfoNative(JNIEnv *, jobject)"),
                                client("zvte_get_sensor_info, socket is disconnected"),
                                error("jobject getSensorInfoNative(JNIEnv *, jobject) Failed to get sensor info from HAL, status: -5"))),
                Arguments.of("callbackHandlerNative", (Function<ZvtD, Object>) ZvtD::callbackHandlerNative, -5,
                        List.of(debug("jint callbackHandlerNative(JNIEnv *, jobject)"),
                                client("zvte_wait_event, socket is disconnected"),
                                error("thread exiting with error -5\n"))));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("disconnectedNatives")
    void withoutAConnection(String name, Function<ZvtD, Object> call, Object result, List<LogRecord> logs) {
        Bridge.load();
        Peer.logs();
        assertEquals(result, call.apply(new ZvtD(new Recorder())));
        assertEquals(logs, Peer.logs());
    }
}
