// Compiles one language's grammar sources into the library's embedded grammar data: for each exported
// role (classify, verbalize, postprocess) an OpenFst vector binary with standard arcs, gzipped, named
// <lang>_<role>.fst.gz. Run by the build; with --test it also prints what a definition makes of a
// text, for working on the grammars.
//
//   vori_grammar_compiler --source vori/grammars --lang en --out <dir> [--test NAME TEXT]...

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fst/compose.h>
#include <fst/vector-fst.h>
#include <zlib.h>

#include "Machines.h"
#include "Script.h"

namespace {

using namespace vori::grammar_compiler;

const char* const kRoles[] = {"classify", "verbalize", "postprocess"};

std::string gzip(const std::string& bytes, const std::string& name) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    gz_header header{};
    header.time = 0;  // reproducible output
    header.os = 3;
    std::vector<char> nameBuffer(name.begin(), name.end());
    nameBuffer.push_back('\0');
    header.name = name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(nameBuffer.data());
    if (deflateSetHeader(&stream, &header) != Z_OK) throw std::runtime_error("deflateSetHeader failed");
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The loader's demands on a shipped grammar, checked here so that a bad grammar fails the build.
void check_labels(const Machine& m, const std::string& what) {
    for (Arc::StateId s = 0; s < m.NumStates(); ++s) {
        for (::fst::ArcIterator<Machine> arcs(m, s); !arcs.Done(); arcs.Next()) {
            const Arc& arc = arcs.Value();
            if (arc.ilabel < 0 || arc.ilabel > 255 || arc.olabel < 0 || arc.olabel > 255) {
                throw std::runtime_error(what + ": a label outside 0-255");
            }
        }
    }
}

std::string escape_for_display(const std::string& text) {
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path source;
    std::filesystem::path out;
    std::string lang;
    std::vector<std::pair<std::string, std::string>> tests;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--source" && i + 1 < argc) {
            source = argv[++i];
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--lang" && i + 1 < argc) {
            lang = argv[++i];
        } else if (arg == "--test" && i + 2 < argc) {
            tests.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::cerr
                << "usage: vori_grammar_compiler --source DIR --lang XX [--out DIR] [--test NAME TEXT]...\n";
            return 2;
        }
    }
    if (source.empty() || lang.size() != 2) {
        std::cerr << "vori_grammar_compiler: --source and a two-letter --lang are required\n";
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    try {
        Script script;
        script.run(source / lang / (lang + ".grm"));
        for (const auto& [name, text] : tests) {
            std::string output;
            float cost = 0;
            {
                // How much of the grammar the text reaches: what the library's engine expands.
                Machine input = string_acceptor(text);
                Machine composed;
                ::fst::ComposeOptions options;
                options.connect = false;
                ::fst::Compose(input, sorted_by_input(script.get(name)), &composed, options);
                std::cout << "  (" << composed.NumStates() << " states expanded for " << text.size()
                          << " bytes)\n";
            }
            if (apply(sorted_by_input(script.get(name)), text, output, cost)) {
                std::cout << name << "(" << text << ") = " << escape_for_display(output) << "   [" << cost
                          << "]\n";
            } else {
                std::cout << name << "(" << text << ") = <no result>\n";
            }
        }
        if (!out.empty()) {
            std::filesystem::create_directories(out);
            // Every language has a classify and a verbalize grammar; English and Hindi also a
            // post-process grammar, and no other language has one.
            const bool hasPost = lang == "en" || lang == "hi";
            for (const char* role : kRoles) {
                const bool wanted = std::strcmp(role, "postprocess") != 0 || hasPost;
                const bool exported = script.exports().count(role) != 0;
                if (wanted != exported) {
                    throw std::runtime_error(lang + ": " +
                                             (wanted ? "no exported " : "unexpected exported ") + role);
                }
                if (!wanted) continue;
                const Machine grammar = sorted_by_input(script.get(role));
                const std::string what = lang + "_" + role;
                check_labels(grammar, what);
                std::ostringstream binary;
                if (!grammar.Write(binary, ::fst::FstWriteOptions(what))) {
                    throw std::runtime_error(what + ": cannot write");
                }
                // Italian members carry no name in their header; the others carry the file name.
                const std::string member = lang == "it" ? std::string() : what + ".fst";
                const std::string packed = gzip(binary.str(), member);
                const std::filesystem::path file = out / (what + ".fst.gz");
                const std::filesystem::path temporary = out / (what + ".fst.gz.part");
                {
                    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
                    stream.write(packed.data(), static_cast<std::streamsize>(packed.size()));
                    if (!stream) throw std::runtime_error("cannot write " + temporary.string());
                }
                std::filesystem::rename(temporary, file);
                std::cout << what << ": " << grammar.NumStates() << " states, " << binary.str().size()
                          << " bytes, " << packed.size() << " gzipped\n";
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "vori_grammar_compiler: " << error.what() << "\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << lang << ": compiled in " << seconds << " s\n";
    return 0;
}
