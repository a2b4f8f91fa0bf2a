package com.zentrovia.test.loader;

import com.zentrovia.system.ZvtD;

/**
 * Calls of ZvtD natives from inside an isolated class loader, for tests whose loader hides a
 * record class: reflection on ZvtD would need every class its methods name, a direct call does
 * not load the record class before the native looks it up.
 */
public final class RecordCalls {
    private RecordCalls() {}

    public static int open(Object zvtd) {
        return ((ZvtD) zvtd).openNative();
    }

    public static int release(Object zvtd) {
        return ((ZvtD) zvtd).releaseNative();
    }

    public static Object getNavigationConfig(Object zvtd) {
        return ((ZvtD) zvtd).getNavigationConfigNative();
    }

    public static Object getSensorInfo(Object zvtd) {
        return ((ZvtD) zvtd).getSensorInfoNative();
    }
}
