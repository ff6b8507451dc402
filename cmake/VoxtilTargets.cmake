# Libraries are made of folders. Every *.cpp / *.c under a library's folders belongs to it, except
# files ending in Test.cpp, which go to the library's test executable (<library>_tests), and files
# ending in DesktopTest.cpp, which go to <library>_desktop_tests: those run inside a private headless
# desktop (Xvfb, D-Bus session, window manager, accessibility bus, unlocked keyring) started by
# scripts/desktop-session.sh for each test. Files whose name only looks like a test (a type called
# SelfTest, say) are listed in VOXTIL_NOT_TESTS.
#
# A folder may carry a deps.cmake, included while its library is defined, to add what that folder
# alone needs without touching shared build files. In it, ${target} names the library, and
#   target_link_libraries(${target} PUBLIC ...)      adds libraries,
#   list(APPEND test_libs ...)                       adds libraries to the test executable.
# Test executables know the source and build folders as the compile definitions VOXTIL_SOURCE_DIR and
# VOXTIL_BINARY_DIR (string literals).
set(VOXTIL_NOT_TESTS "SelfTest.cpp" "PolishTest.cpp")

function(voxtil_collect_sources prefix)
    cmake_parse_arguments(C "" "EXCLUDE" "" ${ARGN})
    set(lib_sources)
    set(test_sources)
    set(desktop_test_sources)
    foreach(dir IN LISTS C_UNPARSED_ARGUMENTS)
        # Normalised, so a folder given as "." yields plain paths that EXCLUDE patterns can match.
        get_filename_component(base "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" ABSOLUTE)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${base}/*.cpp ${base}/*.c)
        foreach(file IN LISTS found)
            get_filename_component(name ${file} NAME)
            file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
            if(C_EXCLUDE AND relative MATCHES "${C_EXCLUDE}")
                continue()
            endif()
            if(name MATCHES "DesktopTest\\.cpp$")
                list(APPEND desktop_test_sources ${file})
            elseif(name MATCHES "Test\\.cpp$" AND NOT name IN_LIST VOXTIL_NOT_TESTS)
                list(APPEND test_sources ${file})
            else()
                list(APPEND lib_sources ${file})
            endif()
        endforeach()
    endforeach()
    list(SORT lib_sources)
    list(SORT test_sources)
    list(SORT desktop_test_sources)
    set(${prefix}_SOURCES ${lib_sources} PARENT_SCOPE)
    set(${prefix}_TESTS ${test_sources} PARENT_SCOPE)
    set(${prefix}_DESKTOP_TESTS ${desktop_test_sources} PARENT_SCOPE)
endfunction()

# voxtil_library(<target> <STATIC|SHARED|OBJECT> DIRS <folders...> [LINK <libs...>] [INCLUDE <dirs...>]
#                [EXCLUDE <regex>] [TEST_LINK <libs...>])
# EXCLUDE is a regular expression on paths relative to the project's root ("^voxtil/main[.]cpp$");
# it also leaves out the deps.cmake files it matches. TEST_LINK adds libraries to the library's test
# executables only.
function(voxtil_library target type)
    cmake_parse_arguments(L "" "EXCLUDE" "DIRS;LINK;INCLUDE;TEST_LINK" ${ARGN})
    voxtil_collect_sources(collected ${L_DIRS} EXCLUDE "${L_EXCLUDE}")
    if(NOT collected_SOURCES)
        # A library whose folders hold no code yet still exists, so dependants link.
        set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
        file(WRITE ${placeholder} "// ${target} has no sources yet.\n")
        set(collected_SOURCES ${placeholder})
    endif()
    add_library(${target} ${type} ${collected_SOURCES})
    target_link_libraries(${target} PRIVATE voxtil_options)
    target_precompile_headers(${target} REUSE_FROM voxtil_library_pch)
    if(L_LINK)
        target_link_libraries(${target} PUBLIC ${L_LINK})
    endif()
    if(L_INCLUDE)
        target_include_directories(${target} PUBLIC ${L_INCLUDE})
    endif()
    set(test_libs ${L_TEST_LINK})
    foreach(dir IN LISTS L_DIRS)
        get_filename_component(base "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" ABSOLUTE)
        file(GLOB_RECURSE dep_files CONFIGURE_DEPENDS ${base}/deps.cmake)
        list(SORT dep_files)
        foreach(dep IN LISTS dep_files)
            file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dep})
            if(L_EXCLUDE AND relative MATCHES "${L_EXCLUDE}")
                continue()
            endif()
            include(${dep})
        endforeach()
    endforeach()
    voxtil_add_tests(${target} SOURCES ${collected_TESTS} LIBS ${test_libs})
    voxtil_add_tests(${target} NAME ${target}_desktop_tests SOURCES ${collected_DESKTOP_TESTS}
        LIBS ${test_libs} LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/desktop-session.sh)
endfunction()

# voxtil_add_tests(<library> [NAME <exe>] SOURCES ... [LIBS ...] [LAUNCHER ...])
function(voxtil_add_tests library)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LAUNCHER" ${ARGN})
    if(NOT VOXTIL_BUILD_TESTS OR NOT T_SOURCES)
        return()
    endif()
    set(exe ${library}_tests)
    if(T_NAME)
        set(exe ${T_NAME})
    endif()
    add_executable(${exe} ${T_SOURCES})
    target_link_libraries(${exe} PRIVATE ${library} voxtil_testing voxtil_test_runtime ${T_LIBS}
        GTest::gmock GTest::gtest_main voxtil_options)
    target_compile_definitions(${exe} PRIVATE VOXTIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VOXTIL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    voxtil_check_program(${exe})
    if(T_LAUNCHER)
        set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
    endif()
    gtest_discover_tests(${exe}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 900)
endfunction()

# voxtil_test_kernel_families(<test executable> FILTER <gtest filter>)
# Runs the tests the filter selects (those of the kernels, products, states and blocks) once more for
# each kernel family narrower than the widest (VOXTIL_KERNELS, platform/accelerate/Isa.h), as
# "<family>/<test>", so a machine with more features also tests the paths of machines with fewer.
# A family the processor does not run, or its widest (which the ordinary run covers), is skipped
# (testing/runtime/KernelFamilyCheck.cc). The tile unit is always the widest where there is one.
set(VOXTIL_KERNEL_FAMILIES plain avx2 avx512 avx512fp16)
function(voxtil_test_kernel_families exe)
    cmake_parse_arguments(K "" "FILTER" "" ${ARGN})
    if(NOT VOXTIL_BUILD_TESTS OR NOT TARGET ${exe})
        return()
    endif()
    foreach(family IN LISTS VOXTIL_KERNEL_FAMILIES)
        gtest_discover_tests(${exe}
            TEST_PREFIX "${family}/"
            TEST_FILTER "${K_FILTER}"
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 120
            # Two properties of one variable each: a list would not survive the discovery script.
            PROPERTIES TIMEOUT 900 LABELS kernel_families ENVIRONMENT "VOXTIL_KERNELS=${family}"
                ENVIRONMENT_MODIFICATION "VOXTIL_KERNELS_RERUN=set:1")
    endforeach()
endfunction()

# voxtil_limit_includes(<target> DIRS <folders...> ALLOW <header path prefixes...> [DENY <prefixes...>])
# Makes building <target> fail when one of its sources or headers (tests aside: they may use what
# their executable links) includes a header of this project outside the ALLOW prefixes
# ("voxtil/dictation/", "platform/foundation/", or one header's full path), or a system header
# starting with one of the DENY prefixes ("gtk/", "X11/", "llama.h"). The check reads the files, so
# it runs again whenever one of them changes.
function(voxtil_limit_includes target)
    cmake_parse_arguments(I "" "" "DIRS;ALLOW;DENY" ${ARGN})
    set(files)
    foreach(dir IN LISTS I_DIRS)
        get_filename_component(base "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" ABSOLUTE)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${base}/*.h ${base}/*.cpp ${base}/*.c)
        foreach(file IN LISTS found)
            get_filename_component(name ${file} NAME)
            if(NOT name MATCHES "Test\\.cpp$" OR name IN_LIST VOXTIL_NOT_TESTS)
                list(APPEND files ${file})
            endif()
        endforeach()
    endforeach()
    list(SORT files)
    set(rules ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.cmake)
    file(CONFIGURE OUTPUT ${rules} CONTENT
        "set(TARGET [[${target}]])\nset(FILES [[${files}]])\nset(ALLOW [[${I_ALLOW}]])\nset(DENY [[${I_DENY}]])\n")
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DRULES=${rules} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/VoxtilCheckIncludes.cmake
        DEPENDS ${files} ${rules} ${PROJECT_SOURCE_DIR}/cmake/VoxtilCheckIncludes.cmake
        COMMENT "Checking what ${target} includes"
        VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${stamp})
    add_dependencies(${target} ${target}_includes)
endfunction()
