# The Java bridge is built against the JDK's jni.h; nothing of the JVM is linked (the VM that
# loads the library provides every JNI function through the JNIEnv).
if(NOT ANDROID)
  set(ZVT_JDK_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK for jni.h and the JVM tests")
  find_path(ZVT_JNI_INCLUDE_DIR jni.h PATHS ${ZVT_JDK_HOME}/include NO_DEFAULT_PATH REQUIRED)
  find_path(ZVT_JNI_MD_INCLUDE_DIR jni_md.h PATHS ${ZVT_JNI_INCLUDE_DIR}/linux
            NO_DEFAULT_PATH REQUIRED)
  target_include_directories(com_zentrovia_service SYSTEM PRIVATE
    ${ZVT_JNI_INCLUDE_DIR} ${ZVT_JNI_MD_INCLUDE_DIR})
endif()
