#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::coreml::mil {

// Element types of MIL tensors. Floating types compute in single precision; every integer type and
// bool is held in 32-bit integers at run time (the sub-byte ones only occur in compressed weights);
// complex values are pairs of floats.
enum class DType : std::uint8_t {
    fp16,
    fp32,
    fp64,
    bf16,
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    bool_,
    string,
    int4,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    fp8e4m3,
    fp8e5m2,
    // Complex numbers (real, imaginary) in single precision, as spectral ops produce them; only ops
    // made for them take them.
    complex64,
};

const char* dtypeName(DType type);
std::optional<DType> dtypeFromName(const std::string& name);
inline bool isFloat(DType t) {
    return t == DType::fp16 || t == DType::fp32 || t == DType::fp64 || t == DType::bf16 ||
           t == DType::fp8e4m3 || t == DType::fp8e5m2;
}
// Bits per element of packed sub-byte integer types (0 for the others).
int subByteBits(DType type);

struct SourceLocation {
    int line = 0;
    int column = 0;
};

// A type written in the program: tensor<fp32, [1, ?, 3]>, a scalar (a tensor of rank 0), a
// state<tensor<...>>, or list/tuple/dict in attributes.
struct Type {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;
    // -1 marks a dimension written as `?` or as a symbol.
    std::vector<std::int64_t> shape;
    std::vector<Type> children;  // state: the tensor; list: the element; tuple: members; dict: key, value

    bool isTensor() const { return kind == Kind::tensor; }
    bool hasStaticShape() const;
    std::string toString() const;
};

// A value written in the program text: a literal or a reference to a variable.
struct Value {
    enum class Kind { number, boolean, string, identifier, list, tuple, dict, typed, blob };
    Kind kind = Kind::number;
    double number = 0;           // number
    std::int64_t integer = 0;    // number written without fraction or exponent; blob offset
    bool isInteger = false;      // number
    bool boolean = false;        // boolean
    std::string text;            // string; identifier; blob path
    std::vector<Value> items;    // list, tuple; dict as key, value, key, value ...; typed: the inner value
    std::shared_ptr<Type> type;  // typed
    SourceLocation location;
};

struct Argument {
    std::string name;
    Value value;  // an identifier, a literal, or a tuple of them
    SourceLocation location;
};

struct Operation;

// A block nested in an operation (the branches of cond, the condition and body of while_loop): its
// own inputs (the loop variables inside the loop), statements, and the values it returns. Statements
// of a block may read every value visible where the operation stands.
struct Block {
    std::string name;  // as written before the block ("body_block"); the order of blocks is what counts
    std::vector<std::pair<std::string, Type>> inputs;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    SourceLocation location;
};

struct Operation {
    std::string opType;
    std::vector<std::pair<std::string, Type>> outputs;
    std::vector<Argument> arguments;
    std::map<std::string, Value> attributes;
    std::vector<Block> blocks;
    SourceLocation location;

    const Argument* argument(const std::string& name) const;
    // The `name` attribute when present, else the first output's name.
    std::string displayName() const;
};

struct Function {
    std::string name;
    std::string opset;
    std::vector<std::pair<std::string, Type>> inputs;
    std::map<std::string, Value> attributes;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    SourceLocation location;
};

struct Program {
    std::string version;
    std::map<std::string, Value> attributes;
    std::vector<Function> functions;

    const Function* function(const std::string& name) const;
};

// Parses MIL program text. Errors are MLModelError (parameters) with "<sourceName>:line:column: ...".
Program parseProgram(const std::string& text, const std::string& sourceName = "model.mil");

// Writes a program as MIL text that parses back to the same program (numbers exactly, in any
// locale). Throws MLModelError (parameters) for a name that program text cannot spell.
std::string writeProgram(const Program& program);
// Whether program text can use `name` for a value or function: letters, digits, '_' and '.', not
// starting with a digit or '.', and not a literal word (true, inf, BLOBFILE, ...).
bool isProgramName(const std::string& name);

}  // namespace platform::coreml::mil
