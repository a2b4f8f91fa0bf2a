package com.zentrovia.test;

import com.zentrovia.system.ZvtD;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Consumer;

/** A listener that records every callback as a line of text, and answers injection requests. */
public class Recorder implements ZvtD.Listener {
    public final List<String> calls = new ArrayList<>();
    /** The image for the next injection request. */
    public byte[] injectedImage;
    /** Runs after each recorded call, with its text: for callbacks that throw or interrupt. */
    public Consumer<String> after = call -> {};

    protected void record(String call) {
        calls.add(call);
        after.accept(call);
    }

    @Override public void onAuthenticated(int result, long first, long second, byte[] data) {
        record("auth(" + result + "," + first + "," + second + "," + Arrays.toString(data) + ")");
    }
    @Override public void onAuthenticatedInfo(int info) { record("authInfo(" + info + ")"); }
    @Override public void onUserIdValid(boolean valid) { record("userIdValid(" + valid + ")"); }
    @Override public void onSelftestResult(int result) { record("selftest(" + result + ")"); }
    @Override public void onCheckerboardtestResult(int result) { record("checkerboard(" + result + ")"); }
    @Override public void onImagequalitytestResult(int result) { record("imagequality(" + result + ")"); }
    @Override public void onImagecapacitancetestResult(int result) { record("imagecapacitance(" + result + ")"); }
    @Override public void onResetpixeltestResult(int result) { record("resetpixel(" + result + ")"); }
    @Override public void onAfdcalibrationtestResult(int result) { record("afdcalibration(" + result + ")"); }
    @Override public void onAfdcalibrationrubberstamptestResult(int result) { record("afdcalibrationrubberstamp(" + result + ")"); }
    @Override public void onAfdrubberstamptestResult(int result) { record("afdrubberstamp(" + result + ")"); }
    @Override public void onImageSubscriptionResult(byte[] images, int state, int sequence, byte[] deadPixels) {
        record("subscription(" + Arrays.toString(images) + "," + state + "," + sequence + "," + Arrays.toString(deadPixels) + ")");
    }
    @Override public void onSensorDimensions(int width, int height) { record("dimensions(" + width + "," + height + ")"); }
    @Override public byte[] onImageInjectRequest(int a, int b, int c) {
        record("inject(" + a + "," + b + "," + c + ")");
        return injectedImage;
    }
}
