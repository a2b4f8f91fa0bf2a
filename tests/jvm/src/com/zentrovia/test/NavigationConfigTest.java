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
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.zentrovia.service.NavigationConfig;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/** configNavigationNative and getNavigationConfigNative: the object to and from the 72-byte record. */
@ExtendWith(HangGuard.class)
class NavigationConfigTest {
    private static final String CLASS = "com.zentrovia.service.NavigationConfig";
    private static final String SETTER = "jint configNavigationNative(JNIEnv *, jobject, jobject)";
    private static final String GETTER = "jobject getNavigationConfigNative(JNIEnv *, jobject)";
    private static final String GETTER_CLASS = GETTER + " %s com/zentrovia/service/NavigationConfig";

    private static NavigationConfig sample() {
        NavigationConfig config = new NavigationConfig();
        config.mSwitchXY = true;
        config.mFlipX = false;
        config.mFlipY = true;
        config.mEnableX = true;
        config.mEnableY = false;
        config.mDirectionThresholdX = -1;
        config.mDirectionThresholdY = 0x7FFFFFFF;
        config.mSingleClickTimeMin = 20;
        config.mSingleClickTimeMax = 21;
        config.mHoldClickTimeMin = 22;
        config.mImgMinMoveUp = 32;
        config.mImgMinMoveDown = 33;
        config.mImgMinMoveLeft = 34;
        config.mImgMinMoveRight = 35;
        config.mSubareaMinMoveUp = 48;
        config.mSubareaMinMoveDown = 49;
        config.mSubareaMinMoveLeft = 50;
        config.mSubareaMinMoveRight = Integer.MIN_VALUE;
        return config;
    }

    /** sample() as its record, in offset order; the enable flags travel inverted, last. */
    private static final byte[] SAMPLE_RECORD = words(1, 0, 1, -1, 0x7FFFFFFF, 20, 21, 22, 32, 33, 34, 35,
            48, 49, 50, Integer.MIN_VALUE, 0, 1);

    @Test
    void setterSendsTheRecordInOffsetOrder() {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, words(RESPONSE_OK));
            assertEquals(0, connection.zvtd.configNavigationNative(sample()));
            assertArrayEquals(concat(words(18), SAMPLE_RECORD), Peer.readCommand(4 + 72));

            NavigationConfig flags = new NavigationConfig();
            flags.mEnableX = false;
            flags.mEnableY = true;
            Peer.write(Peer.COMMAND, words(RESPONSE_NOT_SUPPORTED));
            assertEquals(-95, connection.zvtd.configNavigationNative(flags));
            assertArrayEquals(concat(words(18), new byte[64], words(1, 0)), Peer.readCommand(4 + 72));
            assertEquals(List.of(debug(SETTER), debug(SETTER),
                    client("zvt_handle_msg_response, Command: 18 not supported by HAL.")), Peer.logs());
        }
    }

    /** Words that no Java field sets are sent as 0: all eighteen for a null object. */
    @Test
    void setterWithANullObjectSendsAZeroRecord() {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, words(RESPONSE_FAILURE));
            assertEquals(-5, connection.zvtd.configNavigationNative(null));
            assertArrayEquals(concat(words(18), new byte[72]), Peer.readCommand(4 + 72));
            assertArrayEquals(new byte[0], Peer.rest(Peer.COMMAND));
        }
    }

    @Test
    void getterConvertsTheRecord() {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            Peer.write(Peer.COMMAND, concat(SAMPLE_RECORD, words(RESPONSE_OK)));
            NavigationConfig config = connection.zvtd.getNavigationConfigNative();
            assertEquals(sample(), config);
            assertArrayEquals(words(19), Peer.readCommand(4));
            assertEquals(List.of(debug(GETTER)), Peer.logs());
        }
    }

    /**
     * A flag word is true exactly when it is non-zero, an inverted one false exactly then, whatever
     * its low byte. The library hands the VM exactly JNI_TRUE or JNI_FALSE (HotSpot would keep
     * only the low bit of another value, other VMs the whole byte).
     */
    @Test
    void flagWordsCountAsNonZero() {
        int[] flagWords = {0, 1, 2, 255, 0x100, 0x101, 0x80000000, -1};
        try (Bridge.Connection connection = new Bridge.Connection()) {
            for (int word : flagWords) {
                byte[] record = words(word, word, word, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, word, word);
                Peer.write(Peer.COMMAND, concat(record, words(RESPONSE_OK)));
                Peer.watchBooleans(null, null);
                NavigationConfig config = connection.zvtd.getNavigationConfigNative();
                int[] passed = Peer.takeBooleans();
                String name = "flag word " + Integer.toHexString(word);
                boolean set = word != 0;
                int plain = set ? 1 : 0;
                int inverted = set ? 0 : 1;
                // mSwitchXY, mFlipX, mFlipY, mEnableX, mEnableY: the order the fields are set in.
                assertArrayEquals(new int[] {plain, plain, plain, inverted, inverted}, passed, name);
                assertEquals(set, config.mSwitchXY, name);
                assertEquals(set, config.mFlipX, name);
                assertEquals(set, config.mFlipY, name);
                assertEquals(!set, config.mEnableX, name);
                assertEquals(!set, config.mEnableY, name);
            }
            assertEquals(Collections.nCopies(flagWords.length, debug(GETTER)), Peer.logs());
        }
    }

    @Test
    void recordSentAndReadBackGivesAnEqualObject() {
        try (Bridge.Connection connection = new Bridge.Connection()) {
            NavigationConfig sent = sample();
            sent.mEnableY = true;
            sent.mFlipX = true;
            Peer.write(Peer.COMMAND, words(RESPONSE_OK));
            assertEquals(0, connection.zvtd.configNavigationNative(sent));
            byte[] record = Peer.readCommand(4 + 72);
            Peer.write(Peer.COMMAND, concat(java.util.Arrays.copyOfRange(record, 4, 76), words(RESPONSE_OK)));
            assertEquals(sent, connection.zvtd.getNavigationConfigNative());
        }
    }

    /** A failed command returns null before any JNI call: the class is not even looked up. */
    @Test
    void getterFailsWithTheHalStatusBeforeAnyJniCall() throws Throwable {
        try (IsolatedConnection connection = new IsolatedConnection(null, CLASS)) {
            Peer.write(Peer.COMMAND, concat(new byte[72], words(RESPONSE_FAILURE)));
            assertNull(connection.callRecord("getNavigationConfig"));
            assertEquals(List.of(debug(GETTER),
                    client("zvt_handle_msg_response, Got failure response on HAL command: 19."),
                    error(GETTER + " Failed to get navigation config from HAL, status: -5")), Peer.logs());
        }
    }

    @Test
    void getterWithoutTheClass() throws Throwable {
        try (IsolatedConnection connection = new IsolatedConnection(null, CLASS)) {
            Peer.write(Peer.COMMAND, concat(new byte[72], words(RESPONSE_OK)));
            assertThrows(NoClassDefFoundError.class, () -> connection.callRecord("getNavigationConfig"));
            assertEquals(List.of(debug(GETTER),
                    error(GETTER_CLASS.replace("%s", "Unable to find the requested java class"))), Peer.logs());
        }
    }

    @Test
    void getterWithoutADefaultConstructor() throws Throwable {
        try (IsolatedConnection connection = new IsolatedConnection("nav_no_default_constructor")) {
            Peer.write(Peer.COMMAND, concat(new byte[72], words(RESPONSE_OK)));
            assertThrows(NoSuchMethodError.class, () -> connection.callRecord("getNavigationConfig"));
            assertEquals(List.of(debug(GETTER),
                    error(GETTER_CLASS.replace("%s", "Unable to find given constructor for class"))), Peer.logs());
        }
    }

    @Test
    void getterWhoseConstructorThrows() throws Throwable {
        try (IsolatedConnection connection = new IsolatedConnection("nav_throwing_constructor")) {
            Peer.write(Peer.COMMAND, concat(new byte[72], words(RESPONSE_OK)));
            IllegalStateException thrown = assertThrows(IllegalStateException.class,
                    () -> connection.callRecord("getNavigationConfig"));
            assertEquals("no configuration", thrown.getMessage());
            assertEquals(List.of(debug(GETTER),
                    error(GETTER_CLASS.replace("%s", "Unable to create instance of class"))), Peer.logs());
        }
    }

    /**
     * mEnableX declared as an int: its lookup fails. The setter has read the three fields visited
     * before it (not the direction thresholds, which come later in the visiting order although
     * earlier in the record), still sends the command, and the lookup's error reaches the caller.
     */
    @Test
    void fieldOfAnotherType() throws Throwable {
        try (IsolatedConnection connection = new IsolatedConnection("nav_enable_x_as_int")) {
            Object config = connection.newRecord(CLASS);
            for (String flag : new String[] {"mSwitchXY", "mFlipX", "mFlipY", "mEnableY"}) {
                config.getClass().getField(flag).setBoolean(config, true);
            }
            for (String number : new String[] {"mDirectionThresholdX", "mSingleClickTimeMin", "mSubareaMinMoveRight"}) {
                config.getClass().getField(number).setInt(config, 7);
            }
            Peer.write(Peer.COMMAND, words(RESPONSE_OK));
            assertThrows(NoSuchFieldError.class, () -> connection.call("configNavigationNative", config));
            assertArrayEquals(concat(words(18, 1, 1, 1), new byte[60]), Peer.readCommand(4 + 72));

            Peer.write(Peer.COMMAND, concat(SAMPLE_RECORD, words(RESPONSE_OK)));
            assertThrows(NoSuchFieldError.class, () -> connection.callRecord("getNavigationConfig"));
            assertEquals(List.of(debug(SETTER), debug(GETTER),
                    error("An exception occured during C to Java conversion!")), Peer.logs());
        }
    }
}
