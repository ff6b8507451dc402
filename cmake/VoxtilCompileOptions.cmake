# Warnings and sanitizers for every target of the project (third-party code is built elsewhere).
add_library(voxtil_options INTERFACE)
target_compile_options(voxtil_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)

if(VOXTIL_SANITIZE)
    set(VOXTIL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(voxtil_options INTERFACE ${VOXTIL_SANITIZER_FLAGS})
    target_link_options(voxtil_options INTERFACE ${VOXTIL_SANITIZER_FLAGS})
    target_compile_definitions(voxtil_options INTERFACE VOXTIL_SANITIZED=1)
endif()

# The test build is optimised a little so numeric tests stay quick under the sanitizers, and keeps
# line tables only (function names and lines in sanitizer reports): full debug information costs a
# quarter of the build's compile time.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(voxtil_options INTERFACE -O1 -g1)
endif()
if(VOXTIL_BUILD_TESTS)
    target_compile_definitions(voxtil_options INTERFACE VOXTIL_TEST_BUILD=1)
endif()
