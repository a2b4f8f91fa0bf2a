package com.zentrovia.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zentrovia.service.ZentroviaService;
import com.zentrovia.system.ZvtD;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Assumptions;

/** The library under test, loaded once into this class loader with the host classes. */
public final class Bridge {
    public static final String LIBRARY = System.getProperty("zvt.library");
    public static final String SOCKET_PATH = "/data/zvt/socket";

    private static List<LogRecord> loadLogs;

    private Bridge() {}

    /** Loads and binds the library (once); returns the records its loading logged. */
    public static synchronized List<LogRecord> load() {
        if (loadLogs == null) {
            Peer.logs();
            ZentroviaService.load(LIBRARY);
            loadLogs = Peer.logs();
            assertEquals(0, ZentroviaService.initNative());
            Peer.logs();
        }
        return loadLogs;
    }

    /**
     * Makes sure the daemon's fixed socket directory is usable: created when running as root,
     * otherwise the test is skipped.
     */
    public static void assumeSocketDirectory() {
        Path dir = Path.of(SOCKET_PATH).getParent();
        if (!Files.isDirectory(dir) && isRoot()) {
            try {
                Files.createDirectories(dir);
            } catch (IOException e) {
                throw new AssertionError("cannot create " + dir, e);
            }
        }
        Assumptions.assumeTrue(Files.isDirectory(dir) && Files.isWritable(dir),
                "skipped: the daemon's socket " + SOCKET_PATH + " is a fixed path; " + dir
                        + " is missing or not writable, and only root may create it");
    }

    private static boolean isRoot() {
        try {
            return ((Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid")) == 0;
        } catch (IOException | UnsupportedOperationException e) {
            return false;
        }
    }

    /** A ZvtD connected to a freshly listening scripted daemon; release with {@link #close}. */
    public static final class Connection implements AutoCloseable {
        public final Recorder recorder;
        public final ZvtD zvtd;

        public Connection() {
            this(new Recorder());
        }

        public Connection(Recorder recorder) {
            load();
            assumeSocketDirectory();
            assertTrue(Peer.listen(SOCKET_PATH, Peer.PASS_EVENT_CHANNEL));
            this.recorder = recorder;
            this.zvtd = new ZvtD(recorder);
            assertEquals(0, zvtd.openNative());
            assertTrue(Peer.awaitClient(5000), "the daemon saw no client");
            Peer.logs();
        }

        @Override
        public void close() {
            Peer.disarm();
            zvtd.releaseNative();
            Peer.shutdown();
            Peer.logs();
        }
    }
}
