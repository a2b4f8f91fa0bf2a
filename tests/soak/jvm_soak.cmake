# The soak runs through the Java natives: JvmSoakTest in a real JVM with -Xcheck:jni, built on the
# Java bridge's host classes and JVM test harness (tests/jvm), run by its launcher script, which
# fails on any JNI warning. Included by tests/soak/CMakeLists.txt when that harness is built.
if(NOT TARGET zvt_jvm_peer OR NOT TARGET zvt_jvm_classes)
  message(STATUS "JVM soak tests: no JVM test harness in this build")
  return()
endif()
get_target_property(zvt_jvm_tests_dir zvt_jvm_peer BINARY_DIR)
set(zvt_jvm_classes_dir ${zvt_jvm_tests_dir}/jvm/classes)
set(zvt_soak_classes ${CMAKE_CURRENT_BINARY_DIR}/jvm-soak/classes)
file(GLOB_RECURSE zvt_soak_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/jvm/*.java)
set(zvt_soak_classpath
    "${ZVT_JUNIT_CONSOLE}:${zvt_jvm_classes_dir}/host:${zvt_jvm_classes_dir}/tests")

add_custom_command(OUTPUT ${zvt_soak_classes}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zvt_soak_classes}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zvt_soak_classes}
  COMMAND ${ZVT_JAVAC} -J-XX:-UsePerfData -encoding UTF-8 --release 17 -Xlint:all -Xlint:-options -Werror
          -cp "${zvt_soak_classpath}" -d ${zvt_soak_classes} ${zvt_soak_sources}
  COMMAND ${CMAKE_COMMAND} -E touch ${zvt_soak_classes}.stamp
  DEPENDS ${zvt_soak_sources} zvt_jvm_classes
  COMMENT "javac ${zvt_soak_classes}"
  VERBATIM)
add_custom_target(zvt_jvm_soak_classes ALL DEPENDS ${zvt_soak_classes}.stamp)
add_dependencies(zvt_jvm_soak_classes zvt_jvm_classes zvt_jvm_peer com_zentrovia_service)

# One JUnit launch of one test class, with -Xcheck:jni, failing on any JNI warning. Each argument
# of the args file is quoted: the paths may hold spaces. Extra arguments (ARGN) come quoted.
function(zvt_jvm_soak_test name class timeout)
  set(args ${CMAKE_CURRENT_BINARY_DIR}/jvm-soak/${class}.args)
  string(JOIN "\n" arg_text
    -Xcheck:jni -Xms256m -Xmx256m -XX:+AlwaysPreTouch -Xss2m
    "\"-Dzvt.library=$<TARGET_FILE:com_zentrovia_service>\""
    "\"-Dzvt.peer=$<TARGET_FILE:zvt_jvm_peer>\""
    "\"-Dzvt.classes.host=${zvt_jvm_classes_dir}/host\""
    "\"-Dzvt.classes.loader=${zvt_jvm_classes_dir}/loader\""
    "\"-Dzvt.classes.variants=${zvt_jvm_classes_dir}/variants\""
    ${ARGN}
    -cp "\"${zvt_soak_classpath}:${zvt_soak_classes}\""
    org.junit.platform.console.ConsoleLauncher
    --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests
    --select-class=com.zentrovia.test.reliability.${class})
  file(GENERATE OUTPUT ${args} CONTENT "${arg_text}\n")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DJAVA=${ZVT_JAVA} -DARGS=${args}
                   -P ${ZVT_ROOT_DIR}/tests/jvm/run_junit.cmake)
  # The daemon's socket path is fixed: one JVM suite at a time (the lock the JVM tests take).
  set_tests_properties(${name} PROPERTIES LABELS soak TIMEOUT ${timeout}
                       RESOURCE_LOCK zvt_data_socket)
endfunction()

zvt_jvm_soak_test(jvm_soak_test JvmSoakTest 900)

# The service soak runs the simulator; its length comes from ZVT_SERVICE_SOAK_SECONDS (default
# 60), read when the test runs and here, for its timeout: configure with the same value.
if(TARGET zvt_simulator)
  set(zvt_service_soak_seconds 60)
  if(DEFINED ENV{ZVT_SERVICE_SOAK_SECONDS} AND NOT "$ENV{ZVT_SERVICE_SOAK_SECONDS}" STREQUAL "")
    set(zvt_service_soak_seconds $ENV{ZVT_SERVICE_SOAK_SECONDS})
  endif()
  math(EXPR zvt_service_soak_timeout "${zvt_service_soak_seconds} + 300")
  zvt_jvm_soak_test(jvm_service_soak_test ServiceSoakTest ${zvt_service_soak_timeout}
                    "\"-Dzvt.simulator=$<TARGET_FILE:zvt_simulator>\"")
  add_dependencies(zvt_jvm_soak_classes zvt_simulator)
else()
  message(STATUS "JVM service soak: no simulator in this build")
endif()
