package com.zentrovia.test;

/** One record of the platform log. */
public record LogRecord(int priority, String tag, String message) {
    public static final int DEBUG = 3;
    public static final int ERROR = 6;
    public static final String BRIDGE = "zentrovia_service";
    public static final String CLIENT = "zvte_socket";

    public static LogRecord debug(String message) {
        return new LogRecord(DEBUG, BRIDGE, message);
    }

    public static LogRecord error(String message) {
        return new LogRecord(ERROR, BRIDGE, message);
    }

    public static LogRecord client(String message) {
        return new LogRecord(ERROR, CLIENT, message);
    }

    @Override
    public String toString() {
        return priority + "/" + tag + ": \"" + message.replace("\n", "\\n") + "\"";
    }
}
