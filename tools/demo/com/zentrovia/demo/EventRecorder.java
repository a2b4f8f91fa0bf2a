package com.zentrovia.demo;

import com.zentrovia.system.ZvtD;
import java.lang.reflect.Proxy;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Receives the event loop's callbacks (on the event loop's thread) and queues them for the
 * steps of the demo, which wait for the ones they expect. A callback is named by its method:
 * onSelftestResult is "selftest", onAuthenticatedInfo "authenticatedinfo".
 */
final class EventRecorder {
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
