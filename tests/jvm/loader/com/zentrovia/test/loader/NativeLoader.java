package com.zentrovia.test.loader;

/** Loads a native library on behalf of the class loader that defines this class. */
public final class NativeLoader {
    private NativeLoader() {}

    public static void load(String path) {
        System.load(path);
    }
}
