# Installs the build into a scratch prefix and checks what a user and a developer find there: the
# launcher (valid, starting the installed executable), both icons, vori's library, header and
# pkg-config file, and Aurelon's archives, headers and pkg-config file, whose flags compile a source
# that includes the library. Run by ctest: cmake -DBUILD=... -DVALIDATE=... -DCXX=... -P CheckInstall.cmake
set(prefix ${BUILD}/install-check)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} OUTPUT_QUIET RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
# The launcher's Exec line names the configured prefix; an install elsewhere checks the rest.
foreach(file bin/voxtil share/applications/voxtil.desktop share/icons/hicolor/scalable/apps/voxtil.svg
        share/icons/hicolor/256x256/apps/voxtil.png lib/libvori.so include/vori.h lib/pkgconfig/vori.pc
        lib/libaurelon.a lib/libplatform_core.a lib/pkgconfig/aurelon.pc
        include/aurelon/aurelon/asr/parakeet/tdt/AsrManager.h include/aurelon/platform/coreml/MLModel.h)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
execute_process(COMMAND ${VALIDATE} ${prefix}/share/applications/voxtil.desktop RESULT_VARIABLE valid
    OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT valid EQUAL 0 OR NOT said STREQUAL "")
    message(FATAL_ERROR "the installed launcher is not valid: ${said}")
endif()
file(READ ${prefix}/share/applications/voxtil.desktop entry)
if(NOT entry MATCHES "\nExec=env OPENBLAS_NUM_THREADS=1 \"?/[^\n]*/bin/voxtil\"?\n" OR NOT entry MATCHES "\nIcon=voxtil\n"
   OR NOT entry MATCHES "\nCategories=Utility;Accessibility;\n")
    message(FATAL_ERROR "the launcher's entries are not as installed:\n${entry}")
endif()
# The PNG is a real 256 x 256 image: its header says so.
file(READ ${prefix}/share/icons/hicolor/256x256/apps/voxtil.png header LIMIT 24 HEX)
if(NOT header MATCHES "^89504e470d0a1a0a0000000d4948445200000100" OR NOT header MATCHES "00000100$")
    message(FATAL_ERROR "the PNG icon is not 256 x 256: ${header}")
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
foreach(package vori aurelon)
    execute_process(COMMAND pkg-config --cflags --libs ${package} RESULT_VARIABLE ok OUTPUT_VARIABLE flags
        ERROR_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT ok EQUAL 0)
        message(FATAL_ERROR "pkg-config ${package}: ${said}")
    endif()
    set(${package}_flags ${flags})
endforeach()
# The headers compile with the flags the pkg-config files give (the configured prefix is replaced
# by the scratch one, as a relocated install would).
file(WRITE ${prefix}/uses.c "#include <vori.h>\nint main(void) { return 0; }\n")
file(WRITE ${prefix}/uses.cpp "#include \"aurelon/asr/parakeet/tdt/AsrManager.h\"\nint main() { return 0; }\n")
execute_process(COMMAND pkg-config --variable=prefix vori OUTPUT_VARIABLE configured OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(pair "vori;uses.c" "aurelon;uses.cpp")
    list(GET pair 0 package)
    list(GET pair 1 source)
    string(REPLACE "${configured}" "${prefix}" flags "${${package}_flags}")
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags INCLUDE REGEX "^-(I|std=|pthread)")
    execute_process(COMMAND ${CXX} -fsyntax-only ${flags} ${prefix}/${source}
        RESULT_VARIABLE compiled ERROR_VARIABLE said)
    if(NOT compiled EQUAL 0)
        message(FATAL_ERROR "${source} does not compile with ${package}'s flags: ${said}")
    endif()
endforeach()
file(REMOVE_RECURSE ${prefix})
message(STATUS "installed and checked")
