# The front end's lexicon is a raw DEFLATE stream, inflated with zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
# Where an installed library looks for the front end's data folder (under share/aurelon/). Given to
# the one file that needs it, so the rest of the library keeps its compile commands (and cache hits).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/g2p/VeskTtsG2pResources.cpp
    PROPERTIES COMPILE_DEFINITIONS "AURELON_INSTALL_PREFIX=\"${CMAKE_INSTALL_PREFIX}\"")
