package com.zentrovia.test;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A fresh copy of the library loaded by a class loader of its own, with host classes that may be
 * replaced by a variant (a class that lacks a native, a callback or a field) or hidden entirely.
 * Every copy has its own connection slot and callback binding.
 */
public final class Isolation {
    private static final AtomicInteger copies = new AtomicInteger();

    public final ClassLoader loader;
    public final String libraryCopy;

    private Isolation(ClassLoader loader, String libraryCopy) {
        this.loader = loader;
        this.libraryCopy = libraryCopy;
    }

    /** Host classes with the variant's classes in front, without the hidden classes. */
    public static Isolation of(String variant, String... hiddenClasses) {
        List<URL> urls = new ArrayList<>();
        try {
            if (variant != null) {
                Path dir = Path.of(System.getProperty("zvt.classes.variants"), variant);
                if (!Files.isDirectory(dir)) throw new AssertionError("no variant " + dir);
                urls.add(dir.toUri().toURL());
            }
            urls.add(Path.of(System.getProperty("zvt.classes.loader")).toUri().toURL());
            urls.add(Path.of(System.getProperty("zvt.classes.host")).toUri().toURL());
        } catch (MalformedURLException e) {
            throw new AssertionError(e);
        }
        ClassLoader loader = new HidingLoader(urls.toArray(new URL[0]), Set.of(hiddenClasses));
        try {
            Path copy = Files.createTempFile("libcom_zentrovia_service-" + copies.incrementAndGet() + "-", ".so");
            copy.toFile().deleteOnExit();
            Files.copy(Path.of(Bridge.LIBRARY), copy, StandardCopyOption.REPLACE_EXISTING);
            return new Isolation(loader, copy.toString());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Loads the library copy in this class loader; throws what the loading threw. */
    public void load() throws Throwable {
        callStatic("com.zentrovia.test.loader.NativeLoader", "load", libraryCopy);
    }

    public Class<?> type(String name) {
        try {
            return Class.forName(name, false, loader);
        } catch (ClassNotFoundException e) {
            throw new AssertionError(e);
        }
    }

    /** Calls a public static method by name; throws what the method threw. */
    public Object callStatic(String className, String method, Object... args) throws Throwable {
        return invoke(type(className), null, method, args);
    }

    /** Calls a public instance method by name; throws what the method threw. */
    public static Object call(Object target, String method, Object... args) throws Throwable {
        return invoke(target.getClass(), target, method, args);
    }

    private static Object invoke(Class<?> type, Object target, String name, Object... args) throws Throwable {
        for (Class<?> c = type; c != null; c = c.getSuperclass()) {
            for (Method method : c.getDeclaredMethods()) {
                if (method.getName().equals(name) && method.getParameterCount() == args.length) {
                    method.setAccessible(true);
                    try {
                        return method.invoke(target, args);
                    } catch (InvocationTargetException e) {
                        throw e.getCause();
                    }
                }
            }
        }
        throw new AssertionError("no method " + name + " on " + type);
    }

    /** A ZvtD of this loader whose listener records the names of the methods called on it. */
    public Object newZvtD(List<String> calls) throws Exception {
        Class<?> listenerType = type("com.zentrovia.system.ZvtD$Listener");
        InvocationHandler handler = (proxy, method, args) -> {
            calls.add(method.getName());
            return null;
        };
        Object listener = Proxy.newProxyInstance(loader, new Class<?>[] {listenerType}, handler);
        return type("com.zentrovia.system.ZvtD").getConstructor(listenerType).newInstance(listener);
    }

    private static final class HidingLoader extends URLClassLoader {
        private final Set<String> hidden;

        HidingLoader(URL[] urls, Set<String> hidden) {
            super(urls, ClassLoader.getPlatformClassLoader());
            this.hidden = hidden;
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (hidden.contains(name)) throw new ClassNotFoundException(name);
            return super.loadClass(name, resolve);
        }
    }
}
