# Sources of libcom_zentrovia_service.so, by layer. Android.bp lists the same files.
set(ZVT_SOCKET_SOURCES
    socket/zvte_socket.cpp
    socket/byte_buffer.cpp)
set(ZVT_CLIENT_SOURCES
    client/connection.cpp
    client/commands.cpp
    client/events.cpp)
set(ZVT_JNI_SOURCES)
include(${CMAKE_CURRENT_LIST_DIR}/../jni/sources.cmake OPTIONAL)
