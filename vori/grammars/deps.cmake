# The grammars are compiled at build time from the sources in this folder (one folder per language,
# <lang>/<lang>.grm and its tables, plus common/) by vori_grammar_compiler, into gzipped OpenFst
# binaries named <lang>_<role>.fst.gz, which are then embedded into the library's read-only data with
# the assembler's .incbin (no compile time for the bytes themselves). Nothing generated is committed.

# The compiler is a build tool: optimised and without sanitizers even in the test build, since it
# only runs at build time and its speed is what the build pays for.
if(NOT TARGET vori_grammar_compiler)
    find_package(ZLIB REQUIRED)
    find_path(VORI_FST_INCLUDE_DIR fst/fstlib.h REQUIRED)
    find_library(VORI_FST_LIBRARY fst REQUIRED)
    set(vori_compiler_dir ${CMAKE_CURRENT_LIST_DIR}/../tools/grammar_compiler)
    add_executable(vori_grammar_compiler
        ${vori_compiler_dir}/GrammarCompiler.cpp
        ${vori_compiler_dir}/Machines.cpp
        ${vori_compiler_dir}/Frames.cpp
        ${vori_compiler_dir}/Script.cpp)
    # OpenFst's headers predate C++20 (they use allocator members it removed).
    set_target_properties(vori_grammar_compiler PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
    target_include_directories(vori_grammar_compiler SYSTEM PRIVATE ${VORI_FST_INCLUDE_DIR})
    # For the header-only helpers it shares with the library (vori/engine/Utf8.h).
    target_include_directories(vori_grammar_compiler PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(vori_grammar_compiler PRIVATE -O2 -g0 -Wall -Wextra)
    target_link_libraries(vori_grammar_compiler PRIVATE ${VORI_FST_LIBRARY} ZLIB::ZLIB ${CMAKE_DL_LIBS} Threads::Threads)
endif()

set(vori_grammar_out ${CMAKE_CURRENT_BINARY_DIR}/grammars)
set(vori_grammar_files)
file(GLOB vori_grammar_common CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/common/*)
foreach(lang IN ITEMS en de es fr hi it ja zh)
    if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${lang}/${lang}.grm)
        continue()
    endif()
    set(roles classify verbalize)
    if(lang STREQUAL "en" OR lang STREQUAL "hi")
        list(APPEND roles postprocess)
    endif()
    set(outputs)
    foreach(role IN LISTS roles)
        list(APPEND outputs ${vori_grammar_out}/${lang}_${role}.fst.gz)
    endforeach()
    file(GLOB vori_grammar_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${lang}/*)
    add_custom_command(OUTPUT ${outputs}
        COMMAND vori_grammar_compiler --source ${CMAKE_CURRENT_LIST_DIR} --lang ${lang} --out ${vori_grammar_out}
        DEPENDS vori_grammar_compiler ${vori_grammar_sources} ${vori_grammar_common}
        COMMENT "Compiling the ${lang} grammars"
        VERBATIM)
    list(APPEND vori_grammar_files ${outputs})
endforeach()

set(vori_grammar_source ${CMAKE_CURRENT_BINARY_DIR}/vori_embedded_grammars.cpp)
add_custom_command(OUTPUT ${vori_grammar_source}
    COMMAND ${CMAKE_COMMAND} -DOUT=${vori_grammar_source} "-DFILES=${vori_grammar_files}"
        -P ${CMAKE_CURRENT_LIST_DIR}/EmbedGrammars.cmake
    DEPENDS ${vori_grammar_files} ${CMAKE_CURRENT_LIST_DIR}/EmbedGrammars.cmake
    COMMENT "Embedding the grammars"
    VERBATIM)
target_sources(${target} PRIVATE ${vori_grammar_source})
