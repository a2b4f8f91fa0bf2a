package com.zentrovia.test;

import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.extension.BeforeEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.LifecycleMethodExecutionExceptionHandler;
import org.junit.jupiter.api.extension.TestExecutionExceptionHandler;

/**
 * A test that ran into its timeout is still blocked in a native wait on its own thread, holding
 * the daemon and the connection: every later test of the run then fails at once, naming it,
 * instead of waiting out a timeout of its own as well.
 */
public final class HangGuard
        implements TestExecutionExceptionHandler, LifecycleMethodExecutionExceptionHandler, BeforeEachCallback {
    private static volatile String hung;

    @Override
    public void beforeEach(ExtensionContext context) {
        if (hung != null) {
            throw new AssertionError("not run: " + hung + " is still blocked after its timeout");
        }
    }

    @Override
    public void handleTestExecutionException(ExtensionContext context, Throwable thrown) throws Throwable {
        throw note(context, thrown);
    }

    @Override
    public void handleAfterEachMethodExecutionException(ExtensionContext context, Throwable thrown)
            throws Throwable {
        throw note(context, thrown);
    }

    private static Throwable note(ExtensionContext context, Throwable thrown) {
        if (thrown instanceof TimeoutException && hung == null) {
            hung = context.getRequiredTestMethod().getName() + " [" + context.getDisplayName() + "]";
        }
        return thrown;
    }
}
