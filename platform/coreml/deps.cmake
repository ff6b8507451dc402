# Model packages store their program as a protocol buffer: C++ for our own description of its
# messages (package/*.proto) is generated at build time and read with the lite runtime. The generated
# code is a library of its own, so test helpers that write packages can use it too.
find_package(Protobuf REQUIRED)
if(NOT TARGET platform_coreml_proto)
    add_library(platform_coreml_proto STATIC
        ${CMAKE_CURRENT_LIST_DIR}/package/MIL.proto ${CMAKE_CURRENT_LIST_DIR}/package/Model.proto)
    # Generated next to a mirror of the source tree: #include "platform/coreml/package/Model.pb.h".
    set(coreml_proto_root ${PROJECT_BINARY_DIR}/generated)
    file(MAKE_DIRECTORY ${coreml_proto_root}/platform)
    protobuf_generate(TARGET platform_coreml_proto LANGUAGE cpp
        IMPORT_DIRS ${CMAKE_CURRENT_LIST_DIR}/package PROTOC_OUT_DIR ${coreml_proto_root}/platform)
    target_include_directories(platform_coreml_proto SYSTEM PUBLIC ${coreml_proto_root}
        PRIVATE ${coreml_proto_root}/platform)
    target_link_libraries(platform_coreml_proto PUBLIC protobuf::libprotobuf-lite)
endif()
target_link_libraries(${target} PUBLIC platform_coreml_proto)
