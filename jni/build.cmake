# The Java bridge is built against the JDK's jni.h (cmake/jdk.cmake); nothing of the JVM is
# linked.
target_link_libraries(com_zentrovia_service PRIVATE zvt_jni)
