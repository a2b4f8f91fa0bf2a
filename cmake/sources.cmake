# Sources of libcom_zentrovia_service.so, by layer (cmake/layers.cmake builds one object library
# of each). Android.bp lists the same files.
set(ZVT_SOCKET_SOURCES
    socket/zvte_socket.cpp
    socket/byte_buffer.cpp)
set(ZVT_CLIENT_SOURCES
    client/connection.cpp
    client/commands.cpp
    client/events.cpp
    client/event_reader.cpp)
set(ZVT_JNI_SOURCES
    jni/jni_util.cpp
    jni/onload.cpp
    jni/callback_binding.cpp
    jni/connection_slot.cpp
    jni/connection_natives.cpp
    jni/event_loop.cpp
    jni/navigation_config.cpp
    jni/sensor_info.cpp
    jni/conversions.cpp)

# The exported API's headers: the only folder a consumer includes (Android.bp's
# export_include_dirs), and the files installed from it. Internal headers stay beside their
# sources, in the folders of ZVT_INTERNAL_INCLUDE_DIRS.
set(ZVT_PUBLIC_INCLUDE_DIR include)
set(ZVT_PUBLIC_HEADERS
    include/zvte_socket.h
    include/zvte.h
    include/jni_util.h)
set(ZVT_INTERNAL_INCLUDE_DIRS protocol socket client jni)
