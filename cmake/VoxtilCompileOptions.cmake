# Warnings and sanitizers for every target of the project (third-party code is built elsewhere).
add_library(voxtil_options INTERFACE)
# -pthread everywhere, not only where a package's flags bring it: every file then sees the same
# predefined macros, which the shared precompiled headers (VoxtilPrecompiled.cmake) need.
target_compile_options(voxtil_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra> -pthread)
# No multiply and add is fused unless the code asks for it (an fmadd intrinsic). GCC fuses them by
# default wherever a function may use FMA, but only when it optimises at -O2 and above: the release
# build's vector paths then rounded differently from the test build's and from the plain loops they
# must equal to the bit (a layer norm's gamma and beta, a product's bias after its scaling).
target_compile_options(voxtil_options INTERFACE -ffp-contract=off)

if(VOXTIL_SANITIZE)
    set(VOXTIL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(voxtil_options INTERFACE ${VOXTIL_SANITIZER_FLAGS})
    target_link_options(voxtil_options INTERFACE ${VOXTIL_SANITIZER_FLAGS})
    target_compile_definitions(voxtil_options INTERFACE VOXTIL_SANITIZED=1)
endif()

# The test build is optimised a little, so tests stay quick under the sanitizers, and keeps line
# tables only (function names and lines in sanitizer reports): full debug information costs a quarter
# of the build's compile time, and with no variable information to describe, variable tracking is
# skipped too. Most code gets -Og, which compiles in about 70% of the time -O1 takes (60% for test
# files); the platform libraries, whose kernels (vector, FFT and model runtime operations) carry the
# tests' heavy arithmetic, set VOXTIL_HOT_CODE and get -O1.
# At -Og GCC warns of uninitialised use where there is none (libstdc++'s std::stop_source), so
# that warning is left to the release build.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(voxtil_options INTERFACE
        $<IF:$<BOOL:$<TARGET_PROPERTY:VOXTIL_HOT_CODE>>,-O1,-Og> -g1 -fno-var-tracking
        $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VOXTIL_HOT_CODE>>>:-Wno-maybe-uninitialized>)
endif()
# GCC 12 at -O2 warns that `"text" + std::string&&` copies more than the largest object (its own
# library's insert, inlined into ours); the bound it reasons about never occurs. Later GCC releases no
# longer warn there, so the check stays on for them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(voxtil_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>)
endif()
if(VOXTIL_BUILD_TESTS)
    target_compile_definitions(voxtil_options INTERFACE VOXTIL_TEST_BUILD=1)
endif()
