#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/foundation/DecimalText.h"

// Pieces of MIL program text for the LFM3 model writers.
namespace testing::lfm3::mil {

inline std::string n(std::int64_t value) {
    return std::to_string(value);
}

// A float literal that reads back exactly, never in the process locale.
inline std::string num(double value) {
    return platform::foundation::shortestDecimal(value);
}

// tensor<int32, [k]>([a, b, ...])
inline std::string ints(std::initializer_list<std::int64_t> values) {
    std::string text = "tensor<int32, [" + n(static_cast<std::int64_t>(values.size())) + "]>([";
    bool first = true;
    for (const auto v : values) {
        text += (first ? "" : ", ") + n(v);
        first = false;
    }
    return text + "])";
}

inline std::string f32(const std::string& shape) {
    return "tensor<fp32, [" + shape + "]>";
}

inline std::string f16(const std::string& shape) {
    return "tensor<fp16, [" + shape + "]>";
}

inline std::string i32(const std::string& shape) {
    return "tensor<int32, [" + shape + "]>";
}

// One statement line of a function body.
inline std::string statement(const std::string& type, const std::string& name,
                             const std::string& expression) {
    return "        " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

}  // namespace testing::lfm3::mil
