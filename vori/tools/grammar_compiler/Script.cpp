/*
 * Turns grammar source text into machines while reading it, with no syntax tree in between.
 * Script::run opens a file and gives it to a Parser, which pulls tokens one by one from its Lexer
 * and calls the machine operations as soon as their operands are parsed. Finished definitions go
 * into the Script, which all parsers share, so a name has to be defined before a definition uses
 * it. Macros are the exception: their body is stored as text and parsed again by a nested Parser
 * at each call. Errors in the source are thrown as ScriptError, and Script::get hands out the
 * results.
 */
#include "Script.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "Frames.h"
#include "vori/engine/Utf8.h"

namespace vori::grammar_compiler {

namespace {

// Classes have a kind apart from strings because their text is still undecoded when the parser
// gets it.
enum class TokenKind { identifier, string, charClass, number, symbol, end };

struct Token {
    TokenKind kind = TokenKind::end;
    std::string text;  // identifier, decoded string, class body or symbol
    int line = 0;
    bool glued = false;  // no white space or comment before it
};

// Decodes one UTF-8 character of `text` at `pos` (the text is the grammar file, checked as it is
// read).
char32_t decode(const std::string& text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(pos);
    int length = 1;
    char32_t c = first;
    // The first byte gives the length and the top bits, and each following byte adds six more. For
    // C3 A9 the length is 2 and c starts as 3; then (3 << 6) | 0x29 makes 0xE9.
    if (first >= 0xF0) {
        length = 4;
        c = first & 0x07;
    } else if (first >= 0xE0) {
        length = 3;
        c = first & 0x0F;
    } else if (first >= 0xC0) {
        length = 2;
        c = first & 0x1F;
    }
    if (pos + length > text.size()) throw ScriptError("truncated UTF-8 in grammar file");
    for (int i = 1; i < length; ++i) c = (c << 6) | (byte(pos + i) & 0x3F);
    pos += length;
    return c;
}

// Cuts the text into tokens on demand and never reads ahead: after next() the position is right
// behind the token returned. Parser::macro depends on this when it slices a body out of the text.
class Lexer {
public:
    // `line` is the number of the text's first line; a macro body passes the line where it stood
    // in its file, so that messages point there.
    Lexer(std::string text, std::string where, int line = 1)
        : text_(std::move(text)), where_(std::move(where)), line_(line) {}

    std::size_t position() const { return pos_; }
    const std::string& text() const { return text_; }

    [[noreturn]] void fail(const std::string& message, int line) const {
        throw ScriptError(where_ + ":" + std::to_string(line) + ": " + message);
    }

    Token next() {
        const std::size_t before = pos_;
        skip_space();
        Token token;
        // Glued means that skip_space did not move. The parser uses it to tell the call f(x) from
        // f followed by a bracketed (x).
        token.glued = pos_ == before;
        token.line = line_;
        // A fresh token has the kind `end`, so reading at the end of the text yields `end` again
        // and again, and the parser's loops can test for it.
        if (pos_ >= text_.size()) return token;
        const char c = text_[pos_];
        // The casts matter: the <cctype> functions are undefined for negative values, which bytes
        // from 0x80 up can be in a plain char.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            token.kind = TokenKind::identifier;
            while (pos_ < text_.size() &&
                   (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
                token.text.push_back(text_[pos_++]);
            }
            return token;
        }
        // A sign is not part of the number. '-' is also the difference operator, so it comes out
        // as a symbol and expect_number puts the two together.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            token.kind = TokenKind::number;
            while (pos_ < text_.size() &&
                   (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) {
                token.text.push_back(text_[pos_++]);
            }
            return token;
        }
        if (c == '"' || c == '\'') {
            token.kind = TokenKind::string;
            token.text = read_quoted(c);
            return token;
        }
        if (c == '[') {
            token.kind = TokenKind::charClass;
            ++pos_;
            // The body is kept raw (escapes included) up to the closing bracket.
            while (true) {
                if (pos_ >= text_.size()) fail("unterminated character class", token.line);
                const char d = text_[pos_];
                if (d == '\n') fail("unterminated character class", token.line);
                if (d == ']') break;
                // A backslash is copied along with the byte after it, so an escaped bracket does
                // not close the class: [a\]b] gives the body a\]b. The backslash must stay, since
                // char_class_of needs it to tell an escaped '-' from a range.
                if (d == '\\' && pos_ + 1 < text_.size()) token.text.push_back(text_[pos_++]);
                token.text.push_back(text_[pos_++]);
            }
            ++pos_;
            return token;
        }
        // Any other byte becomes a one-character symbol. Whether it has a meaning is left to the
        // parser, which fails where it cannot use it.
        token.kind = TokenKind::symbol;
        token.text = std::string(1, c);
        ++pos_;
        return token;
    }

    const std::string& where() const { return where_; }

private:
    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // The comment is skipped up to its newline but not past it, so that the next round
            // counts the line.
            if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // A string ends at the kind of quote that opened it, so the other kind can stand inside
    // unescaped. Escapes are decoded here, and the token holds the final bytes.
    std::string read_quoted(char quote) {
        const int line = line_;
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= text_.size() || text_[pos_] == '\n') fail("unterminated string", line);
            const char c = text_[pos_];
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                if (pos_ >= text_.size()) fail("unterminated string", line);
                out += escape(line);
                continue;
            }
            out.push_back(c);
            ++pos_;
        }
    }

    // The character after a backslash; pos_ is on it.
    std::string escape(int line) {
        const char c = text_[pos_++];
        switch (c) {
            case 'n':
                return "\n";
            case 't':
                return "\t";
            case 'u': {
                if (pos_ + 4 > text_.size()) fail("bad \\u escape", line);
                unsigned value = 0;
                const auto [end, error] =
                    std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
                // from_chars stops at the first character that is no hex digit, so the end has to
                // be checked too: for 12g4 it would succeed after two digits. Zero is refused
                // because label 0 means epsilon in the machines.
                if (error != std::errc() || end != text_.data() + pos_ + 4 || value == 0) {
                    fail("bad \\u escape", line);
                }
                pos_ += 4;
                std::string out;
                append_utf8(out, value);
                return out;
            }
            // A character without a special meaning stands for itself, which is how quotes and
            // backslashes are written.
            default:
                return std::string(1, c);
        }
    }

    std::string text_;
    std::string where_;
    // Offset of the first byte not yet read; line_ is the line it is on.
    std::size_t pos_ = 0;
    int line_ = 1;
};

using Bindings = std::map<std::string, Machine>;

}  // namespace

// A recursive-descent parser with one token of lookahead. The grammar methods, one per level of
// binding strength, expect current_ to be the first token of what they parse and leave it on the
// first token after that. Each returns a finished machine.
class Parser {
public:
    Parser(Script& script, std::filesystem::path file, std::string text, int line = 1, Bindings locals = {})
        : script_(script),
          file_(std::move(file)),
          lexer_(std::move(text), file_.string(), line),
          locals_(std::move(locals)) {
        // Loads the first token, since the parsing methods look at current_ before they advance.
        advance();
    }

    // The whole text as one expression (a macro body).
    Machine body() {
        Machine value = expression();
        // The stored body ends before its ';', so a complete expression must use up the whole
        // text; a stray closing bracket, for one, is caught here.
        if (current_.kind != TokenKind::end) fail("unexpected text after the expression");
        return value;
    }

    void run() {
        while (current_.kind != TokenKind::end) statement();
    }

private:
    [[noreturn]] void fail(const std::string& message) const { lexer_.fail(message, current_.line); }

    void advance() { current_ = lexer_.next(); }

    bool at_symbol(const char* symbol) const {
        // The kind is compared as well, so that the string ";" is not taken for the symbol.
        return current_.kind == TokenKind::symbol && current_.text == symbol;
    }

    void expect_symbol(const char* symbol) {
        if (!at_symbol(symbol)) fail(std::string("expected '") + symbol + "'");
        advance();
    }

    std::string expect_string() {
        if (current_.kind != TokenKind::string) fail("expected a string");
        // Copied before advance() overwrites current_.
        std::string text = current_.text;
        advance();
        return text;
    }

    double expect_number() {
        bool negative = false;
        if (at_symbol("-")) {
            negative = true;
            advance();
        }
        if (current_.kind != TokenKind::number) fail("expected a number");
        double value = 0;
        std::istringstream in(current_.text);
        // The classic locale keeps '.' as the decimal point whatever the global locale says.
        in.imbue(std::locale::classic());
        in >> value;
        if (!in) fail("bad number " + current_.text);
        advance();
        return negative ? -value : value;
    }

    void statement() {
        if (current_.kind != TokenKind::identifier) fail("expected a definition");
        if (current_.text == "include") {
            advance();
            const std::string path = expect_string();
            expect_symbol(";");
            // The path is taken relative to the file that holds the include. The other file runs
            // to its end right here and in the same Script, so the statements that follow can use
            // its definitions.
            script_.run(file_.parent_path() / path);
            return;
        }
        bool exported = false;
        if (current_.text == "export") {
            exported = true;
            advance();
            if (current_.kind != TokenKind::identifier) fail("expected a name after export");
        }
        const std::string name = current_.text;
        advance();
        if (at_symbol("(")) {
            macro(name);
            return;
        }
        expect_symbol("=");
        const auto started = std::chrono::steady_clock::now();
        Machine value = expression();
        expect_symbol(";");
        // Definitions that take long are named, so that a slow grammar build can be traced.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (seconds > 2.0) {
            std::cerr << file_.filename().string() << ": " << name << " took " << static_cast<int>(seconds)
                      << " s, " << value.NumStates() << " states\n";
        }
        // Stored only after the right side has been evaluated, so x = x | "a"; extends an earlier
        // x, while a first definition that names itself fails as unknown. A later definition
        // replaces the entry, but machines already built from the old value keep it.
        script_.definitions_[name] = std::move(value);
        if (exported) script_.exports_.insert(name);
    }

    // name(a, b) = body ; the body is kept as text and evaluated at each use with the arguments bound.
    void macro(const std::string& name) {
        Script::Macro macro;
        macro.file = file_;
        expect_symbol("(");
        while (!at_symbol(")")) {
            if (current_.kind != TokenKind::identifier) fail("expected a parameter name");
            macro.parameters.push_back(current_.text);
            advance();
            if (at_symbol(",")) advance();
        }
        advance();
        // Only tested, not consumed with expect_symbol: that would load the first token of the
        // body, and position() would then lie behind it.
        if (!at_symbol("=")) fail("expected '='");
        // The body's text starts right after '='; scan tokens to the ';' that ends it.
        const std::size_t start = lexer_.position();
        // The nested lexer starts counting at the line of the '=', where the body's text begins.
        macro.line = current_.line;
        advance();
        // Going by tokens instead of searching for ';' means that one inside a string, a class or
        // a comment does not end the body. Brackets are counted for the same reason.
        int depth = 0;
        std::size_t end = start;
        while (true) {
            if (current_.kind == TokenKind::end) fail("unterminated definition");
            if (at_symbol("(")) ++depth;
            if (at_symbol(")")) --depth;
            if (depth == 0 && at_symbol(";")) break;
            // Trails the scan, moving behind each token that belongs to the body, so the ';' stays
            // out. For f(x) = x "a"; the body is everything after '=' up to and including "a".
            end = lexer_.position();
            advance();
        }
        advance();
        macro.body = lexer_.text().substr(start, end - start);
        script_.macros_[name] = std::move(macro);
    }

    // expression := composition ('|' composition)*
    Machine expression() {
        std::vector<Machine> parts;
        parts.push_back(composition());
        while (at_symbol("|")) {
            advance();
            parts.push_back(composition());
        }
        // A single part is returned as it is, without the extra states and epsilon arcs of a
        // union.
        if (parts.size() == 1) return std::move(parts.front());
        return unite_all(parts);
    }

    // Loosest to tightest: union, composition, difference, concatenation, cross, postfix. So
    // "a @ b | c" is "(a @ b) | c", "a b - c" is "(a b) - c" and "a : b c" is "(a : b) c".
    Machine composition() {
        Machine left = difference_();
        while (at_symbol("@")) {
            advance();
            // The output of the left machine is the input of the right one, and chains group from
            // the left: a @ b @ c is (a @ b) @ c.
            left = compose(left, difference_());
        }
        return left;
    }

    // The underscore in this name and in cross_ keeps the free functions callable, since a member
    // of the same name would hide them here. Chains group from the left: a - b - c takes both b
    // and c away from a.
    Machine difference_() {
        Machine left = concatenation();
        while (at_symbol("-")) {
            advance();
            left = difference(left, concatenation());
        }
        return left;
    }

    // Concatenation has no operator, so the next token alone decides whether another operand
    // follows. The two keywords are left out so that a forgotten ';' before them is reported as
    // such and they are not looked up as names.
    bool starts_atom() const {
        return current_.kind == TokenKind::string || current_.kind == TokenKind::charClass ||
               (current_.kind == TokenKind::identifier && current_.text != "export" &&
                current_.text != "include") ||
               at_symbol("(");
    }

    Machine concatenation() {
        Machine left = cross_();
        while (starts_atom()) left = concat(left, cross_());
        return left;
    }

    Machine cross_() {
        Machine left = postfix();
        // At most one ':' is taken. A second one in a row is left unread and ends in an error, so
        // nested crosses need brackets.
        if (at_symbol(":")) {
            advance();
            left = cross(left, postfix());
        }
        return left;
    }

    Machine postfix() {
        Machine value = atom();
        // Suffixes apply in the order written, each to all that stands before it. So "a"<1>{2}
        // costs 2, the weight being paid in each copy, while "a"{2}<1> costs 1.
        while (true) {
            if (at_symbol("*")) {
                advance();
                value = repeat(value, 0, -1);
            } else if (at_symbol("+")) {
                advance();
                value = repeat(value, 1, -1);
            } else if (at_symbol("?")) {
                advance();
                value = repeat(value, 0, 1);
            } else if (at_symbol("{")) {
                advance();
                const int min = static_cast<int>(expect_number());
                int max = min;
                if (at_symbol(",")) {
                    advance();
                    // {3} keeps max equal to min, {2,5} reads both bounds, and {2,} sets -1, which
                    // repeat takes as no upper bound.
                    max = at_symbol("}") ? -1 : static_cast<int>(expect_number());
                }
                expect_symbol("}");
                if (min < 0 || (max >= 0 && max < min)) fail("bad repetition");
                value = repeat(value, min, max);
            } else if (at_symbol("<")) {
                advance();
                const double weight = expect_number();
                expect_symbol(">");
                value = weighted(value, static_cast<float>(weight));
            } else {
                return value;
            }
        }
    }

    Machine atom() {
        if (current_.kind == TokenKind::string) {
            const std::string text = current_.text;
            advance();
            return string_acceptor(text);
        }
        if (current_.kind == TokenKind::charClass) {
            const std::string body = current_.text;
            advance();
            return char_class_of(body);
        }
        if (at_symbol("(")) {
            advance();
            // Brackets go back to the loosest level, so a union can stand inside them.
            Machine inner = expression();
            expect_symbol(")");
            return inner;
        }
        if (current_.kind != TokenKind::identifier) fail("expected a value");
        const std::string name = current_.text;
        advance();
        // A call is a name glued to its bracket: "f(x)"; "f (x)" is f followed by (x).
        if (at_symbol("(") && current_.glued) return call(name);
        // The order sets which name wins: these built-in ones first, then the parameters of the
        // macro being evaluated, then the script's definitions. A grammar therefore cannot give
        // ANY a new meaning, while a parameter hides a definition of the same name.
        if (name == "ANY") return any_char();
        if (name == "EMPTY") return empty_string();
        if (name == "WS") return white_space();
        if (name == "NOTHING") return nothing();
        const auto local = locals_.find(name);
        if (local != locals_.end()) return local->second;
        const auto found = script_.definitions_.find(name);
        if (found == script_.definitions_.end()) fail("unknown name " + name);
        return found->second;
    }

    // Arguments are full expressions, evaluated by the caller's parser, so the names in them mean
    // what they mean at the place of the call.
    std::vector<Machine> arguments() {
        std::vector<Machine> args;
        expect_symbol("(");
        if (!at_symbol(")")) {
            args.push_back(expression());
            while (at_symbol(",")) {
                advance();
                args.push_back(expression());
            }
        }
        expect_symbol(")");
        return args;
    }

    Machine call(const std::string& name) {
        // Taken out before arguments() runs, because a map's path and column numbers are plain
        // values, and arguments() would turn the path into a machine.
        if (name == "map") return map_call();
        std::vector<Machine> args = arguments();
        // Macros are looked up before the built-in functions below, so a grammar can replace one
        // of those with its own.
        const auto macro = script_.macros_.find(name);
        if (macro != script_.macros_.end()) {
            if (args.size() != macro->second.parameters.size()) {
                fail(name + " takes " + std::to_string(macro->second.parameters.size()) + " arguments");
            }
            // The body sees its own parameters and the script's definitions, but not the
            // parameters of a macro that calls it. Definitions are looked up at the call, so the
            // body uses their values of that moment.
            Bindings bound;
            for (std::size_t i = 0; i < args.size(); ++i)
                bound[macro->second.parameters[i]] = std::move(args[i]);
            // The file passed on is the one that defined the macro, so a map path in the body is
            // relative to that file, and errors name it too.
            Parser inner(script_, macro->second.file, macro->second.body, macro->second.line,
                         std::move(bound));
            return inner.body();
        }
        const auto need = [&](std::size_t count) {
            if (args.size() != count) fail(name + " takes " + std::to_string(count) + " arguments");
        };
        // The built-in functions of one machine.
        using Unary = Machine (*)(const Machine&);
        // Another function from one machine to one machine needs just a row here, since the loop
        // below checks the argument count for all of them.
        static constexpr std::pair<std::string_view, Unary> kUnary[] = {
            {"del", delete_input},      {"ins", insert_output}, {"optimize", optimize},
            {"unweighted", unweighted}, {"invert", invert},     {"input", input_side},
            {"output", output_side},    {"plain", plain_token},
        };
        for (const auto& [known, function] : kUnary) {
            if (name != known) continue;
            need(1);
            return function(args[0]);
        }
        if (name == "spaced") {
            need(3);
            return spaced_frame(args[0], args[1], args[2]);
        }
        if (name == "unspaced") {
            need(2);
            return unspaced_frame(args[0], args[1]);
        }
        // fail() does not return, which is why no value follows.
        fail("unknown function " + name);
    }

    // map("file.tsv") or map("file.tsv", input column, output column), columns counted from 1. A
    // row's third column, when the call names no columns, is its weight.
    Machine map_call() {
        expect_symbol("(");
        const std::string path = expect_string();
        int inColumn = 1;
        int outColumn = 2;
        bool columns = false;
        if (at_symbol(",")) {
            advance();
            inColumn = static_cast<int>(expect_number());
            expect_symbol(",");
            outColumn = static_cast<int>(expect_number());
            columns = true;
        }
        expect_symbol(")");
        const std::filesystem::path file = file_.parent_path() / path;
        std::ifstream in(file, std::ios::binary);
        if (!in) fail("cannot read " + file.string());
        std::vector<MapRow> rows;
        std::string line;
        while (std::getline(in, line)) {
            // Files are read in binary, so a Windows line end leaves its '\r'. It goes before the
            // test for emptiness, or a blank line would count as a row.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> cells;
            std::size_t start = 0;
            // Empty cells are kept so that columns hold their place: a row of "a", a tab, and
            // nothing more gives two cells, the second empty.
            while (true) {
                const std::size_t tab = line.find('\t', start);
                cells.push_back(
                    line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            MapRow row;
            const auto cell = [&](int column) -> std::string {
                // A column the row does not have reads as empty.
                if (column < 1 || static_cast<std::size_t>(column) > cells.size()) return {};
                return cells[static_cast<std::size_t>(column - 1)];
            };
            row.input = cell(inColumn);
            if (row.input.empty()) continue;
            // Without named columns, a row of one cell maps to itself, while a row whose second
            // cell is empty maps to the empty string and so deletes its input. With named columns
            // a missing output cell also means an empty output.
            row.output =
                cells.size() >= static_cast<std::size_t>(outColumn) || columns ? cell(outColumn) : row.input;
            // With named columns the third cell may hold any data, so it is not read as a weight.
            // A row without one keeps the weight 0.
            if (!columns && cells.size() >= 3 && !cells[2].empty()) {
                std::istringstream weight(cells[2]);
                weight.imbue(std::locale::classic());
                weight >> row.weight;
            }
            rows.push_back(std::move(row));
        }
        if (rows.empty()) fail("no rows in " + file.string());
        return string_map(rows);
    }

    // [abc], [a-z], [^...]; escapes: \] \\ \- \^ \n \t \s (space) \uXXXX.
    Machine char_class_of(const std::string& body) {
        std::vector<char32_t> chars;
        std::vector<bool> literal;  // whether a '-' at this place was escaped
        bool negate = false;
        std::size_t pos = 0;
        // Only an unescaped '^' in first place negates. Written \^ the body starts with the
        // backslash, and the character is an ordinary member.
        if (!body.empty() && body[0] == '^') {
            negate = true;
            pos = 1;
        }
        while (pos < body.size()) {
            if (body[pos] == '\\' && pos + 1 < body.size()) {
                const char e = body[pos + 1];
                pos += 2;
                if (e == 'n') {
                    chars.push_back('\n');
                } else if (e == 't') {
                    chars.push_back('\t');
                } else if (e == 's') {
                    chars.push_back(' ');
                } else if (e == 'u') {
                    if (pos + 4 > body.size()) fail("bad \\u escape in class");
                    unsigned value = 0;
                    std::from_chars(body.data() + pos, body.data() + pos + 4, value, 16);
                    pos += 4;
                    chars.push_back(value);
                } else {
                    chars.push_back(static_cast<unsigned char>(e));
                }
                literal.push_back(true);
                continue;
            }
            // A whole character is decoded, not a byte, so that a letter outside ASCII counts as
            // one member and can be the end of a range.
            chars.push_back(decode(body, pos));
            literal.push_back(false);
        }
        std::vector<std::pair<char32_t, char32_t>> ranges;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            // A '-' makes a range when it is unescaped and has a character on both sides. For a-z
            // the three entries become one range and i moves past them. In [-a], [a-] and [a\-z]
            // the '-' is a member like the others.
            if (i + 2 < chars.size() && chars[i + 1] == '-' && !literal[i + 1]) {
                if (chars[i + 2] < chars[i]) fail("bad range in class");
                ranges.emplace_back(chars[i], chars[i + 2]);
                i += 2;
            } else {
                ranges.emplace_back(chars[i], chars[i]);
            }
        }
        // An empty [] would match nothing and is refused, while [^] takes nothing away and so
        // reads any character.
        if (ranges.empty() && !negate) fail("empty character class");
        return char_class(ranges, negate);
    }

    // Held by reference: the parsers of included files and macro bodies read and fill the same
    // Script.
    Script& script_;
    // Must stay declared before lexer_, whose initialiser calls file_.string(). Members are built
    // in the order of declaration, so the other way round the path would be read before it exists.
    std::filesystem::path file_;
    Lexer lexer_;
    // The arguments of the macro call being evaluated, by parameter name; empty when a whole file
    // is parsed.
    Bindings locals_;
    Token current_;
};

void Script::run(const std::filesystem::path& file) {
    // The canonical form makes different spellings of a path count as one file.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(file);
    // The file is recorded before it is parsed, so files that include each other do not loop: the
    // inner include returns at once. Definitions further down in the outer file do not exist yet
    // at that point.
    if (!included_.insert(canonical).second) return;
    std::ifstream in(canonical, std::ios::binary);
    if (!in) throw ScriptError("cannot read " + canonical.string());
    std::stringstream text;
    text << in.rdbuf();
    Parser parser(*this, canonical, text.str());
    parser.run();
}

// Finds any definition, exported or not, but no macros, which are stored apart. The reference is
// to the stored machine, so a later definition of the same name changes what it refers to.
const Machine& Script::get(const std::string& name) const {
    const auto found = definitions_.find(name);
    if (found == definitions_.end()) throw ScriptError("no definition named " + name);
    return found->second;
}

}  // namespace vori::grammar_compiler
