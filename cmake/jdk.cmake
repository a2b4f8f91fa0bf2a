# The JDK: jni.h for the Java bridge (nothing of the JVM is linked: the VM that loads the library
# provides every JNI function through the JNIEnv), and java and javac for the JVM tests, the
# benchmarks and the demo.
#
# JAVA_HOME, as a CMake variable or in the environment, chooses the JDK. Without it, the JDK
# whose javac is on PATH: on Debian the default one (update-alternatives), for example
# /usr/lib/jvm/java-17-openjdk-amd64. The NDK's own jni.h serves an Android build.
#
# Defines zvt_jni, an interface target that adds jni.h's folders as system includes, and
# ZVT_JDK_HOME, ZVT_JAVA and ZVT_JAVAC (the last two empty where the JDK has no such program).
include_guard(GLOBAL)
add_library(zvt_jni INTERFACE)
if(ANDROID)
  return()
endif()

if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  # A program of the build host, also when cross-building.
  find_program(ZVT_JAVAC_ON_PATH javac NO_CMAKE_FIND_ROOT_PATH)
  if(ZVT_JAVAC_ON_PATH)
    get_filename_component(zvt_javac_real "${ZVT_JAVAC_ON_PATH}" REALPATH)
    get_filename_component(zvt_jdk_bin "${zvt_javac_real}" DIRECTORY)
    get_filename_component(JAVA_HOME "${zvt_jdk_bin}" DIRECTORY)
  endif()
endif()
# Headers only: the JVM library is looked for, never required nor linked. Quiet, so that a JDK
# that is not found gives the one message below, which says where it was looked for and what to
# install, instead of the module's list of its internal variables.
find_package(JNI QUIET OPTIONAL_COMPONENTS JVM)
if(NOT JAVA_INCLUDE_PATH OR NOT JAVA_INCLUDE_PATH2)
  if(JAVA_HOME)
    set(zvt_jdk_where "JAVA_HOME=${JAVA_HOME} (a CMake variable) holds no JDK's include/jni.h")
  elseif(DEFINED ENV{JAVA_HOME})
    set(zvt_jdk_where "JAVA_HOME=$ENV{JAVA_HOME} (from the environment) holds no JDK's include/jni.h")
  else()
    set(zvt_jdk_where "JAVA_HOME is not set, and neither the javac on PATH nor a default place holds one")
  endif()
  message(FATAL_ERROR "No JDK found: ${zvt_jdk_where}. Set JAVA_HOME to a JDK's folder, or "
                      "unset it and install Debian's openjdk-17-jdk-headless "
                      "(bash scripts/install_deps.sh jvm).")
endif()
target_include_directories(zvt_jni SYSTEM INTERFACE ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})

# java and javac of the same JDK as jni.h.
get_filename_component(ZVT_JDK_HOME "${JAVA_INCLUDE_PATH}" DIRECTORY)
find_program(ZVT_JAVA java PATHS ${ZVT_JDK_HOME}/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(ZVT_JAVAC javac PATHS ${ZVT_JDK_HOME}/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
message(STATUS "JDK: ${ZVT_JDK_HOME}")
