# Writes the source that embeds the compiled grammars (cmake -P, run by the build after the
# grammars are compiled). Each grammar's digest goes into the source text, so that a compiler cache
# never hands back an object that holds older grammar bytes.
#   -DOUT=<source to write> -DFILES=<list of <lang>_<role>.fst.gz>
set(asm "")
set(decls "")
set(entries "")
foreach(file IN LISTS FILES)
    get_filename_component(name ${file} NAME)
    if(NOT name MATCHES "^([a-z][a-z])_(classify|verbalize|postprocess)\\.fst\\.gz$")
        message(FATAL_ERROR "${name} is not named <language>_<role>.fst.gz")
    endif()
    set(symbol vori_grammar_${CMAKE_MATCH_1}_${CMAKE_MATCH_2})
    file(SHA256 ${file} digest)
    string(APPEND asm
        "// ${name} ${digest}\n"
        "__asm__(\".section .rodata.${symbol},\\\"a\\\",@progbits\\n\"\n"
        "        \".globl ${symbol}\\n.hidden ${symbol}\\n.balign 16\\n${symbol}:\\n\"\n"
        "        \".incbin \\\"${file}\\\"\\n\"\n"
        "        \".globl ${symbol}_end\\n.hidden ${symbol}_end\\n${symbol}_end:\\n\"\n"
        "        \".previous\\n\");\n")
    string(APPEND decls
        "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char ${symbol}[];\n"
        "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char ${symbol}_end[];\n")
    string(APPEND entries
        "    {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\", ${symbol}, static_cast<std::size_t>(${symbol}_end - ${symbol})},\n")
endforeach()

set(text "// Generated from vori/grammars by vori/grammars/EmbedGrammars.cmake.\n#include \"vori/grammars/EmbeddedGrammars.h\"\n\n")
if(entries)
    string(APPEND text "${asm}\n${decls}\n"
        "namespace vori::grammars {\nnamespace {\nconst EmbeddedGrammar kGrammars[] = {\n${entries}};\n}\n"
        "std::span<const EmbeddedGrammar> embedded_grammars() { return kGrammars; }\n}  // namespace vori::grammars\n")
else()
    string(APPEND text "namespace vori::grammars {\n"
        "std::span<const EmbeddedGrammar> embedded_grammars() { return {}; }\n}  // namespace vori::grammars\n")
endif()
file(WRITE ${OUT} "${text}")
