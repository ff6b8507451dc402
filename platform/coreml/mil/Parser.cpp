/*
 * Parses the text of a program into a Program tree in one pass, by recursive descent over a lexer
 * built into the same class. advance() scans one token into current_; grammar methods test it and
 * consume it with accept, expect or identifier, so each starts with its first token loaded and
 * ends with the token after its construct loaded. Syntax errors throw at once with source, line
 * and column, and there is no recovery. The DType name table serves both the parser and the lookup
 * functions that follow it, next to the helpers that print types and find arguments and functions
 * by name.
 */
#include <cmath>
#include <limits>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/coreml/mil/Program.h"
#include "platform/foundation/Unicode.h"

namespace platform::coreml::mil {

namespace {

// Character classes of the program text, in ASCII whatever the process locale is.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Bytes from 0x80 up fail whether char is signed or not, so messages show them in hex.
bool isPrintable(char c) {
    return c >= 0x20 && c < 0x7F;
}

struct DTypeName {
    DType type;
    const char* name;
};

// Read in both directions: dtypeName takes the first entry of a type, dtypeFromName the first
// entry of a name. A type added here is at once accepted by the parser as a type word.
constexpr DTypeName kDTypeNames[] = {
    {DType::fp16, "fp16"},       {DType::fp32, "fp32"},           {DType::fp64, "fp64"},
    {DType::bf16, "bf16"},       {DType::int8, "int8"},           {DType::uint8, "uint8"},
    {DType::int16, "int16"},     {DType::uint16, "uint16"},       {DType::int32, "int32"},
    {DType::uint32, "uint32"},   {DType::int64, "int64"},         {DType::uint64, "uint64"},
    {DType::bool_, "bool"},      {DType::string, "string"},       {DType::int4, "int4"},
    {DType::uint1, "uint1"},     {DType::uint2, "uint2"},         {DType::uint3, "uint3"},
    {DType::uint4, "uint4"},     {DType::uint6, "uint6"},         {DType::fp8e4m3, "fp8e4m3fn"},
    {DType::fp8e5m2, "fp8e5m2"}, {DType::complex64, "complex64"},
};

// Keywords, type words, true and false have no kinds of their own: they all arrive as ident, and
// the grammar tells them apart by text and position.
enum class Tok {
    end,
    ident,
    number,
    string,
    lparen,
    rparen,
    lbracket,
    rbracket,
    lbrace,
    rbrace,
    less,
    greater,
    comma,
    equals,
    semicolon,
    question,
    colon,
    arrow,
    // Only a '-' that starts neither a number nor an arrow, as in "-inf".
    minus
};

// For a string, text is the decoded content without quotes; for a number it is the spelling, still
// unconverted. The location is that of the token's first character.
struct Token {
    Tok kind = Tok::end;
    std::string text;
    SourceLocation location;
};

const char* tokName(Tok kind) {
    switch (kind) {
        case Tok::end:
            return "end of file";
        case Tok::ident:
            return "a name";
        case Tok::number:
            return "a number";
        case Tok::string:
            return "a string";
        case Tok::lparen:
            return "'('";
        case Tok::rparen:
            return "')'";
        case Tok::lbracket:
            return "'['";
        case Tok::rbracket:
            return "']'";
        case Tok::lbrace:
            return "'{'";
        case Tok::rbrace:
            return "'}'";
        case Tok::less:
            return "'<'";
        case Tok::greater:
            return "'>'";
        case Tok::comma:
            return "','";
        case Tok::equals:
            return "'='";
        case Tok::semicolon:
            return "';'";
        case Tok::question:
            return "'?'";
        case Tok::colon:
            return "':'";
        case Tok::arrow:
            return "'->'";
        case Tok::minus:
            return "'-'";
    }
    // Reached only by a value outside the enumeration, since every kind returns above.
    return "?";
}

class Parser {
public:
    // Loads the first token, so construction itself can throw on bad text. The text is held by
    // reference and must outlive the parser; the source name is used only in messages.
    Parser(const std::string& text, std::string sourceName) : text_(text), source_(std::move(sourceName)) {
        advance();
    }

    Program program() {
        Program result;
        expectIdent("program");
        expect(Tok::lparen);
        if (current_.kind != Tok::number) error("expected the program version");
        // The version is kept as it was spelled, not converted to a number.
        result.version = current_.text;
        advance();
        expect(Tok::rparen);
        if (current_.kind == Tok::lbracket) result.attributes = attributes();
        expect(Tok::lbrace);
        while (current_.kind != Tok::rbrace) {
            // Without this test an unclosed program would be reported as a missing "func".
            if (current_.kind == Tok::end) error("expected '}' closing the program");
            // Parsed in full before the name check, so an error inside a second definition is
            // reported ahead of the duplicate.
            Function f = function();
            // A caller picks a function by name: a second one of a name would never be run.
            for (const auto& earlier : result.functions) {
                if (earlier.name == f.name) errorAt(f.location, "function '" + f.name + "' is defined twice");
            }
            result.functions.push_back(std::move(f));
        }
        advance();
        // Spaces and comments may still follow the closing brace, as advance() skips them.
        if (current_.kind != Tok::end) error("unexpected text after the program");
        return result;
    }

private:
    // ---- lexer ----
    char peekChar(std::size_t ahead = 0) const {
        // Gives NUL past the end, so lookahead needs no bounds test: NUL is in none of the
        // character classes and equals no character the lexer looks for.
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    // Steps one byte and keeps the line and column in step with it. The caller must know that pos_
    // is inside the text. Columns count bytes, so a tab counts as one and a two-byte character as
    // two.
    void bump() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++pos_;
    }

    void skipSpaceAndComments() {
        // Comments begin with // or # and run up to the newline, which the next round takes as a
        // space so that bump() counts the line.
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (isSpace(c)) {
                bump();
            } else if (c == '/' && peekChar(1) == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') bump();
            } else if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') bump();
            } else {
                break;
            }
        }
    }

    static bool identStart(char c) { return isLetter(c) || c == '_'; }
    // A dot may stand inside a name but not begin it, so "a.b" is a single token.
    static bool identPart(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '.'; }

    void advance() {
        skipSpaceAndComments();
        current_ = Token{};
        // Set after the skipping, so that it points at the token itself and not at the space
        // before it.
        current_.location = {line_, column_};
        // The fresh token already has the kind `end`; further calls at the end of the text keep
        // giving it.
        if (pos_ >= text_.size()) return;
        const char c = text_[pos_];
        const std::size_t start = pos_;
        auto single = [&](Tok kind) {
            current_.kind = kind;
            current_.text = std::string(1, c);
            bump();
        };
        if (identStart(c)) {
            while (pos_ < text_.size() && identPart(text_[pos_])) bump();
            current_.kind = Tok::ident;
            current_.text = text_.substr(start, pos_ - start);
            return;
        }
        // A sign joins the number only if a digit, or a dot and a digit, follows directly. "-5"
        // and "-.5" are one token each, while "- 5" and "-inf" begin with a minus token that
        // value() handles.
        if (isDigit(c) || ((c == '-' || c == '+' || c == '.') &&
                           (isDigit(peekChar(1)) || (peekChar(1) == '.' && isDigit(peekChar(2)))))) {
            lexNumber();
            return;
        }
        switch (c) {
            case '"':
                lexString();
                return;
            case '(':
                single(Tok::lparen);
                return;
            case ')':
                single(Tok::rparen);
                return;
            case '[':
                single(Tok::lbracket);
                return;
            case ']':
                single(Tok::rbracket);
                return;
            case '{':
                single(Tok::lbrace);
                return;
            case '}':
                single(Tok::rbrace);
                return;
            case '<':
                single(Tok::less);
                return;
            case '>':
                single(Tok::greater);
                return;
            case ',':
                single(Tok::comma);
                return;
            case '=':
                single(Tok::equals);
                return;
            case ';':
                single(Tok::semicolon);
                return;
            case '?':
                single(Tok::question);
                return;
            case ':':
                single(Tok::colon);
                return;
            case '-':
                // Tested before the lone minus, otherwise "->" would split into two tokens.
                if (peekChar(1) == '>') {
                    bump();
                    bump();
                    current_.kind = Tok::arrow;
                    current_.text = "->";
                    return;
                }
                single(Tok::minus);
                return;
            default:
                break;
        }
        std::string shown = isPrintable(c) ? std::string(1, c) : "\\x" + hexByte(c);
        error("unexpected character '" + shown + "'");
    }

    // Looks past one sign: in "-0x10" the test starts at index 1 and finds '0' then 'x'. A bare
    // "0" is too short and counts as decimal.
    static bool startsHex(const std::string& text) {
        const std::size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
        return text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
    }

    static std::string hexByte(char c) {
        static const char* digits = "0123456789abcdef";
        // Through unsigned char, because a negative char would give an index outside the digits.
        // Byte 0xE9 yields 14 and 9, hence "e9".
        auto u = static_cast<unsigned char>(c);
        return std::string{digits[u >> 4], digits[u & 15]};
    }

    // Finds only where the number ends; the spelling is kept whole, and number() and type() hand
    // it to the conversion functions that judge it.
    void lexNumber() {
        const std::size_t start = pos_;
        if (text_[pos_] == '-' || text_[pos_] == '+') bump();
        if (peekChar() == '0' && (peekChar(1) == 'x' || peekChar(1) == 'X')) {
            bump();
            bump();
            while (isHexDigit(peekChar()) || peekChar() == '.') bump();
            // In hex the letter e is a digit, so the exponent is marked by p and counts powers of
            // two: 0x1p-3 is 0.125.
            if (peekChar() == 'p' || peekChar() == 'P') {
                bump();
                if (peekChar() == '+' || peekChar() == '-') bump();
                while (isDigit(peekChar())) bump();
            }
        } else {
            while (isDigit(peekChar()) || peekChar() == '.') bump();
            if (peekChar() == 'e' || peekChar() == 'E') {
                bump();
                if (peekChar() == '+' || peekChar() == '-') bump();
                while (isDigit(peekChar())) bump();
            }
        }
        current_.kind = Tok::number;
        current_.text = text_.substr(start, pos_ - start);
        // Stops "12abc" from being read as the number 12 followed by the name abc.
        if (pos_ < text_.size() && identStart(text_[pos_])) error("malformed number '" + current_.text + "'");
    }

    void lexString() {
        bump();  // opening quote
        std::string value;
        while (true) {
            // A string must close on its own line; a line break inside it is written as \n. The
            // error points to the opening quote, since current_.location still holds the start of
            // the token.
            if (pos_ >= text_.size() || text_[pos_] == '\n') error("unterminated string");
            char c = text_[pos_];
            if (c == '"') {
                bump();
                break;
            }
            if (c == '\\') {
                // Remembers the backslash, so that an unknown escape is reported where it begins.
                const SourceLocation where{line_, column_};
                bump();
                if (pos_ >= text_.size()) error("unterminated string");
                char e = text_[pos_];
                switch (e) {
                    case 'n':
                        value += '\n';
                        break;
                    case 't':
                        value += '\t';
                        break;
                    case 'r':
                        value += '\r';
                        break;
                    case '0':
                        // Adds a real NUL byte; std::string carries it, but code reading the text
                        // as a C string would stop there.
                        value += '\0';
                        break;
                    case '"':
                    case '\\':
                    case '\'':
                        value += e;
                        break;
                    default: {
                        // Taken as the letter, "\x41" would be the text "x41": a string the writer did
                        // not mean, used as a name or an option.
                        const std::string shown = isPrintable(e) ? std::string(1, e) : "\\x" + hexByte(e);
                        errorAt(where, "unknown escape '\\" + shown + "' in a string");
                    }
                }
                // Steps over the escaped character. For \" this is what keeps the quote from
                // ending the string.
                bump();
                continue;
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                // Names and options are compared and shown as UTF-8 text; bytes that are not UTF-8
                // are refused where they stand rather than carried into them.
                std::size_t next = pos_;
                // Moves `next` past one encoded character starting at pos_; the bytes in between
                // are then checked as a unit.
                foundation::unicode::nextCodePoint(text_, next);
                const std::string_view sequence(text_.data() + pos_, next - pos_);
                if (!foundation::unicode::isValidUtf8(sequence))
                    errorAt({line_, column_},
                            "a string holds a byte that is not UTF-8 (\\x" + hexByte(c) + ")");
                // Goes byte by byte through bump(), so that later columns stay right.
                for (std::size_t k = 0; k < sequence.size(); ++k) bump();
                value += sequence;
                continue;
            }
            value += c;
            bump();
        }
        current_.kind = Tok::string;
        current_.text = std::move(value);
    }

    // ---- helpers ----
    [[noreturn]] void error(const std::string& message) const { errorAt(current_.location, message); }

    // Builds messages such as "model.mil:3:14: expected ...". Being noreturn, it lets callers end
    // a branch with it and give no value.
    [[noreturn]] void errorAt(SourceLocation where, const std::string& message) const {
        throw MLModelError(MLModelError::Code::parameters, source_ + ":" + std::to_string(where.line) + ":" +
                                                               std::to_string(where.column) + ": " + message);
    }

    // Strings appear in double quotes and other tokens in single ones, so the string "x" and the
    // name 'x' can be told apart in a message.
    std::string describeCurrent() const {
        switch (current_.kind) {
            case Tok::end:
                return "end of file";
            case Tok::string:
                return "\"" + current_.text + "\"";
            default:
                return "'" + current_.text + "'";
        }
    }

    void expect(Tok kind) {
        if (current_.kind != kind)
            error(std::string("expected ") + tokName(kind) + " but found " + describeCurrent());
        advance();
    }

    // Keywords are ordinary names to the lexer, so both kind and text are compared; the string
    // "func" does not pass for the word func.
    void expectIdent(const char* word) {
        if (current_.kind != Tok::ident || current_.text != word) {
            error(std::string("expected '") + word + "' but found " + describeCurrent());
        }
        advance();
    }

    std::string identifier(const char* what) {
        if (current_.kind != Tok::ident)
            error(std::string("expected ") + what + " but found " + describeCurrent());
        // Copied before advance(), which overwrites current_.
        std::string name = current_.text;
        advance();
        return name;
    }

    // Tests for an optional token or the end of a list without failing when it is absent.
    // Consuming it scans the next token, so a lexical error there can still throw.
    bool accept(Tok kind) {
        if (current_.kind != kind) return false;
        advance();
        return true;
    }

    // Saves and restores the lexer for the one place the grammar needs to look two tokens ahead.
    struct Mark {
        // Position, line, column and token must be restored together: current_ has already been
        // scanned and pos_ stands after it. depth_ is not saved, because mark and reset happen
        // within one value() call, at the same depth.
        std::size_t pos;
        int line, column;
        Token token;
    };
    Mark mark() const { return {pos_, line_, column_, current_}; }
    void reset(const Mark& m) {
        pos_ = m.pos;
        line_ = m.line;
        column_ = m.column;
        current_ = m.token;
    }

    // ---- grammar ----
    std::map<std::string, Value> attributes() {
        std::map<std::string, Value> result;
        expect(Tok::lbracket);
        // An empty list "[]" is accepted here; after a comma, another name is required.
        if (accept(Tok::rbracket)) return result;
        while (true) {
            const SourceLocation where = current_.location;
            std::string name = identifier("an attribute name");
            expect(Tok::equals);
            // One of two values of a name would be dropped without a word.
            if (result.count(name)) errorAt(where, "attribute '" + name + "' is given twice");
            result[name] = value();
            if (accept(Tok::rbracket)) break;
            expect(Tok::comma);
        }
        return result;
    }

    // Reads `func name<opset>(TYPE a, ...)[attributes] { statements } -> (results);`. The opset,
    // the attributes and the final semicolon may be left out, and the input list may be empty.
    Function function() {
        Function f;
        f.location = current_.location;
        expectIdent("func");
        f.name = identifier("a function name");
        if (accept(Tok::less)) {
            f.opset = identifier("an opset name");
            expect(Tok::greater);
        }
        expect(Tok::lparen);
        if (!accept(Tok::rparen)) {
            while (true) {
                // The type comes before the name, as in `tensor<fp32, [2]> x`; both are moved into
                // the pair once they are read.
                Type t = type();
                std::string name = identifier("an input name");
                f.inputs.emplace_back(std::move(name), std::move(t));
                if (accept(Tok::rparen)) break;
                expect(Tok::comma);
            }
        }
        if (current_.kind == Tok::lbracket) f.attributes = attributes();
        // Fills the operations and the outputs of f in place.
        block(f.operations, f.outputs);
        return f;
    }

    // Shared by functions and nested blocks, and appends to the caller's vectors. The arrow and
    // the result list are required even when there are no results: `-> ()`.
    void block(std::vector<Operation>& operations, std::vector<std::string>& outputs) {
        expect(Tok::lbrace);
        while (current_.kind != Tok::rbrace) {
            // Names the real problem; statement() would otherwise complain that a type is missing.
            if (current_.kind == Tok::end) error("expected '}' closing the block");
            operations.push_back(statement());
        }
        advance();
        expect(Tok::arrow);
        expect(Tok::lparen);
        if (!accept(Tok::rparen)) {
            while (true) {
                outputs.push_back(identifier("an output name"));
                if (accept(Tok::rparen)) break;
                expect(Tok::comma);
            }
        }
        accept(Tok::semicolon);
    }

    // Reads `TYPE name = op(arg = value, ...)[attributes];`. Several outputs are written as `(TYPE
    // a, TYPE b) = ...`, and at least one output is needed, because a type is expected right after
    // the parenthesis.
    Operation statement() {
        Operation op;
        op.location = current_.location;
        if (accept(Tok::lparen)) {
            while (true) {
                Type t = type();
                std::string name = identifier("an output name");
                op.outputs.emplace_back(std::move(name), std::move(t));
                if (accept(Tok::rparen)) break;
                expect(Tok::comma);
            }
        } else {
            Type t = type();
            std::string name = identifier("an output name");
            op.outputs.emplace_back(std::move(name), std::move(t));
        }
        expect(Tok::equals);
        op.opType = identifier("an operation name");
        expect(Tok::lparen);
        if (!accept(Tok::rparen)) {
            while (true) {
                Argument arg;
                arg.location = current_.location;
                // Arguments stay in the order written; Operation::argument later finds them by
                // name.
                arg.name = identifier("an argument name");
                // The op reads the first of two arguments of a name; the other would be ignored.
                for (const auto& earlier : op.arguments) {
                    if (earlier.name == arg.name)
                        errorAt(arg.location,
                                "argument '" + arg.name + "' of '" + op.opType + "' is given twice");
                }
                expect(Tok::equals);
                arg.value = value();
                op.arguments.push_back(std::move(arg));
                if (accept(Tok::rparen)) break;
                expect(Tok::comma);
            }
        }
        if (current_.kind == Tok::lbracket) op.attributes = attributes();
        if (accept(Tok::lbrace)) {
            // Nested blocks: `name(TYPE a, ...) { statements } -> (results);` each, the name optional.
            while (!accept(Tok::rbrace)) {
                if (current_.kind == Tok::end)
                    error("expected '}' closing the blocks of '" + op.opType + "'");
                op.blocks.push_back(nestedBlock());
            }
            // The closing brace already ends a statement with blocks, so its semicolon is
            // optional; a statement without blocks must have one.
            accept(Tok::semicolon);
            return op;
        }
        expect(Tok::semicolon);
        return op;
    }

    Block nestedBlock() {
        // Blocks hold statements and statements hold blocks, so this recursion needs the same
        // bound as values and types.
        Depth guard(*this);
        Block b;
        b.location = current_.location;
        // With no name, the block starts directly at its parenthesis and b.name is left as
        // constructed.
        if (current_.kind == Tok::ident) b.name = identifier("a block name");
        expect(Tok::lparen);
        if (!accept(Tok::rparen)) {
            while (true) {
                Type t = type();
                std::string name = identifier("a block input name");
                b.inputs.emplace_back(std::move(name), std::move(t));
                if (accept(Tok::rparen)) break;
                expect(Tok::comma);
            }
        }
        block(b.operations, b.outputs);
        return b;
    }

    // Must agree with the words type() accepts: a word known only there would be read by value()
    // as a variable name.
    static bool isTypeWord(const std::string& word) {
        if (word == "tensor" || word == "state" || word == "list" || word == "tuple" || word == "dict")
            return true;
        return dtypeFromName(word).has_value();
    }

    Type type() {
        // Types nest as well, as in list<list<...>>, and count towards the same limit as values.
        Depth guard(*this);
        // Taken before the word is consumed, so later errors about the whole type point to its
        // start.
        const SourceLocation where = current_.location;
        std::string word = identifier("a type");
        Type t;
        if (word == "tensor") {
            expect(Tok::less);
            t.dtype = elementType();
            expect(Tok::comma);
            expect(Tok::lbracket);
            // Empty brackets give an empty shape, that of a scalar.
            if (!accept(Tok::rbracket)) {
                while (true) {
                    if (current_.kind == Tok::number) {
                        const auto d = parseWholeNumber(current_.text);
                        // The negative test refuses "-2" and also numbers above the signed range,
                        // whose bits come back as a negative value. Plus signs and hex spellings
                        // are refused too, although they may convert.
                        if (!d || *d < 0 || current_.text[0] == '+' || startsHex(current_.text))
                            error("bad dimension '" + current_.text + "'");
                        t.shape.push_back(*d);
                        advance();
                    } else if (accept(Tok::question)) {
                        // -1 marks a size not known from the text. `[2, ?, n]` becomes {2, -1,
                        // -1}: the name of a symbolic dimension is not kept, so two uses of one
                        // name are not tied together here.
                        t.shape.push_back(-1);
                    } else if (current_.kind == Tok::ident) {
                        t.shape.push_back(-1);  // a symbolic dimension
                        advance();
                    } else {
                        error("expected a dimension but found " + describeCurrent());
                    }
                    if (accept(Tok::rbracket)) break;
                    expect(Tok::comma);
                }
            }
            expect(Tok::greater);
            return t;
        }
        if (word == "state") {
            t.kind = Type::Kind::state;
            expect(Tok::less);
            t.children.push_back(type());
            expect(Tok::greater);
            if (!t.children[0].isTensor()) errorAt(where, "a state must hold a tensor");
            // Copied up from the inner tensor, so that a state's element type and shape can be
            // read without going through children[0].
            t.dtype = t.children[0].dtype;
            t.shape = t.children[0].shape;
            return t;
        }
        if (word == "list") {
            t.kind = Type::Kind::list;
            expect(Tok::less);
            t.children.push_back(type());
            if (accept(Tok::comma)) {
                if (current_.kind == Tok::number || current_.kind == Tok::question ||
                    current_.kind == Tok::ident) {
                    // The length is checked for form and then dropped; the Type does not record
                    // it.
                    advance();
                } else {
                    error("expected a list length but found " + describeCurrent());
                }
            }
            expect(Tok::greater);
            return t;
        }
        if (word == "tuple" || word == "dict") {
            t.kind = word == "tuple" ? Type::Kind::tuple : Type::Kind::dict;
            expect(Tok::less);
            // An empty `tuple<>` or `dict<>` is accepted. Children are kept in the order written.
            if (!accept(Tok::greater)) {
                while (true) {
                    t.children.push_back(type());
                    if (accept(Tok::greater)) break;
                    expect(Tok::comma);
                }
            }
            return t;
        }
        auto scalar = dtypeFromName(word);
        if (!scalar) errorAt(where, "unknown type '" + word + "'");
        // A bare word such as fp32 gives the same Type as `tensor<fp32, []>`: neither branch sets
        // the kind or adds a dimension.
        t.dtype = *scalar;
        return t;
    }

    DType elementType() {
        const SourceLocation where = current_.location;
        std::string word = identifier("an element type");
        auto dtype = dtypeFromName(word);
        if (!dtype) errorAt(where, "unknown element type '" + word + "'");
        return *dtype;
    }

    // `negative` says that value() has just consumed a separate minus. A sign written against the
    // digits is already part of the token's text.
    Value number(bool negative) {
        Value v;
        v.kind = Value::Kind::number;
        v.location = current_.location;
        if (current_.kind == Tok::ident) {
            const std::string& w = current_.text;
            // After a minus any of these spellings is read. Without one, value() sends only inf,
            // infinity and nan here and treats the others as names.
            if (w == "inf" || w == "infinity" || w == "INF") {
                v.number = negative ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity();
            } else if (w == "nan" || w == "NaN" || w == "NAN") {
                // A minus before a NaN has no effect.
                v.number = std::numeric_limits<double>::quiet_NaN();
            } else {
                error("expected a number but found " + describeCurrent());
            }
            // Only now, since w refers to current_.text, which advance() replaces.
            advance();
            return v;
        }
        if (current_.kind != Tok::number) error("expected a number but found " + describeCurrent());
        std::string text = (negative ? "-" : "") + current_.text;
        const bool hex = startsHex(current_.text);
        // Decides between the two conversions by the marks of a fraction or an exponent. In hex, e
        // is a digit and only a dot or p counts: 0x1e5 is whole, while 1e5 is read as a float.
        const bool integral = hex ? text.find_first_of(".pP") == std::string::npos
                                  : text.find_first_of(".eE") == std::string::npos;
        const auto whole = integral ? parseWholeNumber(text) : std::nullopt;
        if (whole) {
            v.integer = *whole;
            // Above the signed range the bits are kept; the value is the unsigned one.
            const bool unsignedRange = *whole < 0 && text[0] != '-';
            // 18446744073709551615 arrives as the bits of -1 with no minus in the text: integer
            // stays -1, and number becomes about 1.8e19.
            v.number = unsignedRange ? static_cast<double>(static_cast<std::uint64_t>(*whole))
                                     : static_cast<double>(*whole);
            // "-0" is negative zero where a float is read (earlier compiles wrote it so).
            if (*whole == 0 && text[0] == '-') v.number = -0.0;
            // Set on this path alone, so 64 is marked as an integer and 64.0 is not; blob() relies
            // on this for its offset.
            v.isInteger = true;
        } else if (integral && hex) {
            // Hex digits spell out bits, so a value that does not fit is refused rather than
            // rounded to a float.
            error("number out of range '" + text + "'");
        } else if (integral) {
            // Decimal digits past 64 bits are a float: earlier compiles wrote floats such as -1e20
            // as their digits alone.
            const auto number = parseFloatingNumber(text);
            if (!number) error("number out of range '" + text + "'");
            v.number = *number;
        } else {
            const auto number = parseFloatingNumber(text);
            if (!number) error("malformed number '" + text + "'");
            v.number = *number;
        }
        advance();
        return v;
    }

    // Nesting is bounded so a hostile file cannot exhaust the stack.
    struct Depth {
        Parser& parser;
        explicit Depth(Parser& p) : parser(p) {
            // If this throws, the destructor does not run and the count stays raised; that does no
            // harm, because the error ends the parse and the parser is discarded.
            if (++parser.depth_ > kMaxDepth) parser.error("values are nested too deeply");
        }
        ~Depth() { --parser.depth_; }
    };
    // Counts the values, types and nested blocks open at one moment, not their total. `[[1]]`
    // reaches three levels: two lists and the number.
    static constexpr int kMaxDepth = 200;

    // Chooses by the first token. Brackets recurse into value() for their items, literals are
    // converted at once, and a word may be a constant, a BLOBFILE reference, a typed literal or a
    // plain name, tried in that order.
    Value value() {
        Depth guard(*this);
        Value v;
        v.location = current_.location;
        switch (current_.kind) {
            case Tok::lparen: {
                advance();
                v.kind = Value::Kind::tuple;
                if (!accept(Tok::rparen)) {
                    while (true) {
                        v.items.push_back(value());
                        if (accept(Tok::rparen)) break;
                        expect(Tok::comma);
                    }
                }
                return v;
            }
            case Tok::lbracket: {
                advance();
                v.kind = Value::Kind::list;
                if (!accept(Tok::rbracket)) {
                    while (true) {
                        v.items.push_back(value());
                        if (accept(Tok::rbracket)) break;
                        expect(Tok::comma);
                    }
                }
                return v;
            }
            case Tok::lbrace: {
                advance();
                v.kind = Value::Kind::dict;
                if (!accept(Tok::rbrace)) {
                    while (true) {
                        // Each entry has braces of its own. Keys and values go into items
                        // alternately: {{"a", 1}, {"b", 2}} gives "a", 1, "b", 2, so the count is
                        // always even and the key of entry i is at 2 * i.
                        expect(Tok::lbrace);
                        v.items.push_back(value());
                        expect(Tok::comma);
                        v.items.push_back(value());
                        expect(Tok::rbrace);
                        if (accept(Tok::rbrace)) break;
                        expect(Tok::comma);
                    }
                }
                return v;
            }
            case Tok::string:
                v.kind = Value::Kind::string;
                v.text = current_.text;
                advance();
                return v;
            case Tok::number:
                return number(false);
            case Tok::minus:
                // The lexer leaves a minus alone only when no digit follows directly, as in "-inf"
                // or "- 5"; number() applies the sign.
                advance();
                return number(true);
            case Tok::ident:
                break;
            default:
                error("expected a value but found " + describeCurrent());
        }
        // A copy, because the lookahead below and advance() both replace current_.
        const std::string word = current_.text;
        if (word == "true" || word == "false") {
            v.kind = Value::Kind::boolean;
            v.boolean = word == "true";
            advance();
            return v;
        }
        if (word == "inf" || word == "nan" || word == "infinity") return number(false);
        if (word == "BLOBFILE") {
            advance();
            // Passes the position of the word BLOBFILE, to which an error about a missing argument
            // then points.
            return blob(v.location);
        }
        if (isTypeWord(word)) {
            // A typed literal (int32(1), tensor<int32, [2]>([1, 1])) or a variable that happens to be
            // called like a type; only the former is followed by '<' or '('.
            Mark before = mark();
            advance();
            // One token after the word settles it: `int32(1)` and `tensor<...` are literals, while
            // `int32` before a comma or a closing parenthesis is a name.
            const bool typed = current_.kind == Tok::less || current_.kind == Tok::lparen;
            reset(before);
            if (typed) {
                v.kind = Value::Kind::typed;
                // type() reads the word again from the restored position, including any <...>
                // part. A typed value then holds exactly one item, the literal in parentheses.
                v.type = std::make_shared<Type>(type());
                expect(Tok::lparen);
                v.items.push_back(value());
                expect(Tok::rparen);
                return v;
            }
        }
        // The name is only recorded; whether anything defines it is not checked here.
        v.kind = Value::Kind::identifier;
        v.text = word;
        advance();
        return v;
    }

    // Reads `(path = ..., offset = ...)` in either order and stores them in text and integer.
    // Arguments with other names are parsed and then ignored.
    Value blob(SourceLocation where) {
        Value v;
        v.kind = Value::Kind::blob;
        v.location = where;
        bool havePath = false, haveOffset = false;
        expect(Tok::lparen);
        while (!accept(Tok::rparen)) {
            std::string name = identifier("a BLOBFILE argument");
            expect(Tok::equals);
            Value arg = value();
            // Both values may be plain or wrapped in a type, as in `uint64(64)`; one such layer is
            // taken off. The pointer refers into arg, which lives until the end of this round.
            const Value* inner = arg.kind == Value::Kind::typed ? &arg.items[0] : &arg;
            if (name == "path") {
                if (inner->kind != Value::Kind::string)
                    errorAt(arg.location, "BLOBFILE path must be a string");
                v.text = inner->text;
                havePath = true;
            } else if (name == "offset") {
                // Refuses 64.0, which is not marked as an integer, and also whole numbers above
                // the signed range, whose stored bits are negative.
                if (inner->kind != Value::Kind::number || !inner->isInteger || inner->integer < 0) {
                    errorAt(arg.location, "BLOBFILE offset must be a non-negative integer");
                }
                v.integer = inner->integer;
                haveOffset = true;
            }
            // A comma is required between arguments, and one directly before the closing
            // parenthesis is accepted, unlike in the other lists.
            if (current_.kind != Tok::rparen) expect(Tok::comma);
        }
        if (!havePath || !haveOffset) errorAt(where, "BLOBFILE needs a path and an offset");
        return v;
    }

    const std::string& text_;
    std::string source_;
    // The next byte to scan, already past current_. Line and column belong to this position and
    // count from 1.
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
    int depth_ = 0;
    // The single token of lookahead on which every grammar decision rests.
    Token current_;
};

}  // namespace

const char* dtypeName(DType type) {
    for (const auto& entry : kDTypeNames) {
        if (entry.type == type) return entry.name;
    }
    // For a type that has no entry in the table.
    return "?";
}

std::optional<DType> dtypeFromName(const std::string& name) {
    for (const auto& entry : kDTypeNames) {
        if (name == entry.name) return entry.type;
    }
    // The short spelling is read too, but dtypeName writes the type back as "fp8e4m3fn".
    if (name == "fp8e4m3") return DType::fp8e4m3;
    if (name == "complex128") return DType::complex64;  // computed in single precision
    return std::nullopt;
}

// Gives the width of element types narrower than a byte. Zero stands for every other type, so
// callers must test for it before using the result as a width.
int subByteBits(DType type) {
    switch (type) {
        case DType::uint1:
            return 1;
        case DType::uint2:
            return 2;
        case DType::uint3:
            return 3;
        case DType::int4:
        case DType::uint4:
            return 4;
        case DType::uint6:
            return 6;
        default:
            return 0;
    }
}

// Any negative dimension marks an unknown size. An empty shape counts as static.
bool Type::hasStaticShape() const {
    for (auto d : shape) {
        if (d < 0) return false;
    }
    return true;
}

std::string Type::toString() const {
    std::string out;
    switch (kind) {
        case Kind::tensor: {
            out = std::string("tensor<") + dtypeName(dtype) + ", [";
            for (std::size_t i = 0; i < shape.size(); ++i) {
                if (i > 0) out += ", ";
                // Symbolic dimensions also print as "?", since only -1 was kept of them.
                out += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
            }
            out += "]>";
            break;
        }
        case Kind::state:
            // Relies on a state having its child, which type() ensures by always reading one.
            out = "state<" + children[0].toString() + ">";
            break;
        case Kind::list:
            out = "list<" + (children.empty() ? std::string("?") : children[0].toString()) + ">";
            break;
        case Kind::tuple:
        case Kind::dict: {
            out = kind == Kind::tuple ? "tuple<" : "dict<";
            for (std::size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + children[i].toString();
            out += ">";
            break;
        }
    }
    return out;
}

// Returns a pointer into this operation's arguments, or null if the name is absent; it is valid
// only while the vector is left unchanged.
const Argument* Operation::argument(const std::string& name) const {
    for (const auto& arg : arguments) {
        if (arg.name == name) return &arg;
    }
    return nullptr;
}

// Prefers the "name" attribute, given either as a plain string or wrapped as in string("x"). If it
// is missing or not a string, the first output's name is used, and the operation type when there
// are no outputs.
std::string Operation::displayName() const {
    auto found = attributes.find("name");
    if (found != attributes.end()) {
        const Value* v = &found->second;
        if (v->kind == Value::Kind::typed && !v->items.empty()) v = &v->items[0];
        if (v->kind == Value::Kind::string) return v->text;
    }
    return outputs.empty() ? opType : outputs[0].first;
}

// Null when no function has the name. In a parsed program the first match is the only one, because
// program() refuses duplicates. The pointer refers into `functions`.
const Function* Program::function(const std::string& name) const {
    for (const auto& f : functions) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The parser and its reference to the text live only for this call. On malformed text an
// MLModelError leaves it and no partial Program is returned.
Program parseProgram(const std::string& text, const std::string& sourceName) {
    Parser parser(text, sourceName);
    return parser.program();
}

}  // namespace platform::coreml::mil
