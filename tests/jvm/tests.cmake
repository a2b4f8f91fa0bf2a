# The Java bridge's tests in a real JVM: JDK 17 and JUnit 5's console launcher, always with
# -Xcheck:jni, failing on any JNI warning. Included by tests/CMakeLists.txt.
#
# With ZVT_SANITIZE the library needs the sanitizer runtime preloaded into the JVM, whose own
# signal handling and allocations the sanitizers do not accept; the JVM tests are then not
# registered, and the g++ build runs them.
if(ZVT_SANITIZE)
  message(STATUS "JVM tests: not registered in a sanitizer build")
  return()
endif()
# A cross-build's library is for another architecture than the host's JVM.
if(CMAKE_CROSSCOMPILING)
  message(STATUS "JVM tests: not registered in a cross-build")
  return()
endif()

set(ZVT_JVM_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZVT_JVM_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/jvm)
if(NOT ZVT_JAVA OR NOT ZVT_JAVAC)
  message(FATAL_ERROR "JVM tests: no java and javac in ${ZVT_JDK_HOME}/bin (set JAVA_HOME to a JDK)")
endif()
find_file(ZVT_JUNIT_CONSOLE junit-platform-console-standalone.jar PATHS /usr/share/java
          NO_DEFAULT_PATH REQUIRED)

# The test-only native library: the fake daemon of tests/support driven from Java, log capture,
# JNI failures.
add_library(zvt_jvm_peer SHARED ${ZVT_JVM_SOURCE_DIR}/native/peer.cpp)
target_link_libraries(zvt_jvm_peer PRIVATE zvt_jni zvt_log Threads::Threads ${CMAKE_DL_LIBS} zvt_fake_daemon)

# ---- Java classes ----
set(host_classes ${ZVT_JVM_BINARY_DIR}/classes/host)
set(loader_classes ${ZVT_JVM_BINARY_DIR}/classes/loader)
set(test_classes ${ZVT_JVM_BINARY_DIR}/classes/tests)
set(variant_classes ${ZVT_JVM_BINARY_DIR}/classes/variants)
# -J-XX:-UsePerfData: javac writes no performance-data file in /tmp.
set(javac_flags -J-XX:-UsePerfData -encoding UTF-8 --release 17 -Xlint:all -Xlint:-options -Werror)

# javac on SOURCES into a fresh directory; stamp marks success.
function(zvt_javac stamp dir classpath)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ZVT_JAVAC} ${javac_flags} -cp "${classpath}" -d ${dir} ${arg_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${arg_SOURCES} ${arg_DEPENDS}
    COMMENT "javac ${dir}"
    VERBATIM)
endfunction()

file(GLOB_RECURSE host_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/*.java)
file(GLOB_RECURSE loader_sources CONFIGURE_DEPENDS ${ZVT_JVM_SOURCE_DIR}/loader/*.java)
file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${ZVT_JVM_SOURCE_DIR}/src/*.java)
zvt_javac(${host_classes}.stamp ${host_classes} "" SOURCES ${host_sources})
zvt_javac(${loader_classes}.stamp ${loader_classes} "${host_classes}"
          SOURCES ${loader_sources} DEPENDS ${host_classes}.stamp)
zvt_javac(${test_classes}.stamp ${test_classes} "${host_classes}:${ZVT_JUNIT_CONSOLE}"
          SOURCES ${test_sources} DEPENDS ${host_classes}.stamp)
set(class_stamps ${host_classes}.stamp ${loader_classes}.stamp ${test_classes}.stamp)

# Variant host classes: one host source with one exact text replaced, compiled against the
# host classes into a directory of its own (a class that lacks a native, a callback, a field...).
set(variant_names)
function(zvt_jvm_variant name source old new)
  set(path ${PROJECT_SOURCE_DIR}/java/${source})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "JVM test variant ${name}: '${old}' not found in ${source}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  set(generated ${ZVT_JVM_BINARY_DIR}/variant-sources/${name}/${source})
  file(WRITE ${generated}.new "${text}")
  file(COPY_FILE ${generated}.new ${generated} ONLY_IF_DIFFERENT)
  zvt_javac(${variant_classes}/${name}.stamp ${variant_classes}/${name} "${host_classes}"
            SOURCES ${generated} DEPENDS ${host_classes}.stamp)
  set(class_stamps ${class_stamps} ${variant_classes}/${name}.stamp PARENT_SCOPE)
endfunction()

set(zvtd com/zentrovia/system/ZvtD.java)
set(nav com/zentrovia/service/NavigationConfig.java)
set(sensor com/zentrovia/service/SensorInfo.java)
zvt_jvm_variant(zvtd_missing_native ${zvtd}
  "    public native int afdrubberstamptestNative();\n" "")
zvt_jvm_variant(zvtd_other_native_signature ${zvtd}
  "public native int captureImageNative(boolean first, boolean second);"
  "public native int captureImageNative(boolean first);")
zvt_jvm_variant(zvtd_missing_native_callback ${zvtd}
  "protected void nativeCallback(int a, int b, int c) {}" "")
zvt_jvm_variant(zvtd_other_native_callback_signature ${zvtd}
  "protected void nativeCallback(int a, int b, int c) {}"
  "protected void nativeCallback(int a, int b) {}")
zvt_jvm_variant(zvtd_missing_auth_callback ${zvtd}
  "protected void nativeAuthCallback(int result," "protected void renamedAuthCallback(int result,")
zvt_jvm_variant(zvtd_other_inject_signature ${zvtd}
  "protected byte[] nativeImageInjectRequest(int a, int b, int c) {"
  "protected byte[] nativeImageInjectRequest(int a, int b) { int c = 0;")
zvt_jvm_variant(nav_enable_x_as_int ${nav} "public boolean mEnableX;" "public int mEnableX;")
zvt_jvm_variant(nav_no_default_constructor ${nav}
  "public NavigationConfig() {}" "public NavigationConfig(int unused) {}")
zvt_jvm_variant(nav_throwing_constructor ${nav}
  "public NavigationConfig() {}"
  "public NavigationConfig() { throw new IllegalStateException(\"no configuration\"); }")
zvt_jvm_variant(sensor_wafer_position_y_as_long ${sensor} "public int mWaferPositionY;" "public long mWaferPositionY;")
zvt_jvm_variant(sensor_no_default_constructor ${sensor}
  "public SensorInfo() {}" "public SensorInfo(int unused) {}")

add_custom_target(zvt_jvm_classes ALL DEPENDS ${class_stamps})
add_dependencies(zvt_jvm_peer zvt_jvm_classes)

# ---- ctest ----
# Each test class runs in a JVM of its own. They share the daemon's fixed socket path, hence the
# resource lock (other suites that use /data/zvt/socket should take the same lock).
set(jvm_options -Xcheck:jni -Xms256m -Xmx256m -XX:+AlwaysPreTouch -Xss2m)
function(zvt_jvm_test name class)
  cmake_parse_arguments(arg "" "" "EXPECT_WARNINGS" ${ARGN})
  set(args_file ${ZVT_JVM_BINARY_DIR}/${name}.args)
  string(JOIN "\n" args ${jvm_options}
    "\"-Dzvt.library=$<TARGET_FILE:com_zentrovia_service>\""
    "\"-Dzvt.peer=$<TARGET_FILE:zvt_jvm_peer>\""
    "\"-Dzvt.maxBlockBytes=${ZVT_MAX_BLOCK_BYTES}\""
    "\"-Dzvt.classes.host=${host_classes}\""
    "\"-Dzvt.classes.loader=${loader_classes}\""
    "\"-Dzvt.classes.variants=${variant_classes}\""
    -cp "\"${ZVT_JUNIT_CONSOLE}:${host_classes}:${test_classes}\""
    org.junit.platform.console.ConsoleLauncher
    --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests
    # Every test has a bound far below ctest's. It runs on a thread of its own, so that a test
    # blocked in a native wait fails by name, with that thread's stack, and the run goes on.
    --config=junit.jupiter.execution.timeout.default=20s
    --config=junit.jupiter.execution.timeout.thread.mode.default=SEPARATE_THREAD
    --select-class=com.zentrovia.test.${class})
  file(GENERATE OUTPUT ${args_file} CONTENT "${args}\n")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DJAVA=${ZVT_JAVA} -DARGS=${args_file}
                   "-DEXPECT_WARNINGS=${arg_EXPECT_WARNINGS}"
                   -P ${ZVT_JVM_SOURCE_DIR}/run_junit.cmake)
  set_tests_properties(${name} PROPERTIES LABELS jvm TIMEOUT 300
                       RESOURCE_LOCK zvt_data_socket)
endfunction()

foreach(class IN ITEMS LoadingTest CommandNativesTest EventLoopTest EventVolumeTest
                       NavigationConfigTest SensorInfoTest)
  zvt_jvm_test(jvm_${class} ${class})
endforeach()
# The check of the check: a run whose natives leak local references or skip an exception check
# must be caught by the warning filter above.
zvt_jvm_test(jvm_warning_filter JniWarningProbe
  EXPECT_WARNINGS "WARNING: JNI local refs" "WARNING in native method: JNI call made without checking exceptions")
