// MIL text from a program held in memory: what compiling a package writes as the bundle's model.mil.

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/coreml/mil/Program.h"

namespace platform::coreml::mil {

namespace {

// Meeting point for the refusals of a bad name or an incomplete typed value. It throws in the
// middle of writing, but the text so far is a local string of writeProgram, so its caller gets the
// whole text or the exception, not half a program.
[[noreturn]] void unwritable(const std::string& what) {
    throw MLModelError(MLModelError::Code::parameters, "cannot write the program as text: " + what);
}

// Hands the name back so that the check fits inside a concatenation. The result refers to the
// caller's own string and must not outlive it.
const std::string& checkedName(const std::string& name) {
    if (!isProgramName(name)) unwritable("'" + name + "' is not a name program text can use");
    return name;
}

// Escapes the quote, the backslash and four control characters; other bytes, UTF-8 sequences
// included, pass unchanged. Without the backslash case, a text holding a backslash followed by the
// letter n would read back as a newline.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // A std::string can hold a zero byte in its middle, and this loop reaches it because
            // it goes by length, not by terminator.
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// `wholeElements`: the value is in a typed value of integer elements, whose whole floats read as
// integers (and must, to load).
void writeValue(const Value& v, std::string& out, bool wholeElements = false) {
    // Containers and typed values recurse and append to the same `out`. Lists and tuples hand
    // `wholeElements` down to their numbers, while the entries of a dict start again with it off.
    switch (v.kind) {
        case Value::Kind::number:
            if (!v.isInteger) {
                // With the flag off, a text of "3" becomes "3.0" and "-0" becomes "-0.0". A text
                // with a point, an exponent or letters fails the digits-only test and stays as it
                // is.
                const std::string text = formatNumber(v.number);
                out += text;
                // Digits alone read back as an integer: out of the 64-bit range they would not load,
                // and "-0" would lose its sign.
                if (!wholeElements && text.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
            } else if (v.integer < 0 && v.number > 0) {
                // Such a value sits in the signed field as a negative while `number` keeps its
                // true sign. For 18446744073709551615, `integer` is -1 and `number` about 1.8e19,
                // so the cast restores the digits; a real -1 has a negative `number` and goes to
                // the next branch.
                out += std::to_string(static_cast<std::uint64_t>(v.integer));  // above the signed range
            } else {
                out += std::to_string(v.integer);
            }
            return;
        case Value::Kind::boolean:
            out += v.boolean ? "true" : "false";
            return;
        case Value::Kind::string:
            out += quoted(v.text);
            return;
        case Value::Kind::identifier:
            out += checkedName(v.text);
            return;
        case Value::Kind::list:
        case Value::Kind::tuple: {
            out += v.kind == Value::Kind::list ? "[" : "(";
            for (std::size_t k = 0; k < v.items.size(); ++k) {
                if (k) out += ", ";
                writeValue(v.items[k], out, wholeElements);
            }
            out += v.kind == Value::Kind::list ? "]" : ")";
            return;
        }
        case Value::Kind::dict: {
            out += "{";
            // Keys and values alternate, so the four items a, 1, b, 2 come out as {{a, 1}, {b,
            // 2}}. Comparing k + 1 with the size keeps both reads in range, also for an empty
            // dict, where size() - 1 would wrap around.
            for (std::size_t k = 0; k + 1 < v.items.size(); k += 2) {
                if (k) out += ", ";
                out += "{";
                writeValue(v.items[k], out);
                out += ", ";
                writeValue(v.items[k + 1], out);
                out += "}";
            }
            out += "}";
            return;
        }
        case Value::Kind::typed:
            // Must come before the type pointer is followed and the first item is read.
            if (!v.type || v.items.size() != 1) unwritable("a typed value without its type or value");
            out += v.type->toString() + "(";
            // Inside an int32 value a float 3 stays "3" instead of turning into "3.0". The flag is
            // also on for string and bool types, whose cases above do not look at it.
            writeValue(v.items[0], out, !isFloat(v.type->dtype));
            out += ")";
            return;
        case Value::Kind::blob:
            out += "BLOBFILE(path = string(" + quoted(v.text) + "), offset = uint64(" +
                   std::to_string(v.integer) + "))";
            return;
    }
}

void writeAttributes(const std::map<std::string, Value>& attributes, std::string& out) {
    // An empty map leaves no brackets behind, so operations and functions can call this without a
    // test of their own.
    if (attributes.empty()) return;
    out += "[";
    bool first = true;
    // The map iterates in key order, so equal attributes give equal text whatever order they were
    // added in.
    for (const auto& [name, value] : attributes) {
        if (!first) out += ", ";
        first = false;
        out += checkedName(name) + " = ";
        writeValue(value, out);
    }
    out += "]";
}

// Serves function inputs, block inputs and operation outputs. The parentheses are left to the
// caller, because a single operation output is written without them.
void writeTyped(const std::vector<std::pair<std::string, Type>>& values, std::string& out) {
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k) out += ", ";
        out += values[k].second.toString() + " " + checkedName(values[k].first);
    }
}

// Finishes a block or a function after its closing brace, as in "-> (a, b);". With no names the
// parentheses are still written.
void writeResults(const std::vector<std::string>& names, std::string& out) {
    out += " -> (";
    for (std::size_t k = 0; k < names.size(); ++k) out += (k ? ", " : "") + checkedName(names[k]);
    out += ");\n";
}

// Declared ahead because the two functions call each other: an operation writes the statements of
// its blocks through this one.
void writeOperations(const std::vector<Operation>& operations, const std::string& indent, std::string& out);

void writeOperation(const Operation& op, const std::string& indent, std::string& out) {
    out += indent;
    // One output stands bare before the equals sign; none or several are put in parentheses.
    if (op.outputs.size() == 1) {
        writeTyped(op.outputs, out);
    } else {
        out += "(";
        writeTyped(op.outputs, out);
        out += ")";
    }
    out += " = " + checkedName(op.opType) + "(";
    for (std::size_t k = 0; k < op.arguments.size(); ++k) {
        if (k) out += ", ";
        out += checkedName(op.arguments[k].name) + " = ";
        writeValue(op.arguments[k].value, out);
    }
    out += ")";
    writeAttributes(op.attributes, out);
    if (op.blocks.empty()) {
        out += ";\n";
        return;
    }
    out += " {\n";
    for (const Block& block : op.blocks) {
        out += indent + "    ";
        if (!block.name.empty()) out += checkedName(block.name);
        out += "(";
        writeTyped(block.inputs, out);
        out += ") {\n";
        // Statements go eight columns deeper than the operation that holds the block, and the
        // block's own braces four, so each level of nesting adds eight.
        writeOperations(block.operations, indent + "        ", out);
        out += indent + "    }";
        writeResults(block.outputs, out);
    }
    out += indent + "};\n";
}

void writeOperations(const std::vector<Operation>& operations, const std::string& indent, std::string& out) {
    for (const Operation& op : operations) writeOperation(op, indent, out);
}

}  // namespace

// Compares character ranges directly, so the locale plays no part and the bytes of non-ASCII
// letters are refused. "a.b" and "_1" pass; "1a", ".a" and the empty name do not.
bool isProgramName(const std::string& name) {
    if (name.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !digit(c) && c != '.') return false;
    }
    // The comparison is exact and minds case, which is why several spellings of one word are
    // listed; "Nan" is still a usable name.
    static const char* const reserved[] = {"true", "false", "inf", "infinity", "INF",
                                           "nan",  "NaN",   "NAN", "BLOBFILE"};
    for (const char* word : reserved) {
        if (name == word) return false;
    }
    return true;
}

std::string writeProgram(const Program& program) {
    std::string out = "program(" + (program.version.empty() ? std::string("1.0") : program.version) + ")\n";
    writeAttributes(program.attributes, out);
    if (!program.attributes.empty()) out += "\n";
    out += "{\n";
    for (const Function& f : program.functions) {
        out += "    func " + checkedName(f.name);
        if (!f.opset.empty()) out += "<" + checkedName(f.opset) + ">";
        out += "(";
        writeTyped(f.inputs, out);
        out += ")";
        writeAttributes(f.attributes, out);
        out += " {\n";
        writeOperations(f.operations, "        ", out);
        out += "    }";
        writeResults(f.outputs, out);
    }
    out += "}\n";
    return out;
}

}  // namespace platform::coreml::mil
