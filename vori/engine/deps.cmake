# The grammar engine composes and reads OpenFst machines; the embedded grammars are gzip members.
find_package(ZLIB REQUIRED)
find_path(FST_INCLUDE_DIR fst/fstlib.h REQUIRED)
find_library(FST_LIBRARY fst REQUIRED)
target_include_directories(${target} SYSTEM PUBLIC ${FST_INCLUDE_DIR})
target_link_libraries(${target} PUBLIC ${FST_LIBRARY} ZLIB::ZLIB ${CMAKE_DL_LIBS})

# OpenFst's headers use allocator members that C++20 removed, so the sources that include them are
# compiled as C++17; every other source sees the toolkit only through vori/engine/Grammar.h.
set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/Grammar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GrammarLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GrammarEngine.cpp
    PROPERTIES COMPILE_OPTIONS "-std=c++17")
# A precompiled header made for C++20 does not serve them.
set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/Grammar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GrammarLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GrammarEngine.cpp
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
