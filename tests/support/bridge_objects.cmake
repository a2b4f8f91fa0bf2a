# The library's layers with the Java bridge, for test programs that call the bridge's internal
# functions (they are not exported from the library), and the JNI environment of our own
# (test_jni.h) in place of a JVM. Linked into event_cut_test and the bridge's stress tests.
if(NOT TARGET zvt_bridge_objects)
  include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/layers.cmake)
  add_library(zvt_bridge_objects OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_jni.cpp)
  target_include_directories(zvt_bridge_objects PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(zvt_bridge_objects PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(zvt_bridge_objects PUBLIC zvt_socket_layer zvt_client_layer
                        zvt_bridge_layer zvt_log zvt_jni Threads::Threads)
endif()
