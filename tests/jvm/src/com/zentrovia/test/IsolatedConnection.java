package com.zentrovia.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;

/** A ZvtD of an isolated copy of the library (see {@link Isolation}), connected to the daemon. */
public final class IsolatedConnection implements AutoCloseable {
    public final Isolation isolation;
    public final Object zvtd;
    public final List<String> calls = new ArrayList<>();

    public IsolatedConnection(String variant, String... hiddenClasses) throws Throwable {
        Bridge.load();
        Bridge.assumeSocketDirectory();
        isolation = Isolation.of(variant, hiddenClasses);
        isolation.load();
        assertEquals(0, isolation.callStatic("com.zentrovia.service.ZentroviaService", "initNative"));
        zvtd = isolation.newZvtD(calls);
        assertTrue(Peer.listen(Bridge.SOCKET_PATH, Peer.PASS_EVENT_CHANNEL));
        assertEquals(0, callRecord("open"));
        assertTrue(Peer.awaitClient(5000));
        Peer.logs();
    }

    public Object call(String method, Object... args) throws Throwable {
        return Isolation.call(zvtd, method, args);
    }

    /** One of RecordCalls' natives: usable when the loader hides a record class. */
    public Object callRecord(String method) throws Throwable {
        return isolation.callStatic("com.zentrovia.test.loader.RecordCalls", method, zvtd);
    }

    /** A new instance of one of this copy's record classes. */
    public Object newRecord(String className) throws Exception {
        return isolation.type(className).getConstructor().newInstance();
    }

    @Override
    public void close() {
        try {
            callRecord("release");
        } catch (Throwable e) {
            throw new AssertionError(e);
        }
        Peer.shutdown();
        Peer.logs();
    }
}
