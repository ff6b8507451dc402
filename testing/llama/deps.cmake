# The tiny model writer uses ggml's GGUF writer from the static llama.cpp build.
if(NOT TARGET llama)
    find_package(llama CONFIG REQUIRED)
endif()
target_link_libraries(${target} PUBLIC llama)
