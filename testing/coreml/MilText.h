#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Pieces of MIL program text for the scripted model writers, so a bundle's program reads close to the
// text it produces:
//
//   namespace mil = testing::mil;
//   std::string body = mil::let(mil::f32({1, -1, 560}), "features", "tile(x = band, reps = " +
//                               mil::ints({1, 1, 560}) + ")");
//   writer.program(mil::program("tensor<fp32, [1, ?]> waveform", body, "features"));
//
// A negative dimension is written "?" (a size the program only knows when it runs). Numbers never
// follow the process locale.
namespace testing::mil {

inline std::string str(std::int64_t value) {
    return std::to_string(value);
}

inline std::string dims(std::initializer_list<std::int64_t> shape) {
    std::string list;
    for (const auto v : shape) list += (list.empty() ? "" : ", ") + (v < 0 ? std::string("?") : str(v));
    return "[" + list + "]";
}

// tensor<int32, [k]>([a, b, ...])
inline std::string ints(std::initializer_list<std::int64_t> values) {
    std::string list;
    for (const auto v : values) list += (list.empty() ? "" : ", ") + str(v);
    return "tensor<int32, [" + str(static_cast<std::int64_t>(values.size())) + "]>([" + list + "])";
}

inline std::string ints(const std::vector<std::int64_t>& values) {
    std::string list;
    for (const auto v : values) list += (list.empty() ? "" : ", ") + str(v);
    return "tensor<int32, [" + str(static_cast<std::int64_t>(values.size())) + "]>([" + list + "])";
}

// tensor<bool, [k]>([true, false, ...])
inline std::string bools(std::initializer_list<bool> values) {
    std::string list;
    for (const bool v : values) list += std::string(list.empty() ? "" : ", ") + (v ? "true" : "false");
    return "tensor<bool, [" + str(static_cast<std::int64_t>(values.size())) + "]>([" + list + "])";
}

// fp32(x) with the shortest text that reads back as exactly this float.
inline std::string fp32(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return "fp32(" + std::string(text, result.ptr) + ")";
}

inline std::string f32(std::initializer_list<std::int64_t> shape) {
    return "tensor<fp32, " + dims(shape) + ">";
}

inline std::string f16(std::initializer_list<std::int64_t> shape) {
    return "tensor<fp16, " + dims(shape) + ">";
}

inline std::string i32(std::initializer_list<std::int64_t> shape) {
    return "tensor<int32, " + dims(shape) + ">";
}

inline std::string boolean(std::initializer_list<std::int64_t> shape) {
    return "tensor<bool, " + dims(shape) + ">";
}

// One statement of a function body:
// "        <type> <name> = <expression>[name = string("<name>")];\n"
inline std::string let(const std::string& type, const std::string& name, const std::string& expression) {
    return "        " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

// A whole program of one function `main` (iOS 18 opset) with this signature, body and outputs.
inline std::string program(const std::string& signature, const std::string& body,
                           const std::string& outputs) {
    return "program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n" + body + "    } -> (" + outputs +
           ");\n}\n";
}

}  // namespace testing::mil
