/*
 * Builds a tiny CTC speech model pair whose output can be predicted from its input. Each token id
 * has its own constant amplitude; the first model averages a frame's samples back to that
 * amplitude, and the encoder scores it by squared distance to the amplitude of every token, so the
 * intended id wins. spell and audioFor make the input, and expectedRow computes the matching
 * scores natively. The position in pieces() is the id shared by the amplitudes, the encoder
 * weights and both vocabulary files.
 */
#include "testing/ctc/CtcModelPair.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"

namespace testing::ctc {

namespace {

namespace fs = std::filesystem;
const std::string B = "\xE2\x96\x81";  // the word-boundary mark

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string n(int value) {
    return std::to_string(value);
}

}  // namespace

// The index is the id, 0 to 23. <unk> must stay first because tokenizerJson gives it id 0, and the
// result of every merge listed there has to appear here.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> list{
        "<unk>", B,        "h",       "e",        "l",         "o",      "w",       "r",
        "d",     "c",      "a",       "t",        B + "h",     B + "he", B + "hel", "lo",
        B + "w", B + "wo", B + "wor", B + "worl", B + "world", B + "c",  "at",      B + "cat"};
    return list;
}

int blankId() {
    return static_cast<int>(pieces().size());
}

int idOf(const std::string& piece) {
    for (std::size_t id = 0; id < pieces().size(); ++id)
        if (pieces()[id] == piece) return static_cast<int>(id);
    throw std::invalid_argument("no piece " + piece);
}

// Pieces are 0.02 apart, from 0.02 for id 0 to 0.48 for id 23, and the blank is silence, so no two
// ids share a value and zero samples read as blanks.
float amplitude(int id) {
    return id == blankId() ? 0.0f : 0.02f * static_cast<float>(id + 1);
}

// For pieces h and e (ids 2 and 3) with two frames per token and a gap of one, this gives 2, 2,
// 24, 3, 3, 24. A piece repeated in a row needs a gap of at least one, since CTC decoding merges
// equal neighbours.
std::vector<int> spell(const std::vector<std::string>& pieceList, int framesPerToken, int gap) {
    std::vector<int> frames;
    for (const auto& piece : pieceList) {
        frames.insert(frames.end(), static_cast<std::size_t>(framesPerToken), idOf(piece));
        frames.insert(frames.end(), static_cast<std::size_t>(gap), blankId());
    }
    return frames;
}

// Samples are constant within a frame, so the frame mean in the first model gives back
// amplitude(id).
std::vector<float> audioFor(const std::vector<int>& frameIds) {
    std::vector<float> audio;
    audio.reserve(frameIds.size() * samplesPerFrame);
    for (int id : frameIds) audio.insert(audio.end(), samplesPerFrame, amplitude(id));
    return audio;
}

// The log-softmax of the encoder's logits for a frame of this id. It must stay in step with the
// MIL text in writeEncoder, which spells out the same distance formula.
std::vector<float> expectedRow(int id) {
    const int V = blankId() + 1;
    std::vector<float> logits(static_cast<std::size_t>(V));
    const float x = amplitude(id);
    for (int j = 0; j < V; ++j) {
        const float d = x - amplitude(j);
        logits[static_cast<std::size_t>(j)] = -sharpness * d * d;
    }
    // Taking the maximum off first makes the largest exponential exp(0) = 1, so the sum is at
    // least 1 and its logarithm stays finite even when the other terms underflow to zero.
    float m = logits[0];
    for (float v : logits) m = std::max(m, v);
    double sum = 0;
    for (float v : logits) sum += std::exp(static_cast<double>(v - m));
    for (auto& v : logits) v = v - m - static_cast<float>(std::log(sum));
    return logits;
}

std::string vocabJson() {
    nlohmann::json vocab = nlohmann::json::object();
    for (std::size_t id = 0; id < pieces().size(); ++id) vocab[std::to_string(id)] = pieces()[id];
    return vocab.dump();
}

std::string tokenizerJson() {
    nlohmann::json vocab = nlohmann::json::object();
    for (std::size_t id = 0; id < pieces().size(); ++id) vocab[pieces()[id]] = id;
    // Merge order is priority. The word hello starts as boundary mark, h, e, l, l, o; the first
    // three merges join the mark with h, e and the first l, and the fourth joins l and o, leaving
    // ids 14 and 15.
    const std::vector<std::string> merges{B + " h",     B + "h e", B + "he l", "l o",
                                          B + " w",     B + "w o", B + "wo r", B + "wor l",
                                          B + "worl d", B + " c",  "a t",      B + "c at"};
    nlohmann::json root{
        {"version", "1.0"},
        {"truncation", nullptr},
        {"added_tokens", nlohmann::json::array(
                             {{{"id", 0}, {"content", "<unk>"}, {"single_word", false}, {"special", true}}})},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", B}}},
        {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", vocab}, {"merges", merges}}}};
    return root.dump(2);
}

void writeMelModel(const fs::path& bundle, const PairOptions& options) {
    testing::BundleWriter writer(bundle);
    const std::string audioShape =
        options.rank1Audio ? "[" + n(windowSamples) + "]" : "[1, " + n(windowSamples) + "]";
    const std::string audioType =
        std::string("tensor<") + (options.fp16Audio ? "fp16" : "fp32") + ", " + audioShape + ">";
    std::string body;
    std::string source = "audio";
    if (options.fp16Audio) {
        body += "        tensor<fp32, " + audioShape +
                "> audio32 = cast(x = audio, dtype = string(\"fp32\"))[name = string(\"audio32\")];\n";
        source = "audio32";
    }
    // The reshape needs windowSamples to equal framesPerWindow * samplesPerFrame. The length is
    // rounded up, so one sample past a frame boundary counts as a further frame.
    body += "        tensor<fp32, [1, " + n(framesPerWindow) + ", " + n(samplesPerFrame) +
            "]> frames = reshape(x = " + source + ", shape = tensor<int32, [3]>([1, " + n(framesPerWindow) +
            ", " + n(samplesPerFrame) +
            "]))[name = string(\"frames\")];\n"
            "        tensor<fp32, [1, " +
            n(framesPerWindow) +
            "]> means = reduce_mean(x = frames, axes = "
            "tensor<int32, [1]>([2]), keep_dims = bool(false))[name = string(\"means\")];\n"
            "        tensor<fp32, [1, 1, " +
            n(framesPerWindow) +
            "]> melspectrogram_features = reshape(x = means, "
            "shape = tensor<int32, [3]>([1, 1, " +
            n(framesPerWindow) +
            "]))[name = string(\"melspectrogram_features\")];\n"
            "        tensor<fp32, [1]> samples = cast(x = audio_length, dtype = string(\"fp32\"))[name = "
            "string(\"samples\")];\n"
            "        tensor<fp32, [1]> frame_count = real_div(x = samples, y = fp32(" +
            n(samplesPerFrame) +
            "))[name = string(\"frame_count\")];\n"
            "        tensor<fp32, [1]> rounded = ceil(x = frame_count)[name = string(\"rounded\")];\n"
            "        tensor<int32, [1]> mel_length = cast(x = rounded, dtype = string(\"int32\"))[name = "
            "string(\"mel_length\")];\n";
    writer.program("program(1.3)\n{\n    func main<ios18>(" + audioType +
                   " audio, tensor<int32, [1]> audio_length) {\n" + body +
                   "    } -> (melspectrogram_features, mel_length);\n}\n");
    writer.write();
}

void writeEncoder(const fs::path& bundle, const PairOptions& options) {
    testing::BundleWriter writer(bundle);
    const int V = blankId() + 1;
    const int T = framesPerWindow;
    std::vector<float> centers(static_cast<std::size_t>(V));
    for (int j = 0; j < V; ++j) centers[static_cast<std::size_t>(j)] = amplitude(j);
    writer.weight("centers", centers, {V}, testing::BundleWriter::WeightType::float32);
    const std::string tv = "[1, " + n(T) + ", " + n(V) + "]";
    // Broadcasting subtracts the V centers from x of shape [1, T, 1] to give [1, T, V]. The factor
    // is written as an integer, so sharpness must be a whole number for expectedRow to match.
    std::string body =
        "        {{centers}}\n"
        "        tensor<fp32, [1, " +
        n(T) +
        ", 1]> x = transpose(x = melspectrogram_features, perm = "
        "tensor<int32, [3]>([0, 2, 1]))[name = string(\"x\")];\n"
        "        tensor<fp32, " +
        tv +
        "> d = sub(x = x, y = centers)[name = string(\"d\")];\n"
        "        tensor<fp32, " +
        tv +
        "> sq = square(x = d)[name = string(\"sq\")];\n"
        "        tensor<fp32, " +
        tv + "> logits = mul(x = sq, y = fp32(-" + n(static_cast<int>(sharpness)) +
        "))[name = string(\"logits\")];\n";
    std::string last = "logits";
    if (options.postSoftmax) {
        body += "        tensor<fp32, " + tv +
                "> probs = softmax(x = logits, axis = int32(-1))[name = string(\"probs\")];\n";
        last = "probs";
    }
    std::string shape = tv;
    // Puts the vocabulary axis before time and inserts an axis of size 1: [1, T, V] to [1, V, T]
    // to [1, V, 1, T]. `last` and `shape` must change together, as the final statement uses both.
    if (options.rank4Head) {
        body += "        tensor<fp32, [1, " + n(V) + ", " + n(T) + "]> vt = transpose(x = " + last +
                ", perm = tensor<int32, [3]>([0, 2, 1]))[name = string(\"vt\")];\n"
                "        tensor<fp32, [1, " +
                n(V) + ", 1, " + n(T) +
                "]> v4 = expand_dims(x = vt, axes = "
                "tensor<int32, [1]>([2]))[name = string(\"v4\")];\n";
        last = "v4";
        shape = "[1, " + n(V) + ", 1, " + n(T) + "]";
    }
    // The name depends on whether softmax was applied. Both branches below end in an operation
    // that defines this name, whichever result `last` holds, because the program returns it.
    const std::string output = options.postSoftmax ? "ctc_head_output" : "ctc_head_raw_output";
    if (options.fp16Head)
        body += "        tensor<fp16, " + shape + "> " + output + " = cast(x = " + last +
                ", dtype = string(\"fp16\"))[name = string(\"" + output + "\")];\n";
    else
        body += "        tensor<fp32, " + shape + "> " + output + " = identity(x = " + last +
                ")[name = string(\"" + output + "\")];\n";
    // The first two inputs carry the names writeMelModel returns, so its outputs can be passed on
    // by name.
    writer.program(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 1, " + n(T) +
        "]> melspectrogram_features, tensor<int32, [1]> mel_length, tensor<fp16, [1, 1, 1, 1]> input_1) {\n" +
        body + "    } -> (" + output + ");\n}\n");
    writer.write();
}

void writeModelPair(const fs::path& folder, const PairOptions& options) {
    writeMelModel(folder / "MelSpectrogram.mlmodelc", options);
    writeEncoder(folder / "AudioEncoder.mlmodelc", options);
    writeText(folder / "vocab.json", vocabJson());
    writeText(folder / "tokenizer.json", tokenizerJson());
}

}  // namespace testing::ctc
