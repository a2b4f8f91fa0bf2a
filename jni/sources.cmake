# Sources of the Java bridge (paths relative to the project root).
set(ZVT_JNI_SOURCES
    jni/jni_util.cpp
    jni/onload.cpp
    jni/connection_natives.cpp
    jni/event_loop.cpp
    jni/navigation_config.cpp
    jni/sensor_info.cpp
    jni/conversions.cpp)
