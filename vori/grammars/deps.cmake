# Embeds every <language>_<role>.fst.gz of this folder into the library's read-only data. The bytes
# go in with the assembler's .incbin, so even the large grammars cost no compile time; a changed or
# added file re-runs the generation.
file(GLOB vori_grammar_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.fst.gz)
list(SORT vori_grammar_files)
set(vori_grammar_asm "")
set(vori_grammar_decls "")
set(vori_grammar_entries "")
foreach(file IN LISTS vori_grammar_files)
    get_filename_component(name ${file} NAME)
    if(NOT name MATCHES "^([a-z][a-z])_(classify|verbalize|postprocess)\\.fst\\.gz$")
        message(WARNING "vori/grammars: ${name} is not named <language>_<role>.fst.gz; not embedded")
        continue()
    endif()
    set(symbol vori_grammar_${CMAKE_MATCH_1}_${CMAKE_MATCH_2})
    string(APPEND vori_grammar_asm
        ".section .rodata.${symbol},\"a\",@progbits\n"
        ".globl ${symbol}\n.hidden ${symbol}\n.balign 16\n${symbol}:\n"
        ".incbin \"${file}\"\n"
        ".globl ${symbol}_end\n.hidden ${symbol}_end\n${symbol}_end:\n"
        ".previous\n")
    string(APPEND vori_grammar_decls
        "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char ${symbol}[];\n"
        "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char ${symbol}_end[];\n")
    string(APPEND vori_grammar_entries
        "    {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\", ${symbol}, static_cast<std::size_t>(${symbol}_end - ${symbol})},\n")
endforeach()

set(vori_grammar_source ${CMAKE_CURRENT_BINARY_DIR}/vori_embedded_grammars.cpp)
set(vori_grammar_text "// Generated from vori/grammars by vori/grammars/deps.cmake.\n#include \"vori/grammars/EmbeddedGrammars.h\"\n\n")
if(vori_grammar_entries)
    string(APPEND vori_grammar_text "__asm__(R\"VORI(\n${vori_grammar_asm})VORI\");\n\n${vori_grammar_decls}\n"
        "namespace vori::grammars {\nnamespace {\nconst EmbeddedGrammar kGrammars[] = {\n${vori_grammar_entries}};\n}\n"
        "std::span<const EmbeddedGrammar> embedded_grammars() { return kGrammars; }\n}  // namespace vori::grammars\n")
else()
    string(APPEND vori_grammar_text "namespace vori::grammars {\n"
        "std::span<const EmbeddedGrammar> embedded_grammars() { return {}; }\n}  // namespace vori::grammars\n")
endif()
file(WRITE ${vori_grammar_source}.new "${vori_grammar_text}")
configure_file(${vori_grammar_source}.new ${vori_grammar_source} COPYONLY)
set_source_files_properties(${vori_grammar_source} PROPERTIES OBJECT_DEPENDS "${vori_grammar_files}")
target_sources(${target} PRIVATE ${vori_grammar_source})
