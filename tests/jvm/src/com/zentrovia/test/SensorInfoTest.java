package com.zentrovia.test;

import static com.zentrovia.test.LogRecord.client;
import static com.zentrovia.test.LogRecord.debug;
import static com.zentrovia.test.LogRecord.error;
import static com.zentrovia.test.Wire.RESPONSE_FAILURE;
import static com.zentrovia.test.Wire.RESPONSE_NOT_SUPPORTED;
import static com.zentrovia.test.Wire.RESPONSE_OK;
import static com.zentrovia.test.Wire.concat;
import static com.zentrovia.test.Wire.words;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.zentrovia.service.SensorInfo;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.api.extension.ExtendWith;

/** getSensorInfoNative: the daemon's 56-byte record as a new SensorInfo. */
@ExtendWith(HangGuard.class)
class SensorInfoTest {
    private static final String CLASS = "com.zentrovia.service.SensorInfo";
    private static final String NATIVE = "jobject getSensorInfoNative(JNIEnv *, jobject)";
    private static final LogRecord CONVERSION = error("An exception occured during C to Java conversion!");

    /** A sensor record; texts are copied into their fields as given (NULs included). */
    private static byte[] record(int hardwareId, String lotId, int waferId, int x, int y, String timestamp,
            int companionId, String companionLot, byte[] vendorData, int vendorSize, int reserved) {
        ByteBuffer b = ByteBuffer.allocate(56).order(ByteOrder.LITTLE_ENDIAN);
        b.putShort(0, (short) hardwareId);
        b.put(2, lotId.getBytes(StandardCharsets.ISO_8859_1));
        b.put(9, (byte) waferId).put(10, (byte) x).put(11, (byte) y);
        b.put(12, timestamp.getBytes(StandardCharsets.ISO_8859_1));
        b.putShort(24, (short) companionId);
        b.put(26, companionLot.getBytes(StandardCharsets.ISO_8859_1));
        b.put(34, vendorData);
        b.put(54, (byte) vendorSize).put(55, (byte) reserved);
        return b.array();
    }

    private static byte[] vendor(int n) {
        byte[] data = new byte[n];
        for (int i = 0; i < n; i++) data[i] = (byte) (0xA0 + i);
        return data;
    }

    private static String describe(SensorInfo i) {
        return i.mHardwareId + "|" + i.mLotId + "|" + i.mWaferId + "|" + i.mWaferPositionX + "|" + i.mWaferPositionY
                + "|" + i.mProductionTimestamp + "|" + i.mCompanionChipHardwareId + "|" + i.mCompanionChipLotId
                + "|" + java.util.Arrays.toString(i.mVendorData);
    }

    static Stream<Arguments> records() {
        return Stream.of(
                Arguments.of("typical values, three vendor bytes of twenty",
                        record(0x1234, "ABC123\0", 7, 8, 9, "20240102T03\0", 0xBEEF, "LOT0007\0", vendor(20), 3, 0xFF),
                        "4660|ABC123|7|8|9|20240102T03|48879|LOT0007|[-96, -95, -94]"),
                Arguments.of("unsigned extremes, empty texts, no vendor data",
                        record(0xFFFF, "\0X", 255, 255, 255, "\0", 0xFFFF, "\0", vendor(20), 0, 0),
                        "65535||255|255|255||65535||[]"),
                Arguments.of("all twenty vendor bytes",
                        record(1, "A\0", 2, 3, 4, "B\0", 5, "C\0", vendor(20), 20, 0),
                        "1|A|2|3|4|B|5|C|" + java.util.Arrays.toString(vendor(20))),
                // Texts that fill their field without a NUL yield the whole field; a size above 20
                // yields the twenty bytes of the field, never the bytes after it.
                Arguments.of("texts without their NUL, vendor size 21",
                        record(1, "ABCDEFG", 2, 3, 4, "0123456789AB", 5, "LOTLOTLO", vendor(20), 21, 0x41),
                        "1|ABCDEFG|2|3|4|0123456789AB|5|LOTLOTLO|" + java.util.Arrays.toString(vendor(20))),
                Arguments.of("vendor size 255",
                        record(1, "A\0", 2, 3, 4, "B\0", 5, "C\0", vendor(20), 255, 0),
                        "1|A|2|3|4|B|5|C|" + java.util.Arrays.toString(vendor(20))),
                // Texts are bytes, written here one char per byte. Valid modified UTF-8 (two- and
                // three-byte sequences, the two-byte NUL C0 80) reaches Java unchanged; each byte of
                // no valid sequence becomes U+FFFD, as does each byte of one cut short by the
                // field's end.
                Arguments.of("valid multi-byte texts",
                        record(1, "\u00C3\u00A9\u00C0\u0080A\0", 2, 3, 4, "x\u00E2\u0082\u00ACy\0", 5,
                                "\u00ED\u00A0\u00BD\u00ED\u00B8\u0080", vendor(20), 0, 0),
                        "1|\u00E9\u0000A|2|3|4|x\u20ACy|5|\uD83D\uDE00|[]"),
                Arguments.of("texts with invalid bytes",
                        record(1, "\u00FF\u00FEAB\0", 2, 3, 4, "L\u0080\u00C3x\u00E2\u0082\0", 5,
                                "ABCDEF\u00E2\u0082", vendor(20), 0, 0),
                        "1|\uFFFD\uFFFDAB|2|3|4|L\uFFFD\uFFFDx\uFFFD\uFFFD|5|ABCDEF\uFFFD\uFFFD|[]"),
                // A four-byte UTF-8 sequence is not modified UTF-8: it arrives as its surrogate pair.
                Arguments.of("four-byte UTF-8 and overlong forms",
                        record(1, "\u00F0\u009F\u0098\u0080\0", 2, 3, 4, "\u00C0\u00AF\u00E0\u0080\u0080\0", 5,
                                "\u00F4\u0090\u0080\u0080\0", vendor(20), 0, 0),
                        "1|\uD83D\uDE00|2|3|4|\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD|5|\uFFFD\uFFFD\uFFFD\uFFFD|[]"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("records")
    void convertsTheRecord(String name, byte[] record, String expected) {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, concat(record, words(RESPONSE_OK)));
            assertEquals(expected, describe(connection.zvtd.getSensorInfoNative()));
            assertArrayEquals(words(26), Peer.readCommand(4));
            assertArrayEquals(new byte[0], Peer.rest(Peer.COMMAND));
            assertEquals(List.of(debug(NATIVE)), Peer.logs());
        }
    }

    /** A failed command returns null before any JNI call: the class is not even looked up. */
    @Test
    void failsWithTheHalStatusBeforeAnyJniCall() throws Throwable {
        try (IsolatedConnection connection = new IsolatedConnection(null, CLASS)) {
            Peer.write(Peer.COMMAND, concat(new byte[56], words(RESPONSE_NOT_SUPPORTED)));
            assertNull(connection.callRecord("getSensorInfo"));
            Peer.write(Peer.COMMAND, concat(new byte[56], words(RESPONSE_FAILURE)));
            assertNull(connection.callRecord("getSensorInfo"));
            assertEquals(List.of(debug(NATIVE),
                    client("zvt_handle_msg_response, Command: 26 not supported by HAL."),
                    error(NATIVE + " Failed to get sensor info from HAL, status: -95"),
                    debug(NATIVE),
                    client("zvt_handle_msg_response, Got failure response on HAL command: 26."),
                    error(NATIVE + " Failed to get sensor info from HAL, status: -5")), Peer.logs());
        }
    }

    static Stream<Arguments> classFailures() {
        String suffix = " com/zentrovia/service/SensorInfo";
        return Stream.of(
                Arguments.of("no SensorInfo class", null, CLASS, NoClassDefFoundError.class,
                        NATIVE + " Unable to find the requested java class" + suffix),
                Arguments.of("no default constructor", "sensor_no_default_constructor", "", NoSuchMethodError.class,
                        NATIVE + " Unable to find given constructor for class" + suffix),
                Arguments.of("a field of another type", "sensor_wafer_position_y_as_long", "", NoSuchFieldError.class,
                        "An exception occured during C to Java conversion!"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("classFailures")
    void classWithoutWhatTheConversionNeeds(String name, String variant, String hidden,
            Class<? extends Throwable> thrown, String message) throws Throwable {
        try (IsolatedConnection connection = hidden.isEmpty() ? new IsolatedConnection(variant) : new IsolatedConnection(variant, hidden)) {
            Peer.write(Peer.COMMAND, concat(record(1, "A\0", 2, 3, 4, "B\0", 5, "C\0", vendor(20), 2, 0), words(RESPONSE_OK)));
            assertThrows(thrown, () -> connection.callRecord("getSensorInfo"));
            assertEquals(List.of(debug(NATIVE), error(message)), Peer.logs());
        }
    }

    static Stream<Arguments> jniFailures() {
        return Stream.of(
                Arguments.of("NewStringUTF", 0, List.of(CONVERSION)),
                Arguments.of("NewStringUTF", 2, List.of(CONVERSION)),
                Arguments.of("NewByteArray", 0, List.of(error("NewByteArray(3) returned NULL\n"), CONVERSION)),
                Arguments.of("SetByteArrayRegion", 0, List.of(CONVERSION)));
    }

    /** A string or array the VM cannot make: null to the caller, which gets the VM's error. */
    @ParameterizedTest(name = "{0} (after {1} good calls) fails")
    @MethodSource("jniFailures")
    void valueThatCannotBeMade(String function, int skip, List<LogRecord> failureLogs) {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, concat(record(1, "A\0", 2, 3, 4, "B\0", 5, "C\0", vendor(20), 3, 0), words(RESPONSE_OK)));
            Peer.failNext(function, skip);
            Throwable thrown = assertThrows(Throwable.class, connection.zvtd::getSensorInfoNative);
            assertEquals("injected failure of " + function, thrown.getMessage());
            assertFalse(Peer.disarm());
            List<LogRecord> expected = new ArrayList<>(List.of(debug(NATIVE)));
            expected.addAll(failureLogs);
            assertEquals(expected, Peer.logs());
        }
    }
}
