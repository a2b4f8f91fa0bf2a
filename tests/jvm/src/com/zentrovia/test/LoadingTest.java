package com.zentrovia.test;

import static com.zentrovia.test.LogRecord.debug;
import static com.zentrovia.test.LogRecord.error;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.api.extension.ExtendWith;

/** JNI_OnLoad, the registration of both native tables, the callback binding and JniUtil. */
@ExtendWith(HangGuard.class)
class LoadingTest {
    private static final String SERVICE = "com.zentrovia.service.ZentroviaService";
    private static final String ZVTD = "com.zentrovia.system.ZvtD";

    @BeforeEach
    void forgetEarlierLogs() {
        Bridge.load();
        Peer.logs();
    }

    @Test
    void loadingRegistersBothClassesAndLogsNothing() throws Throwable {
        Isolation isolation = Isolation.of(null);
        isolation.load();
        assertEquals(List.of(), Peer.logs());

        assertEquals(0, isolation.callStatic(SERVICE, "initNative"));
        assertEquals(List.of(error("jint initNative(JNIEnv *, jclass)"),
                debug("int init_com_zentrovia_system_ZvtD(JNIEnv *)")), Peer.logs());
        // A ZvtD native reached through the table: without a connection it still returns 0.
        Object zvtd = isolation.newZvtD(new ArrayList<>());
        assertEquals(0, Isolation.call(zvtd, "selftestNative"));
    }

    @Test
    void onLoadReturnsJni14() {
        assertEquals(0x00010004, Peer.callOnLoad(Bridge.LIBRARY, false));
        assertEquals(List.of(), Peer.logs());
    }

    @Test
    void onLoadWithoutAJni14EnvironmentFails() {
        assertEquals(-1, Peer.callOnLoad(Bridge.LIBRARY, true));
        assertEquals(List.of(error("GetEnv failed\n")), Peer.logs());
    }

    static Stream<Arguments> registrationFailures() {
        return Stream.of(
                Arguments.of("no ZentroviaService", null, SERVICE, NoClassDefFoundError.class,
                        "Can't find class com/zentrovia/service/ZentroviaService\n"),
                Arguments.of("no ZvtD", null, ZVTD, NoClassDefFoundError.class,
                        "Can't find class com/zentrovia/system/ZvtD\n"),
                Arguments.of("ZvtD lacks a native", "zvtd_missing_native", "", NoSuchMethodError.class,
                        "RegisterNatives failed (com/zentrovia/system/ZvtD)\n"),
                Arguments.of("ZvtD declares a native with another signature",
                        "zvtd_other_native_signature", "", NoSuchMethodError.class,
                        "RegisterNatives failed (com/zentrovia/system/ZvtD)\n"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("registrationFailures")
    void failedRegistrationFailsTheLoad(String name, String variant, String hidden,
            Class<? extends Throwable> thrown, String message) throws Throwable {
        Isolation isolation = hidden.isEmpty() ? Isolation.of(variant) : Isolation.of(variant, hidden);
        Throwable failure = assertThrows(Throwable.class, isolation::load);
        // The VM's exception from the failed lookup or registration reaches the loader.
        assertInstanceOf(thrown, failure);
        assertEquals(List.of(error(message), error("registerMethods failed\n")), Peer.logs());
        if (hidden.equals(SERVICE)) {
            // ZvtD's registration was not even tried.
            Object zvtd = isolation.newZvtD(new ArrayList<>());
            assertThrows(UnsatisfiedLinkError.class, () -> Isolation.call(zvtd, "selftestNative"));
        }
    }

    static Stream<Arguments> bindingFailures() {
        return Stream.of(
                Arguments.of("zvtd_missing_native_callback", "nativeCallback"),
                Arguments.of("zvtd_other_native_callback_signature", "nativeCallback"),
                Arguments.of("zvtd_missing_auth_callback", "nativeAuthCallback"),
                Arguments.of("zvtd_other_inject_signature", "nativeImageInjectRequest"));
    }

    /**
     * A missing callback fails the binding step, the first one (nativeCallback) as well as any
     * later one, and the event loop then refuses to run rather than call a method it lacks.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("bindingFailures")
    void bindingFailsWithoutACallback(String variant, String method) throws Throwable {
        Isolation isolation = Isolation.of(variant);
        isolation.load();
        Peer.logs();

        assertThrows(NoSuchMethodError.class, () -> isolation.callStatic(SERVICE, "initNative"));
        assertEquals(List.of(error("jint initNative(JNIEnv *, jclass)"),
                debug("int init_com_zentrovia_system_ZvtD(JNIEnv *)"),
                error("GetMethodID " + method + " failed\n")), Peer.logs());

        List<String> calls = new ArrayList<>();
        Object zvtd = isolation.newZvtD(calls);
        assertEquals(-1, Isolation.call(zvtd, "callbackHandlerNative"));
        assertEquals(List.of(debug("jint callbackHandlerNative(JNIEnv *, jobject)"),
                error("callbackHandlerNative callbacks are not bound\n")), Peer.logs());
        assertEquals(List.of(), calls);
        // The command natives are unaffected.
        assertEquals(0, Isolation.call(zvtd, "selftestNative"));
    }

    @Test
    void cleanupLogsNothing() throws Throwable {
        com.zentrovia.service.ZentroviaService.cleanupNative();
        assertEquals(List.of(), Peer.logs());
    }

    @Test
    void throwExceptionCutsTheMessageAt255Characters() {
        String text = "x".repeat(200) + "y".repeat(100);
        IOException thrown = assertThrows(IOException.class,
                () -> Peer.throwException(Bridge.LIBRARY, "java/io/IOException", "%s", text));
        assertEquals(text.substring(0, 255), thrown.getMessage());
        assertEquals(List.of(), Peer.logs());

        IllegalStateException formatted = assertThrows(IllegalStateException.class,
                () -> Peer.throwException(Bridge.LIBRARY, "java/lang/IllegalStateException", "status %s!", "-5"));
        assertEquals("status -5!", formatted.getMessage());
    }

    @Test
    void throwExceptionOfAnUnknownClassThrowsNothingOfItsOwn() {
        // What reaches Java is the VM's own error from the failed class lookup.
        assertThrows(NoClassDefFoundError.class,
                () -> Peer.throwException(Bridge.LIBRARY, "com/zentrovia/NoSuchException", "%s", "text"));
        assertEquals(List.of(error("couldn't find class com/zentrovia/NoSuchException\n")), Peer.logs());
    }

    @Test
    void exceptionClassNames() {
        assertEquals("java/lang/InterruptedException", Peer.jniUtilConstant(Bridge.LIBRARY, "kInterruptedException"));
        assertEquals("java/io/IOException", Peer.jniUtilConstant(Bridge.LIBRARY, "kIOException"));
        assertEquals("java/lang/OutOfMemoryError", Peer.jniUtilConstant(Bridge.LIBRARY, "kOutOfMemoryError"));
        assertEquals("java/lang/UnsatisfiedLinkError", Peer.jniUtilConstant(Bridge.LIBRARY, "kUnsatisfiedLinkError"));
    }
}
