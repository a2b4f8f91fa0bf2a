package com.zentrovia.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/**
 * Not part of the bridge's suite: natives that break JNI rules on purpose, run only by the test
 * that shows the warning filter catches them.
 */
class JniWarningProbe {
    @Test
    void leaksLocalReferencesInOneFrame() {
        Peer.leakLocalRefs(600);
    }

    @Test
    void skipsTheExceptionCheckAfterACallIntoJava() {
        int[] runs = {0};
        Peer.callWithoutCheck(() -> runs[0]++);
        assertEquals(1, runs[0]);
    }
}
