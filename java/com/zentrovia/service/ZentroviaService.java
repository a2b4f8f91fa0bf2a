package com.zentrovia.service;

/**
 * Entry point of the native service library libcom_zentrovia_service.so: loads it and binds the
 * callbacks that its event loop calls on {@link com.zentrovia.system.ZvtD}.
 */
public final class ZentroviaService {
    /** The library's name for {@link System#loadLibrary}. */
    public static final String LIBRARY_NAME = "com_zentrovia_service";

    private ZentroviaService() {}

    /** Loads the library from java.library.path; its natives are registered while it loads. */
    public static void loadLibrary() {
        System.loadLibrary(LIBRARY_NAME);
    }

    /** Loads the library from an absolute path. */
    public static void load(String path) {
        System.load(path);
    }

    /** Binds the callbacks of ZvtD; call once after loading, before any ZvtD native. 0 or -1. */
    public static native int initNative();

    /** Does nothing: the binding lasts as long as the process. */
    public static native void cleanupNative();
}
