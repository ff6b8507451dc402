# The chains wire in each language class whose header exists, so they must rebuild when a class
# header appears or goes: depend on every header of the language folders (the glob re-runs when
# files are added), and put a digest of the header list on the command line so that a compiler cache
# does not hand back an object built when the set was different.
file(GLOB_RECURSE vori_language_headers CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/../itn/*.h ${CMAKE_CURRENT_LIST_DIR}/../tn/*.h)
list(SORT vori_language_headers)
string(SHA1 vori_language_digest "${vori_language_headers}")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ItnChains.cpp ${CMAKE_CURRENT_LIST_DIR}/TnChains.cpp
    PROPERTIES OBJECT_DEPENDS "${vori_language_headers}"
    COMPILE_DEFINITIONS "VORI_LANGUAGE_HEADERS=${vori_language_digest}")
