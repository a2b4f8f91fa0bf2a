package com.zentrovia.system;

import com.zentrovia.service.NavigationConfig;
import com.zentrovia.service.SensorInfo;

/**
 * The sensor service's view of the HAL daemon. The natives send commands on the one connection
 * of the process; {@link #callbackHandlerNative} runs the event loop, which calls the callback
 * methods below on this object and thread. Each callback hands what it receives to the
 * {@link Listener}; subclasses may override the callbacks instead.
 */
public class ZvtD {
    /** Receives the daemon's events; every method does nothing unless overridden. */
    public interface Listener {
        default void onAuthenticated(int result, long first, long second, byte[] data) {}
        default void onAuthenticatedInfo(int info) {}
        default void onUserIdValid(boolean valid) {}
        default void onSelftestResult(int result) {}
        default void onCheckerboardtestResult(int result) {}
        default void onImagequalitytestResult(int result) {}
        default void onImagecapacitancetestResult(int result) {}
        default void onResetpixeltestResult(int result) {}
        default void onAfdcalibrationtestResult(int result) {}
        default void onAfdcalibrationrubberstamptestResult(int result) {}
        default void onAfdrubberstamptestResult(int result) {}
        default void onImageSubscriptionResult(byte[] images, int imageState, int imageSequenceNumber, byte[] deadPixels) {}
        default void onSensorDimensions(int width, int height) {}
        /** The image to inject, or null for none. */
        default byte[] onImageInjectRequest(int a, int b, int c) { return null; }
    }

    private final Listener listener;

    public ZvtD(Listener listener) {
        this.listener = listener;
    }

    public native int setNavigationEnabledNative(boolean enabled);
    public native int configNavigationNative(NavigationConfig config);
    public native NavigationConfig getNavigationConfigNative();
    public native int verifyUserNative(byte[] data, String text);
    public native int authenticatorCancelNative();
    public native int isUserIDValidNative(byte[] userId);
    public native int captureImageNative(boolean first, boolean second);
    public native int sensorTestCancelNative();
    public native int callbackHandlerNative();
    public native int openNative();
    public native int releaseNative();
    public native int callbackCancel();
    public native int selftestNative();
    public native int checkerboardtestNative();
    public native int imagequalitytestNative();
    public native int imagecapacitancetestNative();
    public native int resetpixeltestNative();
    public native int afdcalibrationtestNative();
    public native int afdcalibrationrubberstamptestNative();
    public native int afdrubberstamptestNative();
    public native int startImageSubscriptionNative();
    public native int stopImageSubscriptionNative();
    public native int getSensorDimensionsNative();
    public native int startImageInjectionNative();
    public native int stopImageInjectionNative();
    public native long legacyDbPreUpgradeNative();
    public native int[] legacyDbUpgradeNative(byte[] data, int value, String text);
    public native SensorInfo getSensorInfoNative();

    // Callbacks of the event loop.

    /** Bound by the library but never called. */
    protected void nativeCallback(int a, int b, int c) {}

    protected void nativeAuthCallback(int result, long first, long second, byte[] data) {
        listener.onAuthenticated(result, first, second, data);
    }

    protected void nativeAuthInfoCallback(int info) {
        listener.onAuthenticatedInfo(info);
    }

    protected void nativeIsUserIDValidCallback(boolean valid) {
        listener.onUserIdValid(valid);
    }

    protected void nativeSelftestCallback(int result) {
        listener.onSelftestResult(result);
    }

    protected void nativeCheckerboardtestCallback(int result) {
        listener.onCheckerboardtestResult(result);
    }

    protected void nativeImagequalitytestCallback(int result) {
        listener.onImagequalitytestResult(result);
    }

    protected void nativeImagecapacitancetestCallback(int result) {
        listener.onImagecapacitancetestResult(result);
    }

    protected void nativeImageresetpixeltestCallback(int result) {
        listener.onResetpixeltestResult(result);
    }

    protected void nativeAfdcalibrationtestCallback(int result) {
        listener.onAfdcalibrationtestResult(result);
    }

    protected void nativeAfdcalibrationrubberstamptestCallback(int result) {
        listener.onAfdcalibrationrubberstamptestResult(result);
    }

    protected void nativeAfdrubberstamptestCallback(int result) {
        listener.onAfdrubberstamptestResult(result);
    }

    protected void nativeImageSubscriptionCallback(byte[] images, int imageState, int imageSequenceNumber, byte[] deadPixels) {
        listener.onImageSubscriptionResult(images, imageState, imageSequenceNumber, deadPixels);
    }

    protected void nativeGetSensorDimensionsCallback(int width, int height) {
        listener.onSensorDimensions(width, height);
    }

    protected byte[] nativeImageInjectRequest(int a, int b, int c) {
        return listener.onImageInjectRequest(a, b, c);
    }
}
