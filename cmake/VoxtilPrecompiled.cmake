# Precompiled headers shared by many targets: the standard library headers nearly every file
# includes, and GoogleTest for the test programs. GCC takes a precompiled header only with the flags it
# was made with, so there is one for the libraries (position-independent code) and one for test and
# benchmark programs (position-independent executables); each is made once and reused by every target
# of its kind (voxtil_library and voxtil_add_tests do that). Sources compiled as C++17 skip it.
set(VOXTIL_PRECOMPILED_STD
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring> <deque>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <stdexcept> <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant>
    <vector>)

set(voxtil_pch_host ${PROJECT_BINARY_DIR}/voxtil_pch_host.cpp)
file(CONFIGURE OUTPUT ${voxtil_pch_host} CONTENT "// Hosts a shared precompiled header.\n")

add_library(voxtil_library_pch OBJECT ${voxtil_pch_host})
target_link_libraries(voxtil_library_pch PRIVATE voxtil_options)
target_precompile_headers(voxtil_library_pch PRIVATE ${VOXTIL_PRECOMPILED_STD})

if(VOXTIL_BUILD_TESTS)
    add_library(voxtil_program_pch OBJECT ${voxtil_pch_host})
    # Compiled as the programs' own files are: -fPIE rather than a library's -fPIC.
    set_target_properties(voxtil_program_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(voxtil_program_pch PRIVATE -fPIE)
    target_link_libraries(voxtil_program_pch PRIVATE GTest::gtest voxtil_options)
    target_precompile_headers(voxtil_program_pch PRIVATE <gtest/gtest.h> ${VOXTIL_PRECOMPILED_STD})
endif()

# voxtil_check_program(<target>): a test or benchmark executable of the test build uses the
# programs' precompiled header.
function(voxtil_check_program target)
    if(TARGET voxtil_program_pch)
        target_precompile_headers(${target} REUSE_FROM voxtil_program_pch)
    endif()
endfunction()
