# The library's layers, one object library each, with include folders of its own: a layer's
# sources see the public headers, their own folder and what the layers below them export, so that
# an include that climbs (the socket transport to the client, the client to the Java bridge)
# fails to compile. The protocol description is an interface target of headers only.
#
#   zvt_protocol       protocol/ and include/ (data only)
#   zvt_socket_layer   socket/: include/, socket/
#   zvt_client_layer   client/: + the socket layer's and the protocol's folders
#   zvt_bridge_layer   jni/: + the client layer's folders and jni.h
#
# A target that links a layer gets its objects only when it links it directly: the library and
# the test programs that compile the bridge in link every layer they need by name.
# Needs zvt_log (android_log.cmake) and zvt_jni (jdk.cmake).
include_guard(GLOBAL)
get_filename_component(ZVT_LAYERS_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)

function(zvt_layer name sources)
  list(TRANSFORM sources PREPEND ${ZVT_LAYERS_ROOT}/ OUTPUT_VARIABLE paths)
  add_library(${name} OBJECT ${paths})
  # The library's own calls to its exported functions bind inside it (with
  # -Wl,-Bsymbolic-functions at the link).
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  target_link_libraries(${name} PRIVATE zvt_log)
endfunction()

add_library(zvt_protocol INTERFACE)
target_include_directories(zvt_protocol INTERFACE ${ZVT_LAYERS_ROOT}/protocol
                                                  ${ZVT_LAYERS_ROOT}/include)

zvt_layer(zvt_socket_layer "${ZVT_SOCKET_SOURCES}")
target_include_directories(zvt_socket_layer PUBLIC ${ZVT_LAYERS_ROOT}/include
                                                   ${ZVT_LAYERS_ROOT}/socket)

zvt_layer(zvt_client_layer "${ZVT_CLIENT_SOURCES}")
target_include_directories(zvt_client_layer PUBLIC ${ZVT_LAYERS_ROOT}/client)
target_link_libraries(zvt_client_layer PUBLIC zvt_socket_layer zvt_protocol)

zvt_layer(zvt_bridge_layer "${ZVT_JNI_SOURCES}")
target_include_directories(zvt_bridge_layer PUBLIC ${ZVT_LAYERS_ROOT}/jni)
target_link_libraries(zvt_bridge_layer PUBLIC zvt_client_layer zvt_jni)
