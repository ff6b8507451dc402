# The grammar engine composes and reads OpenFst machines; the embedded grammars are gzip members.
find_package(ZLIB REQUIRED)
find_path(FST_INCLUDE_DIR fst/fstlib.h REQUIRED)
find_library(FST_LIBRARY fst REQUIRED)
target_include_directories(${target} SYSTEM PUBLIC ${FST_INCLUDE_DIR})
target_link_libraries(${target} PUBLIC ${FST_LIBRARY} ZLIB::ZLIB ${CMAKE_DL_LIBS})
