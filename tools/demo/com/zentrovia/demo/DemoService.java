package com.zentrovia.demo;

import com.zentrovia.service.NavigationConfig;
import com.zentrovia.service.SensorInfo;
import com.zentrovia.service.ZentroviaService;
import com.zentrovia.system.ZvtD;
import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.lang.reflect.Proxy;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.IntSupplier;
import javax.imageio.ImageIO;

/**
 * A small sensor service on the project's host classes: loads the library, opens the connection
 * to the HAL daemon, runs the event loop on a thread of its own, and takes the daemon through
 * every command, checking each answer. Prints its progress, then a table of every step, and
 * exits with 0 only when every step got the answer it expects.
 *
 * The expected answers are those of zvt_simulator started as scripts/demo.sh starts it.
 */
public final class DemoService {
    private static final long EVENT_TIMEOUT_MS = 5000;
    private static final int EINTR = 4;

    /** A step whose answer was not the expected one; the message is what came instead. */
    private static final class Mismatch extends Exception {
        private static final long serialVersionUID = 1L;

        Mismatch(String got) {
            super(got);
        }
    }

    private interface Check {
        String run() throws Exception;
    }

    private record Step(String name, String expected, Check check) {}

    private record Result(Step step, String got, boolean passed) {}

    private final Path library;
    private final Path output;
    private final int frameCount;
    private final Path daemonLog;
    private final EventRecorder recorder = new EventRecorder();
    private final ZvtD zvtd = new ZvtD(recorder.listener);
    private final List<Result> results = new ArrayList<>();
    private Thread eventLoop;
    private final AtomicInteger eventLoopStatus = new AtomicInteger(Integer.MIN_VALUE);
    private int sensorWidth = -1;
    private int sensorHeight = -1;
    private Frame[] frames = new Frame[0];

    private DemoService(Path library, Path output, int frameCount, Path daemonLog) {
        this.library = library;
        this.output = output;
        this.frameCount = frameCount;
        this.daemonLog = daemonLog;
    }

    public static void main(String[] args) throws Exception {
        Path library = null, output = null, daemonLog = null;
        int frameCount = 8;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--library" -> library = Path.of(args[i + 1]);
                case "--out" -> output = Path.of(args[i + 1]);
                case "--frames" -> frameCount = Integer.parseInt(args[i + 1]);
                case "--daemon-log" -> daemonLog = Path.of(args[i + 1]);
                default -> usage("unknown option " + args[i]);
            }
        }
        if (args.length % 2 != 0 || library == null || output == null || frameCount < 1) {
            usage("--library and --out are required; --frames must be at least 1");
        }
        Files.createDirectories(output);
        System.exit(new DemoService(library, output, frameCount, daemonLog).run() ? 0 : 1);
    }

    private static void usage(String problem) {
        System.err.println("demo: " + problem);
        System.err.println("usage: DemoService --library PATH --out DIR [--frames N] [--daemon-log FILE]");
        System.exit(2);
    }

    private boolean run() {
        List<Step> plan = List.of(
            new Step("load the library and bind the callbacks", "initNative 0", () -> {
                ZentroviaService.load(library.toAbsolutePath().toString());
                return expect("initNative " + ZentroviaService.initNative(), "initNative 0");
            }),
            new Step("open the connection, start the event loop", "openNative 0", () -> {
                String got = expect("openNative " + zvtd.openNative(), "openNative 0");
                eventLoop = new Thread(() -> eventLoopStatus.set(zvtd.callbackHandlerNative()), "zvt-event-loop");
                eventLoop.setDaemon(true);
                eventLoop.start();
                return got;
            }),
            sensorTest("selftest", zvtd::selftestNative, 0, "0"),
            sensorTest("checkerboardtest", zvtd::checkerboardtestNative, 21, "21 (result 5, qualifier bit 16)"),
            sensorTest("imagequalitytest", zvtd::imagequalitytestNative, 0, "0"),
            sensorTest("imagecapacitancetest", zvtd::imagecapacitancetestNative, 0, "0"),
            sensorTest("resetpixeltest", zvtd::resetpixeltestNative, 37, "37 (result 5, qualifier bit 32)"),
            sensorTest("afdcalibrationtest", zvtd::afdcalibrationtestNative, 0, "0"),
            sensorTest("afdcalibrationrubberstamptest", zvtd::afdcalibrationrubberstamptestNative, 0, "0"),
            sensorTest("afdrubberstamptest", zvtd::afdrubberstamptestNative, 18, "18 (result 2, qualifier bit 16)"),
            new Step("verify the user \"owner\"", "authenticated, finger 1", this::verifyUser),
            new Step("check the user identifier \"owner\"", "valid", () -> checkUserId("owner", true)),
            new Step("check the user identifier \"stranger\"", "not valid", () -> checkUserId("stranger", false)),
            new Step("read the sensor information", "hardware 2647, lot ZS4821", this::readSensorInfo),
            new Step("read the sensor dimensions", "128 x 160", this::readDimensions),
            new Step("round-trip a navigation configuration", "read back equal", this::roundTripNavigation),
            new Step("switch navigation on", "0", () -> expect(String.valueOf(zvtd.setNavigationEnabledNative(true)), "0")),
            new Step("subscribe to " + frameCount + " frames", frameCount + " frames in sequence", this::subscribe),
            new Step("write the frames and a contact sheet as PNG", "files read back equal", this::writeImages),
            new Step("answer an image injection request", "request (1, 0, 1), image taken", this::answerInjection),
            new Step("legacy database pre-upgrade", "0x0000000200000003", () ->
                    expect(String.format("0x%016x", zvtd.legacyDbPreUpgradeNative()), "0x0000000200000003")
                            + " (format 2, 3 templates)"),
            new Step("legacy database upgrade", "finger ids [7, 8, 9]", () -> {
                int[] ids = zvtd.legacyDbUpgradeNative(new byte[] {1, 2, 3, 4}, 1, "/data/zvt/legacy.db");
                return expect(ids == null ? "null" : "finger ids " + Arrays.toString(ids), "finger ids [7, 8, 9]");
            }),
            new Step("stop the event loop", "loop ends with -EINTR", this::stopEventLoop),
            new Step("release the connection", "releaseNative 0", () ->
                    expect("releaseNative " + zvtd.releaseNative(), "releaseNative 0")));
        System.out.println("demo: the sensor service, talking to the HAL daemon at /data/zvt/socket");
        for (Step step : plan) execute(step, plan.size());
        return summarize(plan.size());
    }

    // ---- steps ---------------------------------------------------------------------------

    private Step sensorTest(String name, IntSupplier start, int expected, String expectedText) {
        return new Step("sensor test " + name, expectedText, () -> {
            recorder.clear();
            int status = start.getAsInt();
            int value = awaitEvent(name).intValue(0);
            return check("native " + status + ", callback " + value, status == 0 && value == expected);
        });
    }

    private String verifyUser() throws Exception {
        recorder.clear();
        expect("verifyUserNative " + zvtd.verifyUserNative("owner".getBytes(StandardCharsets.UTF_8), "zvt-demo"),
                "verifyUserNative 0");
        int info = awaitEvent("authenticatedinfo").intValue(0);
        EventRecorder.Event result = awaitEvent("authenticated");
        int outcome = result.intValue(0);
        long finger = (Long) result.values()[1];
        byte[] token = (byte[]) result.values()[3];
        return check("info " + info + ", result " + outcome + ", finger " + finger + ", token " + token.length + " bytes",
                info == 0 && outcome == 0 && finger == 1 && token.length == 16);
    }

    private String checkUserId(String id, boolean expected) throws Exception {
        recorder.clear();
        expect("isUserIDValidNative " + zvtd.isUserIDValidNative(id.getBytes(StandardCharsets.UTF_8)),
                "isUserIDValidNative 0");
        boolean valid = (Boolean) awaitEvent("useridvalid").values()[0];
        return check(valid ? "valid" : "not valid", valid == expected);
    }

    private String readSensorInfo() throws Exception {
        SensorInfo info = zvtd.getSensorInfoNative();
        if (info == null) throw new Mismatch("getSensorInfoNative returned null");
        String got = "hardware " + info.mHardwareId + ", lot " + info.mLotId + ", wafer " + info.mWaferId + " at "
                + info.mWaferPositionX + "/" + info.mWaferPositionY + ", made " + info.mProductionTimestamp
                + ", companion " + info.mCompanionChipHardwareId + " lot " + info.mCompanionChipLotId
                + ", vendor data " + info.mVendorData.length + " bytes";
        return check(expect(got, "hardware 2647, lot ZS4821, wafer 17 at 12/30, made 20240611093, companion 258 lot"
                + " CC7316A, vendor data 6 bytes"),
                Arrays.equals(info.mVendorData, new byte[] {0x5A, 0x56, 0x01, 0x03, 0x00, 0x2A}));
    }

    private String readDimensions() throws Exception {
        recorder.clear();
        zvtd.getSensorDimensionsNative();
        EventRecorder.Event event = awaitEvent("sensordimensions");
        sensorWidth = event.intValue(0);
        sensorHeight = event.intValue(1);
        return expect(sensorWidth + " x " + sensorHeight, "128 x 160");
    }

    private String roundTripNavigation() throws Exception {
        NavigationConfig sent = new NavigationConfig();
        sent.mSwitchXY = true;
        sent.mFlipY = true;
        sent.mEnableY = true;
        sent.mSingleClickTimeMin = 40;
        sent.mSingleClickTimeMax = 250;
        sent.mHoldClickTimeMin = 700;
        sent.mDirectionThresholdX = -1;
        sent.mDirectionThresholdY = 18;
        sent.mImgMinMoveUp = 9;
        sent.mImgMinMoveDown = 10;
        sent.mImgMinMoveLeft = 11;
        sent.mImgMinMoveRight = 12;
        sent.mSubareaMinMoveUp = 4;
        sent.mSubareaMinMoveDown = 5;
        sent.mSubareaMinMoveLeft = 6;
        sent.mSubareaMinMoveRight = 7;
        expect("configNavigationNative " + zvtd.configNavigationNative(sent), "configNavigationNative 0");
        NavigationConfig back = zvtd.getNavigationConfigNative();
        if (back == null) throw new Mismatch("getNavigationConfigNative returned null");
        if (!sent.equals(back)) throw new Mismatch("read back " + back);
        return "18 fields equal (enableX false, thresholdX -1)";
    }

    private String subscribe() throws Exception {
        recorder.clear();
        zvtd.startImageSubscriptionNative();
        List<Frame> received = new ArrayList<>();
        for (EventRecorder.Event event; received.size() < frameCount
                && (event = recorder.await("imagesubscription", EVENT_TIMEOUT_MS)) != null;) {
            Object[] v = event.values();
            received.add(Frame.decode((byte[]) v[0], (Integer) v[1], (Integer) v[2], (byte[]) v[3]));
        }
        zvtd.stopImageSubscriptionNative();
        frames = received.toArray(new Frame[0]);
        StringBuilder sequences = new StringBuilder();
        boolean inOrder = frames.length == frameCount;
        for (int i = 0; i < frames.length; ++i) {
            Frame frame = frames[i];
            sequences.append(i == 0 ? "" : ",").append(frame.sequence());
            inOrder &= frame.sequence() == i && frame.state() == 1 && frame.width() == sensorWidth
                    && frame.height() == sensorHeight && frame.deadPixelCount() == 6;
        }
        return check(frames.length + " frames, sequence " + sequences + (frames.length > 0 ? ", " + frames[0].width()
                + "x" + frames[0].height() + ", " + frames[0].deadPixelCount() + " dead pixels" : ""), inOrder);
    }

    private String writeImages() throws Exception {
        if (frames.length == 0) throw new Mismatch("no frames to write");
        for (Frame frame : frames) {
            Path path = output.resolve(String.format("frame-%02d.png", frame.sequence()));
            Frame.writeGray(path, frame.width(), frame.height(), frame.pixels());
            BufferedImage image = ImageIO.read(path.toFile());
            if (image == null || image.getWidth() != frame.width() || image.getHeight() != frame.height()) {
                throw new Mismatch(path + " does not read back as a " + frame.width() + "x" + frame.height() + " image");
            }
            for (int i = 0; i < frame.pixels().length; ++i) {
                if (image.getRaster().getSample(i % frame.width(), i / frame.width(), 0) != (frame.pixels()[i] & 0xFF)) {
                    throw new Mismatch(path + " differs at " + i % frame.width() + "," + i / frame.width());
                }
            }
        }
        Path sheet = output.resolve("contact-sheet.png");
        Frame.writeContactSheet(sheet, frames);
        BufferedImage image = ImageIO.read(sheet.toFile());
        if (image == null) throw new Mismatch(sheet + " does not read back");
        return frames.length + " frames and contact-sheet.png (" + image.getWidth() + "x" + image.getHeight()
                + ") in " + output;
    }

    private String answerInjection() throws Exception {
        if (sensorWidth <= 0) throw new Mismatch("no sensor dimensions");
        // The first frame in negative, or a gradient when there is none.
        byte[] image = new byte[sensorWidth * sensorHeight];
        for (int i = 0; i < image.length; ++i) {
            image[i] = frames.length > 0 ? (byte) (255 - (frames[0].pixels()[i] & 0xFF)) : (byte) (i % sensorWidth * 2);
        }
        Frame.writeGray(output.resolve("injected.png"), sensorWidth, sensorHeight, image);
        recorder.clear();
        recorder.answerInjectionWith(image);
        zvtd.startImageInjectionNative();
        EventRecorder.Event request = awaitEvent("imageinjectrequest");
        zvtd.stopImageInjectionNative();
        String args = request.intValue(0) + ", " + request.intValue(1) + ", " + request.intValue(2);
        int answered = ((byte[]) request.values()[3]).length;
        String got = check("request (" + args + "), answered with " + answered + " bytes",
                args.equals("1, 0, 1") && answered == image.length);
        if (daemonLog == null) return got;
        String line = "injection answer: " + image.length + " bytes, a " + sensorWidth + "x" + sensorHeight + " image";
        for (long deadline = System.nanoTime() + EVENT_TIMEOUT_MS * 1_000_000L; System.nanoTime() < deadline;) {
            if (Files.exists(daemonLog) && Files.readString(daemonLog).contains(line)) return got + "; the daemon took it";
            Thread.sleep(20);
        }
        throw new Mismatch(got + "; the daemon did not log it");
    }

    private String stopEventLoop() throws Exception {
        if (eventLoop == null) throw new Mismatch("no event loop");
        int status = zvtd.callbackCancel();
        eventLoop.join(EVENT_TIMEOUT_MS);
        if (eventLoop.isAlive()) throw new Mismatch("callbackCancel " + status + ", the loop still runs");
        int loop = eventLoopStatus.get();
        return check("callbackCancel " + status + ", loop returned " + loop, status == 0 && loop == -EINTR);
    }

    // ---- helpers --------------------------------------------------------------------------

    private EventRecorder.Event awaitEvent(String name) throws Exception {
        List<EventRecorder.Event> skipped = new ArrayList<>();
        EventRecorder.Event event = recorder.await(name, EVENT_TIMEOUT_MS, skipped);
        if (event != null) return event;
        throw new Mismatch("no " + name + " callback within " + EVENT_TIMEOUT_MS + " ms"
                + (skipped.isEmpty() ? "" : " (got " + skipped + ")")
                + (eventLoop != null && !eventLoop.isAlive() ? "; the event loop ended with " + eventLoopStatus.get() : ""));
    }

    /** What came, when it is what was expected. */
    private static String expect(String got, String expected) throws Mismatch {
        return check(got, got.equals(expected));
    }

    private static String check(String got, boolean passed) throws Mismatch {
        if (!passed) throw new Mismatch(got);
        return got;
    }

    private void execute(Step step, int steps) {
        System.out.printf("[%2d/%d] %-46s ", results.size() + 1, steps, step.name());
        System.out.flush();
        String got;
        boolean passed = false;
        try {
            got = step.check().run();
            passed = true;
        } catch (Mismatch mismatch) {
            got = mismatch.getMessage();
        } catch (Exception | UnsatisfiedLinkError error) {
            got = error.toString();
        }
        System.out.println((passed ? "ok      " : "FAILED  ") + got);
        results.add(new Result(step, got, passed));
    }

    private boolean summarize(int steps) {
        int passed = 0;
        System.out.println();
        System.out.printf("%3s  %-6s  %-46s  %-34s  %s%n", "#", "result", "step", "expected", "got");
        for (int i = 0; i < results.size(); ++i) {
            Result result = results.get(i);
            passed += result.passed() ? 1 : 0;
            System.out.printf("%3d  %-6s  %-46s  %-34s  %s%n", i + 1, result.passed() ? "PASS" : "FAIL",
                    result.step().name(), result.step().expected(), result.got());
        }
        boolean all = passed == results.size() && results.size() == steps;
        System.out.println();
        System.out.println("demo: " + passed + " of " + results.size() + " steps passed" + (all ? "" : "; see the FAIL rows above"));
        return all;
    }

    /**
     * Receives the event loop's callbacks (on the event loop's thread) and queues them for the
     * steps of the demo, which wait for the ones they expect. A callback is named by its method:
     * onSelftestResult is "selftest", onAuthenticatedInfo "authenticatedinfo".
     */
    static final class EventRecorder {
        /** One callback: its name and what it received. */
        record Event(String name, Object[] values) {
            int intValue(int index) {
                return (Integer) values[index];
            }

            @Override
            public String toString() {
                return name + Arrays.stream(values)
                        .map(v -> v instanceof byte[] bytes ? bytes.length + " bytes" : String.valueOf(v))
                        .toList().toString().replace('[', '(').replace(']', ')');
            }
        }

        private final BlockingQueue<Event> events = new LinkedBlockingQueue<>();
        private volatile byte[] injectionAnswer;

        /** Every callback of the listener is recorded; an image injection request is answered. */
        final ZvtD.Listener listener = (ZvtD.Listener) Proxy.newProxyInstance(
                ZvtD.Listener.class.getClassLoader(), new Class<?>[] {ZvtD.Listener.class}, (proxy, method, args) -> {
                    if (method.getDeclaringClass() == Object.class) {
                        return method.getName().equals("equals") ? proxy == args[0]
                                : method.getName().equals("hashCode") ? System.identityHashCode(proxy) : "EventRecorder";
                    }
                    String name = method.getName().replaceFirst("^on", "").replaceFirst("Result$", "")
                            .toLowerCase(Locale.ROOT);
                    List<Object> values = new ArrayList<>(Arrays.asList(args));
                    byte[] answer = method.getReturnType() == byte[].class ? injectionAnswer : null;
                    if (method.getReturnType() == byte[].class) values.add(answer == null ? new byte[0] : answer);
                    events.add(new Event(name, values.toArray()));
                    return answer;
                });

        /** What the next image injection request is answered with (null: no image). */
        void answerInjectionWith(byte[] image) {
            injectionAnswer = image;
        }

        /**
         * Waits for the next callback of the given name; callbacks of other names that come first
         * are returned in skipped. Null when none came in time.
         */
        Event await(String name, long timeoutMillis, List<Event> skipped) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
            for (;;) {
                long left = deadline - System.nanoTime();
                Event event = left > 0 ? events.poll(left, TimeUnit.NANOSECONDS) : null;
                if (event == null || event.name().equals(name)) return event;
                skipped.add(event);
            }
        }

        Event await(String name, long timeoutMillis) throws InterruptedException {
            return await(name, timeoutMillis, new ArrayList<>());
        }

        /** Drops whatever has arrived so far. */
        void clear() {
            events.clear();
        }
    }

    /**
     * One subscription frame as the simulator sends it. images_blob: width (1 byte), height (1
     * byte), image count (1 byte), bits per pixel (1 byte, 8), then the images row by row;
     * dead_pixel_byte_list: (x, y) byte pairs. The pixels are the first image.
     */
    record Frame(int sequence, int state, int width, int height, byte[] pixels, byte[] deadPixels) {
        static final int HEADER = 4;

        /** Decodes a frame; throws when the blob is not in the layout above. */
        static Frame decode(byte[] blob, int state, int sequence, byte[] deadPixels) {
            if (blob == null || blob.length < HEADER) {
                throw new IllegalArgumentException("images_blob of " + (blob == null ? "null" : blob.length + " bytes"));
            }
            int width = blob[0] & 0xFF;
            int height = blob[1] & 0xFF;
            int count = blob[2] & 0xFF;
            int bits = blob[3] & 0xFF;
            if (bits != 8 || count < 1 || blob.length != HEADER + count * width * height) {
                throw new IllegalArgumentException("images_blob of " + blob.length + " bytes with header "
                        + width + "x" + height + ", " + count + " images, " + bits + " bits");
            }
            byte[] pixels = new byte[width * height];
            System.arraycopy(blob, HEADER, pixels, 0, pixels.length);
            return new Frame(sequence, state, width, height, pixels, deadPixels == null ? new byte[0] : deadPixels);
        }

        int deadPixelCount() {
            return deadPixels.length / 2;
        }

        /** Writes width x height gray pixels, row by row from the top, as a PNG file. */
        static void writeGray(Path path, int width, int height, byte[] pixels) throws IOException {
            BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_BYTE_GRAY);
            image.getRaster().setDataElements(0, 0, width, height, pixels);
            write(image, path);
        }

        /**
         * All frames side by side in rows of up to four, on a white ground, each dead pixel marked
         * with a small red square.
         */
        static void writeContactSheet(Path path, Frame[] frames) throws IOException {
            final int gap = 6;
            final int columns = Math.min(4, frames.length);
            final int rows = (frames.length + columns - 1) / columns;
            final int cellWidth = frames[0].width();
            final int cellHeight = frames[0].height();
            BufferedImage sheet = new BufferedImage(gap + columns * (cellWidth + gap),
                    gap + rows * (cellHeight + gap), BufferedImage.TYPE_INT_RGB);
            Graphics2D ground = sheet.createGraphics();
            ground.setColor(Color.WHITE);
            ground.fillRect(0, 0, sheet.getWidth(), sheet.getHeight());
            ground.dispose();
            for (int i = 0; i < frames.length; ++i) {
                Frame frame = frames[i];
                int left = gap + (i % columns) * (cellWidth + gap);
                int top = gap + (i / columns) * (cellHeight + gap);
                for (int y = 0; y < frame.height() && y < cellHeight; ++y) {
                    for (int x = 0; x < frame.width() && x < cellWidth; ++x) {
                        int value = frame.pixels()[y * frame.width() + x] & 0xFF;
                        sheet.setRGB(left + x, top + y, value << 16 | value << 8 | value);
                    }
                }
                for (int d = 0; d + 1 < frame.deadPixels().length; d += 2) {
                    int x = frame.deadPixels()[d] & 0xFF;
                    int y = frame.deadPixels()[d + 1] & 0xFF;
                    for (int py = Math.max(y - 1, 0); py <= Math.min(y + 1, cellHeight - 1); ++py) {
                        for (int px = Math.max(x - 1, 0); px <= Math.min(x + 1, cellWidth - 1); ++px) {
                            sheet.setRGB(left + px, top + py, 0xE01010);
                        }
                    }
                }
            }
            write(sheet, path);
        }

        private static void write(BufferedImage image, Path path) throws IOException {
            if (!ImageIO.write(image, "png", path.toFile())) throw new IOException("no PNG writer");
        }
    }
}
