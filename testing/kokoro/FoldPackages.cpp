#include "testing/kokoro/FoldPackages.h"

#include <optional>
#include <string>
#include <vector>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroV3ModelSet.h"

namespace testing::kokoro {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

namespace {

// Gives the MIL shape literal, so {1, 128} becomes [1, 128].
std::string dims(const Shape& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

std::string half(const Shape& shape) {
    return "tensor<fp16, " + dims(shape) + ">";
}

}  // namespace

fs::path writeFoldPackage(const fs::path& folder, std::int64_t bucket, const FoldOptions& options) {
    const std::int64_t halfFrames = 2 * bucket;
    // Rounds up so that a row covers at most 240 half frames. Bucket 200 gives 400 half frames, 2
    // rows and a core of 200.
    std::int64_t rows = halfFrames > 0 ? (halfFrames + 239) / 240 : 1;
    // Rows must divide the half frames evenly, otherwise everything goes into one row: bucket 800
    // gives 1600 half frames and 7 rows, which leaves a remainder, so rows becomes 1 and core
    // 1600.
    if (halfFrames <= 0 || halfFrames % rows != 0) rows = 1;
    rows = options.rows.value_or(rows);
    // The default core uses the overridden rows. It is computed even when options.core is set, so
    // for a positive bucket rows must not be zero.
    const std::int64_t core = options.core.value_or(halfFrames > 0 ? halfFrames / rows : 1);
    // A core of 200 gives width 220 and 13205 steps.
    const std::int64_t width = core + 20, steps = 60 * width + 5;
    const FoldVariant variant = options.variant;

    std::vector<std::pair<std::string, Shape>> inputs = {
        {"x_pre", {rows, 512, 1, width}},
        {"har", {rows, 22, 1, steps}},
        {"har_s2d", {rows, 132, 1, 10 * width + 3}},
        {"style_timbre", {1, 128}},
        {"sm1", {rows, 1, 1, 10 * width}},
        {"zm1", {rows, 1, 1, 10 * width}},
        {"sm2", {rows, 1, 1, steps}},
        {"zm2", {rows, 1, 1, steps}},
    };
    // Runs before the signature and the feature descriptions are built, so both show the enlarged
    // last dimension. An offInput that matches no name changes nothing.
    for (auto& [input, shape] : inputs)
        if (variant == FoldVariant::inputOffByOne && input == options.offInput) ++shape.back();
    const Shape half11{rows, 11, 1, steps}, logitsShape{rows, 22, 1, steps};
    const std::string output = variant == FoldVariant::noLogits ? "spectrum" : "logits";

    std::string body =
        mil::let(half(half11), "magnitudes",
                 "slice_by_index(x = har, begin = " + mil::ints({0, 0, 0, 0}) + ", end = " +
                     mil::ints(Shape{rows, 11, 1, steps}) + ")") +
        mil::let(half(half11), "phases",
                 "slice_by_index(x = har, begin = " + mil::ints({0, 11, 0, 0}) + ", end = " +
                     mil::ints(Shape{rows, 22, 1, steps}) + ")") +
        mil::let(half(half11), "logMagnitudes", "log(x = magnitudes)");
    // Names the tensor that the next stage reads. Each optional stage below consumes it and then
    // replaces it, so their order matters.
    std::string magnitudes = "logMagnitudes";
    // Adds the first style value to each log magnitude, which scales the magnitude by e to that
    // value once it is exponentiated; a value of 0 changes nothing. The 1x1x1x1 reshape lets it
    // broadcast.
    if (variant == FoldVariant::overflowOnMarkedStyle) {
        body += mil::let(half(Shape{1, 1}), "timbre0",
                         "slice_by_index(x = style_timbre, begin = " + mil::ints({0, 0}) + ", end = " +
                             mil::ints({1, 1}) + ")") +
                mil::let(half(Shape{1, 1, 1, 1}), "timbre",
                         "reshape(x = timbre0, shape = " + mil::ints({1, 1, 1, 1}) + ")") +
                mil::let(half(half11), "raised", "add(x = logMagnitudes, y = timbre)");
        magnitudes = "raised";
    }
    std::optional<UpsamplingWork> work;
    // Adding the result of the work to the magnitudes ties it to the model's output; operations
    // that reach no output could be dropped.
    if (options.upsampling) {
        work = upsamplingWork("rowsOfX", "nothing");
        body += mil::let(half(Shape{rows, 512, width}), "rowsOfX",
                         "reshape(x = x_pre, shape = " + mil::ints(Shape{rows, 512, width}) + ")") +
                work->body +
                mil::let(half(Shape{1, 1, 1, 1}), "nothing4", "reshape(x = nothing, shape = " + mil::ints({1, 1, 1, 1}) + ")") +
                mil::let(half(half11), "workedMagnitudes", "add(x = " + magnitudes + ", y = nothing4)");
        magnitudes = "workedMagnitudes";
    }
    // The misshapen variant needs the output name for its later slice, so the full tensor takes a
    // temporary one.
    const std::string joined = variant == FoldVariant::misshapenLogits ? "joined" : output;
    body += mil::let(half(logitsShape), joined,
                     "concat(values = (" + magnitudes + ", phases), axis = int32(1), interleave = bool(false))");
    // The program returns one step fewer than the output description below still declares.
    if (variant == FoldVariant::misshapenLogits)
        body += mil::let(half(Shape{rows, 22, 1, steps - 1}), output,
                         "slice_by_index(x = joined, begin = " + mil::ints({0, 0, 0, 0}) + ", end = " +
                             mil::ints(Shape{rows, 22, 1, steps - 1}) + ")");

    std::string signature;
    for (const auto& [name, shape] : inputs) signature += (signature.empty() ? "" : ", ") + half(shape) + " " + name;
    const std::string name = "KokoroGeneratorFold_" + std::to_string(bucket);
    BundleWriter writer(folder / (name + ".mlmodelc"));
    writer.program("program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n" + body + "    } -> (" + output +
                   ");\n}\n");
    for (const auto& [input, shape] : inputs) writer.input({input, "MultiArray", "Float16", shape});
    writer.output({output, "MultiArray", "Float16", logitsShape});
    writer.author("Aurelon test fixtures");
    // The body already refers to these weights, so they must be added before the model is written.
    if (work) work->addWeightsTo(writer);
    // The returned path depends on the form: the .mlpackage here, the .mlmodelc folder otherwise.
    if (options.form == FoldForm::package) {
        const fs::path package = folder / (name + ".mlpackage");
        writer.writePackage(package);
        return package;
    }
    writer.write();
    return writer.path();
}

}  // namespace testing::kokoro
