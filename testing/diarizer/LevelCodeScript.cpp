/*
 * Renders scripted turns as audio whose constant sample level tells who is speaking, and writes a
 * Core ML segmentation model that reads those levels back as class scores. The table from
 * levelCodes ties the two together: the renderer takes its levels from it, the model's weights are
 * computed from it, and the expected classes and speaker weights are looked up in it. A test can
 * therefore render a script, run the model on a window and compare the result with expectedClasses
 * for the same window start and class count.
 */
#include "testing/diarizer/LevelCodeScript.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"

namespace testing::diarizer {

namespace {

using W = BundleWriter::WeightType;

std::string str(std::int64_t v) {
    return std::to_string(v);
}

// The index is the class, the value its local slots. Slots stand in ascending order because
// renderAudio searches with a sorted list. Class 8 has no row.
std::vector<std::vector<int>> slotsOfClass() {
    return {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
}

}  // namespace

// The order matters, since speakerLevel and classLevel find entries by position: silence, then the
// speakers, then classes 4 to 8. Speaker 3 would get level 0.20 and class 1 + 3 % 3 = 1, the class
// of speaker 0; class 4 gets 0.05 x 9 = 0.45. A ninth speaker would get 0.45 too, so distinct
// levels need kMaxSpeakers to be eight or less.
const std::vector<LevelCode>& levelCodes() {
    static const std::vector<LevelCode> codes = [] {
        std::vector<LevelCode> c;
        c.push_back({0.0f, 0, -1});
        for (int p = 0; p < kMaxSpeakers; ++p) c.push_back({0.05f * static_cast<float>(p + 1), 1 + p % 3, p});
        for (int k = 4; k <= 8; ++k) c.push_back({0.05f * static_cast<float>(k + 5), k, -1});
        return c;
    }();
    return codes;
}

float speakerLevel(int speaker) {
    if (speaker < 0 || speaker >= kMaxSpeakers) throw std::invalid_argument("no such scripted speaker");
    return levelCodes()[static_cast<std::size_t>(1 + speaker)].level;
}

// Has to agree with the 1 + p % 3 in levelCodes: a speaker alone has the class one above its slot.
int localSlot(int speaker) {
    return speaker % 3;
}

// Compares floats exactly, so it recognises samples copied unchanged from the table, not scaled or
// resampled ones. Silence gives -1.
int speakerOfLevel(float value) {
    for (int p = 0; p < kMaxSpeakers; ++p)
        if (speakerLevel(p) == value) return p;
    return -1;
}

// Classes 1 to 3 are refused because several speakers can share one, which leaves no single level
// to return.
float classLevel(int powersetClass) {
    if (powersetClass < 4 || powersetClass > 8)
        throw std::invalid_argument("only classes 4 to 8 have a level");
    return levelCodes()[static_cast<std::size_t>(1 + kMaxSpeakers + powersetClass - 4)].level;
}

// Cuts the time line at each turn's start and end, so a stretch lies wholly inside or outside a
// turn and gets one level. With speaker 0 from 0 to 2 s and speaker 1 from 1 to 3 s of a 4 s
// script, the stretches get 0.05, 0.45 (class 4, slots 0 and 1), 0.10 and 0.
std::vector<float> renderAudio(const Script& script) {
    const auto total = static_cast<std::int64_t>(std::llround(script.durationSeconds * kSampleRate));
    std::vector<float> audio(static_cast<std::size_t>(std::max<std::int64_t>(0, total)), 0.0f);
    auto sampleOf = [&](double seconds) {
        return std::clamp<std::int64_t>(std::llround(seconds * kSampleRate), 0, total);
    };
    // Stretches between consecutive turn bounds share one set of speakers.
    std::vector<std::int64_t> bounds{0, total};
    for (const auto& turn : script.turns) {
        bounds.push_back(sampleOf(turn.startSeconds));
        bounds.push_back(sampleOf(turn.endSeconds));
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    const auto classes = slotsOfClass();
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::int64_t from = bounds[b], to = bounds[b + 1];
        std::vector<int> speakers;
        for (const auto& turn : script.turns) {
            // Both sides were rounded by the same sampleOf, so the comparison is exact. A speaker
            // with two turns over the stretch counts once, and a turn that ends before it starts
            // covers nothing.
            if (sampleOf(turn.startSeconds) <= from && to <= sampleOf(turn.endSeconds) &&
                std::find(speakers.begin(), speakers.end(), turn.speaker) == speakers.end())
                speakers.push_back(turn.speaker);
        }
        float level = 0.0f;
        if (speakers.size() == 1) {
            level = speakerLevel(speakers.front());
        } else if (speakers.size() > 1) {
            std::vector<int> slots;
            for (int s : speakers) slots.push_back(localSlot(s));
            std::sort(slots.begin(), slots.end());
            // Four speakers at once always end here, as there are only three slots; so do speakers
            // 0 and 3 together.
            if (std::adjacent_find(slots.begin(), slots.end()) != slots.end())
                throw std::invalid_argument("overlapping speakers share a local slot");
            const auto it = std::find(classes.begin(), classes.end(), slots);
            level = classLevel(static_cast<int>(it - classes.begin()));
        }
        std::fill(audio.begin() + from, audio.begin() + to, level);
    }
    return audio;
}

// The middle of a frame when the window is cut into equal frames, rounded down: 10 samples in 5
// frames would give 1, 3, 5, 7 and 9. The last frame's centre still lies inside the window.
std::int64_t frameCentre(std::int64_t frame) {
    return (2 * frame + 1) * kWindowSamples / (2 * kSegmentationFrames);
}

// Levels of classes the model lacks go to the nearest code left: with 7 classes, 0.60 (class 7) is
// read as 0.55 (class 6). On a tie the earlier code wins.
int classOfLevel(float value, int classes) {
    int best = 0;
    double bestDistance = INFINITY;
    for (const auto& code : levelCodes()) {
        if (code.powersetClass >= classes) continue;
        const double distance = std::fabs(static_cast<double>(value) - code.level);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = code.powersetClass;
        }
    }
    return best;
}

// Looks at one sample per frame, the same one the written model gathers, so a change between two
// centres shows only at the later one. Positions outside the audio count as silence, so
// windowStart may be negative.
std::vector<int> expectedClasses(std::span<const float> audio, std::int64_t windowStart, int classes) {
    std::vector<int> out(static_cast<std::size_t>(kSegmentationFrames));
    for (std::int64_t f = 0; f < kSegmentationFrames; ++f) {
        const std::int64_t at = windowStart + frameCentre(f);
        const float value = at >= 0 && at < static_cast<std::int64_t>(audio.size())
                                ? audio[static_cast<std::size_t>(at)]
                                : 0.0f;
        out[static_cast<std::size_t>(f)] = classOfLevel(value, classes);
    }
    return out;
}

std::vector<std::vector<float>> expectedSpeakerWeights(std::span<const float> audio, std::int64_t windowStart,
                                                       int classes) {
    const auto table = slotsOfClass();
    std::vector<std::vector<float>> rows;
    for (int c : expectedClasses(audio, windowStart, classes)) {
        std::vector<float> row(3, 0.0f);
        // Class 5 gives {1, 0, 1}. Class 8 has no row of its own and is counted as class 7, with
        // all three slots.
        for (int slot : table[static_cast<std::size_t>(std::min(c, 7))])
            row[static_cast<std::size_t>(slot)] = 1.0f;
        rows.push_back(row);
    }
    return rows;
}

void writeSegmentationModel(const std::filesystem::path& bundle, const SegmentationOptions& options) {
    const int K = options.classes;
    if (K < 1) throw std::invalid_argument("a segmentation model needs a class");
    // Each class takes up to three codes; unused places score -1e4 and never win.
    constexpr int J = 3;
    std::vector<float> weight(static_cast<std::size_t>(K * J), 0.0f),
        bias(static_cast<std::size_t>(K * J), -1e4f);
    std::vector<int> used(static_cast<std::size_t>(K), 0);
    for (const auto& code : levelCodes()) {
        if (code.powersetClass >= K) continue;
        int& slot = used[static_cast<std::size_t>(code.powersetClass)];
        if (slot >= J) throw std::logic_error("too many codes in one class");
        // Codes of one class lie side by side, so the later reshape to [classes, 3] groups them:
        // class 1 owns places 3 to 5. slot is a reference, so the increment advances that class's
        // count.
        const std::size_t at = static_cast<std::size_t>(code.powersetClass * J + slot++);
        // With s the sharpness, this is -s(x - level)^2 without its -s x^2 part, which is the same
        // for every code and can't change the winner. The nearest level thus scores highest: for x
        // = 0.10, code 0.10 scores 0.01 s, while 0.05 and 0.15 score 0.0075 s.
        weight[at] = 2.0f * kCodeSharpness * code.level;
        bias[at] = -kCodeSharpness * code.level * code.level;
    }
    std::vector<std::int32_t> centres(static_cast<std::size_t>(kSegmentationFrames));
    for (std::int64_t f = 0; f < kSegmentationFrames; ++f)
        centres[static_cast<std::size_t>(f)] = static_cast<std::int32_t>(frameCentre(f));

    BundleWriter writer(bundle);
    writer.weight("centres", centres, {kSegmentationFrames}, W::int32);
    writer.weight("codeWeight", weight, {K * J, 1}, W::float32);
    writer.weight("codeBias", bias, {K * J}, W::float32);

    const bool fixed = options.batch == SegmentationOptions::Batch::fixedOne;
    // Rank 2 has no batch axis, so it can hold the result of one window only.
    if (options.outputRank == 2 && !fixed)
        throw std::invalid_argument("a rank-2 output needs a fixed batch of one");
    const std::string n = fixed ? "1" : "?";
    const std::string F = str(kSegmentationFrames), k = str(K), kj = str(K * J), w = str(kWindowSamples);
    std::string body = "        {{centres}}\n        {{codeWeight}}\n        {{codeBias}}\n";
    body += "        tensor<fp32, [" + n + ", 1, " + F +
            "]> picked = gather(x = audio, indices = centres, axis = int32(2))[name = string(\"picked\")];\n";
    body += "        tensor<fp32, [" + n + ", " + F +
            ", 1]> levels = reshape(x = picked, shape = tensor<int32, [3]>([-1, " + F +
            ", 1]))[name = string(\"levels\")];\n";
    body += "        tensor<fp32, [" + n + ", " + F + ", " + kj +
            "]> codeScores = linear(x = levels, weight = codeWeight, bias = codeBias)[name = "
            "string(\"codeScores\")];\n";
    body += "        tensor<fp32, [" + n + ", " + F + ", " + k +
            ", 3]> grouped = reshape(x = codeScores, shape = tensor<int32, [4]>([-1, " + F + ", " + k +
            ", 3]))[name = string(\"grouped\")];\n";
    // At rank 3 the scores are the output itself. Otherwise they are named classScores, the name
    // the reshapes further down read.
    const std::string scores =
        options.outputRank == 3 && !options.emptyBatch ? options.outputName : std::string("classScores");
    const std::string best = options.realSized ? std::string("bestScores") : scores;
    body += "        tensor<fp32, [" + n + ", " + F + ", " + k + "]> " + best +
            " = reduce_max(x = grouped, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false))[name = "
            "string(\"" +
            best + "\")];\n";
    // The layers reshape the window to 1000 x 160, so kWindowSamples must be 160000 here. Adding
    // their zeroed result to bestScores keeps the scores as they are but makes the output depend
    // on the layers.
    if (options.realSized) {
        if (!fixed) throw std::invalid_argument("a real-sized model needs a fixed batch of one");
        // 82k + 1.41 M weights over 1000 frames of 160 samples, multiplied by zero.
        std::vector<float> frameWeight(512 * 160), poolWeight(2750 * 512);
        // The fixed seed gives the same weights on each run. The top 24 bits fit a float exactly
        // and are scaled to lie from -0.025 to just under 0.025.
        std::uint32_t state = 17u;
        for (auto* values : {&frameWeight, &poolWeight}) {
            for (auto& v : *values) {
                state = state * 1664525u + 1013904223u;
                v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
            }
        }
        writer.weight("frameWeight", frameWeight, {512, 160});
        writer.weight("poolWeight", poolWeight, {2750, 512});
        body += "        {{frameWeight}}\n        {{poolWeight}}\n";
        body +=
            "        tensor<fp32, [1000, 160]> frames = reshape(x = audio, shape = tensor<int32, [2]>([1000, "
            "160]))[name = string(\"frames\")];\n";
        body +=
            "        tensor<fp32, [1000, 512]> hidden = linear(x = frames, weight = frameWeight)[name = "
            "string(\"hidden\")];\n";
        body += "        tensor<fp32, [1000, 512]> active = relu(x = hidden)[name = string(\"active\")];\n";
        body +=
            "        tensor<fp32, [1, 512]> pooled = reduce_mean(x = active, axes = tensor<int32, [1]>([0]), "
            "keep_dims = bool(true))[name = string(\"pooled\")];\n";
        body +=
            "        tensor<fp32, [1, 2750]> wide = linear(x = pooled, weight = poolWeight)[name = "
            "string(\"wide\")];\n";
        body +=
            "        tensor<fp32, [1, 1, 1]> wideSum = reduce_sum(x = wide, axes = tensor<int32, [1]>([1]), "
            "keep_dims = bool(true))[name = string(\"wideSum\")];\n";
        body +=
            "        tensor<fp32, [1, 1, 1]> nothing = mul(x = wideSum, y = fp32(0.0))[name = "
            "string(\"nothing\")];\n";
        body += "        tensor<fp32, [" + n + ", " + F + ", " + k + "]> " + scores +
                " = add(x = bestScores, y = nothing)[name = string(\"" + scores + "\")];\n";
    }
    std::vector<std::int64_t> outputShape{options.maxBatch, kSegmentationFrames, K};
    // Tested first, so outputRank doesn't shape this output. The program returns zero rows while
    // outputShape keeps its usual batch.
    if (options.emptyBatch) {
        body += "        tensor<fp32, [0, " + F + ", " + k + "]> " + options.outputName +
                " = fill(shape = tensor<int32, [3]>([0, " + F + ", " + k +
                "]), value = fp32(0.5))[name = string(\"" + options.outputName + "\")];\n";
    } else if (options.outputRank == 2) {
        body += "        tensor<fp32, [" + F + ", " + k + "]> " + options.outputName +
                " = reshape(x = classScores, shape = tensor<int32, [2]>([" + F + ", " + k +
                "]))[name = string(\"" + options.outputName + "\")];\n";
        outputShape = {kSegmentationFrames, K};
    } else if (options.outputRank == 4) {
        body += "        tensor<fp32, [" + n + ", 1, " + F + ", " + k + "]> " + options.outputName +
                " = reshape(x = classScores, shape = tensor<int32, [4]>([-1, 1, " + F + ", " + k +
                "]))[name = string(\"" + options.outputName + "\")];\n";
        outputShape = {options.maxBatch, 1, kSegmentationFrames, K};
    } else if (options.outputRank != 3) {
        throw std::invalid_argument("output rank 2, 3 or 4");
    }
    std::string outputs;
    // The extras are rank-3 copies of the scores whatever outputRank is. They come before the main
    // output in the program and the description, so the first output is not the main one when
    // there are extras.
    for (const auto& extra : options.extraOutputs) {
        body += "        tensor<fp32, [" + n + ", " + F + ", " + k + "]> " + extra +
                " = identity(x = " + scores + ")[name = string(\"" + extra + "\")];\n";
        outputs += extra + ", ";
    }
    outputs += options.outputName;
    writer.program("program(1.3)\n{\n    func main<ios17>(tensor<fp32, [" + n + ", 1, " + w +
                   "]> audio) {\n" + body + "    } -> (" + outputs + ");\n}\n");

    BundleWriter::Feature audio{"audio", "MultiArray", "Float32", {1, 1, kWindowSamples}};
    // With maxBatch 3, range allows batches 1 to 3 and enumerated lists three shapes; fixedOne
    // keeps the single default shape.
    if (options.batch == SegmentationOptions::Batch::range) {
        audio.ranges = {{1, options.maxBatch}, {1, 1}, {kWindowSamples, kWindowSamples}};
    } else if (options.batch == SegmentationOptions::Batch::enumerated) {
        for (std::int64_t b = 1; b <= options.maxBatch; ++b)
            audio.enumeratedShapes.push_back({b, 1, kWindowSamples});
    }
    writer.input(audio);
    // At rank 2 the first dimension is the frame count and must not be overwritten with the batch.
    if (fixed) outputShape.front() = options.outputRank == 2 ? outputShape.front() : 1;
    for (const auto& extra : options.extraOutputs)
        writer.output(
            {extra, "MultiArray", "Float32", {fixed ? 1 : options.maxBatch, kSegmentationFrames, K}});
    // outputDataType changes only this declaration; the program's scores are fp32 whatever it
    // says.
    writer.output({options.outputName, "MultiArray", options.outputDataType, outputShape});
    writer.author("Aurelon test fixtures");
    writer.write();
}

}  // namespace testing::diarizer
