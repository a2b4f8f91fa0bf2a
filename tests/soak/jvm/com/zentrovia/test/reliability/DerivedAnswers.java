package com.zentrovia.test.reliability;

import com.zentrovia.service.NavigationConfig;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * What zvt_simulator --derived-answers answers, computed here on its own from the request the
 * library sends: the key is FNV-1a over the command word and the payload bytes, then MurmurHash3's
 * finaliser; the response code is OK, FAILURE or NOT_SUPPORTED for key % 3.
 */
final class DerivedAnswers {
    static final int STATUS_OK = 0;
    static final int STATUS_EIO = -5;
    static final int STATUS_EOPNOTSUPP = -95;

    private DerivedAnswers() {}

    /** The request's bytes after the command word, as the library frames them. */
    static final class Payload {
        private final ByteArrayOutputStream bytes = new ByteArrayOutputStream();

        Payload word(int value) {
            bytes.write(value);
            bytes.write(value >>> 8);
            bytes.write(value >>> 16);
            bytes.write(value >>> 24);
            return this;
        }

        Payload block(byte[] data) {
            word(data.length);
            bytes.write(data, 0, data.length);
            return this;
        }

        byte[] toByteArray() {
            return bytes.toByteArray();
        }
    }

    static int key(int command, byte[] payload) {
        int hash = 0x811c9dc5;
        for (int i = 0; i < 4; i++) hash = (hash ^ ((command >>> (8 * i)) & 0xff)) * 0x01000193;
        for (byte b : payload) hash = (hash ^ (b & 0xff)) * 0x01000193;
        hash ^= hash >>> 16;
        hash *= 0x85ebca6b;
        hash ^= hash >>> 13;
        hash *= 0xc2b2ae35;
        hash ^= hash >>> 16;
        return hash;
    }

    static int key(int command) {
        return key(command, new byte[0]);
    }

    /** key % 3, the key taken unsigned: 0 OK, 1 FAILURE, 2 NOT_SUPPORTED. */
    static int codeIndex(int key) {
        return (int) (Integer.toUnsignedLong(key) % 3);
    }

    /** The library's status for the derived response code. */
    static int status(int key) {
        return new int[] {STATUS_OK, STATUS_EIO, STATUS_EOPNOTSUPP}[codeIndex(key)];
    }

    static byte[] verifyPayload(byte[] user, String label) {
        return new Payload().block(user).block(label.getBytes(StandardCharsets.US_ASCII)).toByteArray();
    }

    /** Data, the int, and the text with its terminating NUL. */
    static byte[] upgradePayload(byte[] data, int value, String text) {
        byte[] ascii = text.getBytes(StandardCharsets.US_ASCII);
        byte[] terminated = new byte[ascii.length + 1];
        System.arraycopy(ascii, 0, terminated, 0, ascii.length);
        return new Payload().block(data).word(value).block(terminated).toByteArray();
    }

    /** The 72-byte navigation record the library builds from the Java object. */
    static byte[] navigationRecord(NavigationConfig c) {
        return new Payload().word(c.mSwitchXY ? 1 : 0).word(c.mFlipX ? 1 : 0).word(c.mFlipY ? 1 : 0)
                .word(c.mDirectionThresholdX).word(c.mDirectionThresholdY)
                .word(c.mSingleClickTimeMin).word(c.mSingleClickTimeMax).word(c.mHoldClickTimeMin)
                .word(c.mImgMinMoveUp).word(c.mImgMinMoveDown).word(c.mImgMinMoveLeft)
                .word(c.mImgMinMoveRight).word(c.mSubareaMinMoveUp).word(c.mSubareaMinMoveDown)
                .word(c.mSubareaMinMoveLeft).word(c.mSubareaMinMoveRight)
                .word(c.mEnableX ? 0 : 1).word(c.mEnableY ? 0 : 1).toByteArray();
    }

    /** The finger identifiers of an upgrade answered OK: key % 6 of them, key + 1 onwards. */
    static int[] upgradeIds(int key) {
        int[] ids = new int[(int) (Integer.toUnsignedLong(key) % 6)];
        for (int i = 0; i < ids.length; i++) ids[i] = key + i + 1;
        return ids;
    }

    static long preUpgradeValue(int key) {
        return ((long) key << 32) | (Integer.toUnsignedLong(~key));
    }

    /** The navigation record of command 19 as the Java object the library makes of it. */
    static NavigationConfig navigationConfig(int key) {
        NavigationConfig c = new NavigationConfig();
        c.mSwitchXY = (key & 1) != 0;
        c.mFlipX = (key & 2) != 0;
        c.mFlipY = (key & 4) != 0;
        c.mDirectionThresholdX = key + 3;
        c.mDirectionThresholdY = key + 4;
        c.mSingleClickTimeMin = key + 5;
        c.mSingleClickTimeMax = key + 6;
        c.mHoldClickTimeMin = key + 7;
        c.mImgMinMoveUp = key + 8;
        c.mImgMinMoveDown = key + 9;
        c.mImgMinMoveLeft = key + 10;
        c.mImgMinMoveRight = key + 11;
        c.mSubareaMinMoveUp = key + 12;
        c.mSubareaMinMoveDown = key + 13;
        c.mSubareaMinMoveLeft = key + 14;
        c.mSubareaMinMoveRight = key + 15;
        // Inverted flag words: the Java flag is true when the word is 0.
        c.mEnableX = (key & 8) == 0;
        c.mEnableY = (key & 16) == 0;
        return c;
    }
}
