# The lexicon writer compresses with zlib (raw DEFLATE, as the front end reads it).
find_package(ZLIB REQUIRED)
target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
