#pragma once

// The grammar language: definitions of named transducers built from strings, character classes,
// tables and a handful of operators. See vori/grammars/README.md for the language itself.

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Machines.h"

namespace vori::grammar_compiler {

class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Script {
public:
    // Reads and evaluates a grammar file and every file it includes. Throws ScriptError with the file
    // and line of the first problem.
    void run(const std::filesystem::path& file);

    bool has(const std::string& name) const { return definitions_.count(name) != 0; }
    const Machine& get(const std::string& name) const;
    const std::set<std::string>& exports() const { return exports_; }

private:
    friend class Parser;
    struct Macro {
        std::vector<std::string> parameters;
        std::string body;
        std::filesystem::path file;
        int line = 0;
    };
    std::map<std::string, Machine> definitions_;
    std::map<std::string, Macro> macros_;
    std::set<std::string> exports_;
    std::set<std::filesystem::path> included_;
};

}  // namespace vori::grammar_compiler
