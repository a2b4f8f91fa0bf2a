package com.zentrovia.test.loader;

/**
 * Runs a library copy's binding step from inside an isolated class loader, so that the step finds
 * that loader's ZvtD. The native is registered by the test peer.
 */
public final class Binder {
    private Binder() {}

    public static native int bind(String library);
}
