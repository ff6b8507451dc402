/*
 * Generates small Core ML bundles as program text, with outputs that are simple arithmetic on the
 * inputs, and assembles them with constant files into a language pack. The conditioner and step
 * models share `writeRows`, which stores each input row as cache keys and its negation as values,
 * so what a model was fed can be read back from its caches. Output names come from shared helpers
 * and the outputs are shuffled with fixed seeds, so they have to be matched by name or shape, not
 * by place. `writePack` and `writeSharedFiles` fill a repository folder, and `publish` then hands
 * that folder to the local hub, so it comes last.
 */
#include "testing/pockettts/PocketTtsPack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "aurelon/shared/download/Repo.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/hub/LocalHub.h"
#include "testing/lfm3/MilText.h"
#include "testing/pockettts/SafetensorsFile.h"

namespace testing::pockettts {

namespace fs = std::filesystem;
namespace mil = testing::lfm3::mil;
using mil::f16;
using mil::f32;
using mil::ints;
using mil::n;
using mil::num;
using mil::statement;

namespace {

// The joint layout stacks keys (index 0) and values (index 1) on its first axis; the split layout
// drops that axis and uses two tensors. Either way a cache row is 16 x 64 = 1024 numbers, the
// width of one conditioning row.
const std::string kJointCache = "2, 1, 512, 16, 64";
const std::string kSplitCache = "1, 512, 16, 64";
// 125 frames of 1920 samples make the 240,000 samples that the encoder takes as its audio input.
// The program text repeats these numbers literally, so they have to change together.
constexpr int kFrames = 125;
constexpr int kFrameSize = 1920;

// Creates missing parent folders first, so callers can name nested paths such as
// "mimi_init_state/x.bin" directly. An existing file is replaced.
void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A shape {1, 16, 4} becomes "1, 16, 4", the form used between the brackets of a tensor type.
std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + n(shape[k]);
    return text;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k];
    return text;
}

// Outputs in an order unrelated to their layers, as the converted models return them.
std::vector<std::string> shuffled(std::vector<std::string> names, unsigned seed) {
    // The swaps are written out because the sequence of `mt19937` is fixed by the standard, while
    // the order `std::shuffle` produces is left to the library. The same names and seed thus give
    // the same order everywhere. Lists of zero or one name skip the loop.
    std::mt19937 generator(seed);
    for (std::size_t k = names.size(); k > 1; --k)
        std::swap(names[k - 1], names[static_cast<std::size_t>(generator() % k)]);
    return names;
}

// Takes the text of one or more functions placed one after the other; `writePocketState` passes
// two.
std::string program(const std::string& functions) {
    return "program(1.3)\n{\n" + functions + "}\n";
}

std::string function(const std::string& name, const std::string& parameters, const std::string& body,
                     const std::vector<std::string>& outputs) {
    return "    func " + name + "<ios18>(" + parameters + ") {\n" + body + "    } -> (" + joined(outputs) +
           ");\n";
}

// The cache and position inputs of L layers, joint ("cache<i>") or split ("k_cache<i>", "v_cache<i>").
std::string cacheParameters(int layers, bool split) {
    // Each entry starts with a comma, so the result must follow at least one other parameter. The
    // order within a layer is cache, then position.
    std::string text;
    for (int i = 0; i < layers; ++i) {
        if (split)
            text += ", " + f32(kSplitCache) + " k_cache" + n(i) + ", " + f32(kSplitCache) + " v_cache" + n(i);
        else
            text += ", " + f32(kJointCache) + " cache" + n(i);
        text += ", " + f32("1") + " position" + n(i);
    }
    return text;
}

// The 512 cache positions as numbers, for comparing with a position counter.
std::string cachePositions() {
    // The slots are floats because the position counters they are compared with are floats too.
    return statement(f32("512"), "slots", "range_1d(start = fp32(0), end = fp32(512), step = fp32(1))");
}

// begin/end of the one-position slice at `position` (a [1] counter) of a joint ([2, 1, 512, 16, 64],
// half `half` of the first axis) or a split ([1, 512, 16, 64]) cache.
void rowSlice(const std::string& name, const std::string& position, bool split, int half, std::string& body) {
    // The counter arrives as a float, but slice bounds have to be integers, so it is cast before
    // being joined with the constant parts.
    body += statement(mil::i32("1"), name + "_p", "cast(x = " + position + ", dtype = string(\"int32\"))");
    const std::string head = split ? ints({0}) : ints({half, 0});
    const std::string headEnd = split ? ints({1}) : ints({half + 1, 1});
    const std::string tail = ints({0, 0});
    const std::string rank = split ? "4" : "5";
    // For a joint cache with `half` 1 and position 7, begin is [1, 0, 7, 0, 0]. In the split
    // layout it is [0, 7, 0, 0].
    body += statement(mil::i32(rank), name + "_begin",
                      "concat(values = (" + head + ", " + name + "_p, " + tail + "), axis = int32(0))");
    body += statement(
        mil::i32(rank), name + "_end",
        "concat(values = (" + headEnd + ", " + name + "_p, " + ints({16, 64}) + "), axis = int32(0))");
    // The end built above still carries the position itself on the row axis, which would select
    // nothing. Adding one on that axis turns [2, 1, 7, 16, 64] into [2, 1, 8, 16, 64], exactly one
    // row. Callers must therefore use "_stop", not "_end", as the slice end.
    body += statement(
        mil::i32(rank), name + "_stop",
        "add(x = " + name + "_end, y = " + (split ? ints({0, 1, 0, 0}) : ints({0, 0, 1, 0, 0})) + ")");
}

// Writes `keys` (and its negation as the values) at the layer's position: one row (`rows` = 1, keys of
// the row shape) or, for the prefill, rows 0 ..< valid_len of a [512, 1024] gather at positions
// position ..< position + valid_len.
void writeRows(int layer, bool split, bool prefill, const std::string& keys, std::string& body,
               std::vector<std::string>& outputs, const std::string& advance, bool countCalls = false) {
    // The layer number is appended to the names defined here, which keeps them distinct when
    // several layers are written into one body.
    const std::string i = n(layer);
    // A counting joint cache is computed under another name, then its first key element of slot 511
    // grows by one.
    const std::string jointOut = countCalls ? "uncounted" + i : cacheOutputName(layer);
    const std::string position = "position" + i;
    const std::string cacheShape = split ? kSplitCache : kJointCache;
    const std::string halfShape = split ? kSplitCache : "1, 1, 512, 16, 64";
    const std::string kIn = split ? "k_cache" + i : "cache" + i;
    std::string keyNew, valueNew;
    if (prefill) {
        // Slot j takes row j - position when 0 <= j - position < valid_len, else keeps its value.
        body += statement(f32("512"), "rel" + i, "sub(x = slots, y = " + position + ")");
        // The gather below runs for all 512 slots, so indices outside the 256-row table are
        // clamped to a valid row first. The rows fetched through a clamped index are wrong on
        // purpose and are discarded by the mask.
        body +=
            statement(f32("512"), "relc" + i, "clip(x = rel" + i + ", alpha = fp32(0), beta = fp32(255))");
        body += statement(mil::i32("512"), "reli" + i, "cast(x = relc" + i + ", dtype = string(\"int32\"))");
        body += statement(f32("512, 1024"), "rows" + i,
                          "gather(x = " + keys + ", indices = reli" + i + ", axis = int32(0))");
        // With position 3 and valid_len 2, slots 3 and 4 have relative indices 0 and 1 and pass
        // both tests. Slot 2 gives -1 and fails the first, slot 5 gives 2 and fails the second. A
        // valid_len of 0 selects no slot, so the cache comes back unchanged.
        body += statement("tensor<bool, [512]>", "from" + i, "greater_equal(x = rel" + i + ", y = fp32(0))");
        body += statement("tensor<bool, [512]>", "upto" + i, "less(x = rel" + i + ", y = valid_len)");
        body +=
            statement("tensor<bool, [512]>", "in" + i, "logical_and(x = from" + i + ", y = upto" + i + ")");
        // One flag per slot, with size 1 on the other axes, broadcasts over all 1024 numbers of
        // that slot's row.
        const std::string maskShape = split ? "1, 512, 1, 1" : "1, 1, 512, 1, 1";
        body += statement("tensor<bool, [" + maskShape + "]>", "mask" + i,
                          "reshape(x = in" + i +
                              ", shape = " + (split ? ints({1, 512, 1, 1}) : ints({1, 1, 512, 1, 1})) + ")");
        body += statement(f32(halfShape), "krows" + i,
                          "reshape(x = rows" + i + ", shape = " +
                              (split ? ints({1, 512, 16, 64}) : ints({1, 1, 512, 16, 64})) + ")");
        body += statement(f32(halfShape), "vrows" + i, "mul(x = krows" + i + ", y = fp32(-1))");
        std::string kOld = kIn, vOld = "v_cache" + i;
        // A joint cache is cut into its key and value halves so that the same two selects serve
        // both layouts. A split cache already arrives as two inputs.
        if (!split) {
            kOld = "kold" + i;
            vOld = "vold" + i;
            body += statement(f32(halfShape), kOld,
                              "slice_by_index(x = " + kIn + ", begin = " + ints({0, 0, 0, 0, 0}) +
                                  ", end = " + ints({1, 1, 512, 16, 64}) + ")");
            body += statement(f32(halfShape), vOld,
                              "slice_by_index(x = " + kIn + ", begin = " + ints({1, 0, 0, 0, 0}) +
                                  ", end = " + ints({2, 1, 512, 16, 64}) + ")");
        }
        // Slots outside the mask take the old content, so rows from earlier calls survive a
        // prefill that starts at a later position.
        body += statement(f32(halfShape), "knew" + i,
                          "select(cond = mask" + i + ", a = krows" + i + ", b = " + kOld + ")");
        body += statement(f32(halfShape), "vnew" + i,
                          "select(cond = mask" + i + ", a = vrows" + i + ", b = " + vOld + ")");
        keyNew = "knew" + i;
        valueNew = "vnew" + i;
        if (!split) {
            // The halves are rejoined with keys first, matching the order in which they were
            // sliced out.
            body += statement(f32(kJointCache), jointOut,
                              "concat(values = (knew" + i + ", vnew" + i + "), axis = int32(0))");
        }
    } else {
        const std::string rowShape = split ? "1, 1, 16, 64" : "1, 1, 1, 16, 64";
        // The step's 1024 numbers become a single cache row with the same rank as the cache, as
        // the slice update requires.
        body += statement(f32(rowShape), "krow" + i,
                          "reshape(x = " + keys +
                              ", shape = " + (split ? ints({1, 1, 16, 64}) : ints({1, 1, 1, 16, 64})) + ")");
        body += statement(f32(rowShape), "vrow" + i, "mul(x = krow" + i + ", y = fp32(-1))");
        rowSlice("k" + i, position, split, 0, body);
        // In the joint layout the key update is only an intermediate result. The value update
        // below starts from it rather than from the input cache; otherwise the returned cache
        // would lack the new key row.
        const std::string kOut = split ? "new_k_cache" + i : "kset" + i;
        body += statement(f32(cacheShape), kOut,
                          "slice_update(x = " + kIn + ", update = krow" + i + ", begin = k" + i +
                              "_begin, end = k" + i + "_stop)");
        if (split) {
            // The split value cache is a tensor of its own, so `half` has no effect here and the
            // bounds equal those of the keys.
            rowSlice("v" + i, position, split, 0, body);
            body += statement(f32(cacheShape), "new_v_cache" + i,
                              "slice_update(x = v_cache" + i + ", update = vrow" + i + ", begin = v" + i +
                                  "_begin, end = v" + i + "_stop)");
        } else {
            rowSlice("v" + i, position, split, 1, body);
            body += statement(f32(cacheShape), jointOut,
                              "slice_update(x = kset" + i + ", update = vrow" + i + ", begin = v" + i +
                                  "_begin, end = v" + i + "_stop)");
        }
    }
    if (split) {
        // The prefill results were computed under internal names and are renamed here to the
        // output names. The step branch has already written its slice updates under those names.
        if (prefill) {
            body += statement(f32(cacheShape), "new_k_cache" + i, "identity(x = " + keyNew + ")");
            body += statement(f32(cacheShape), "new_v_cache" + i, "identity(x = " + valueNew + ")");
        }
        outputs.push_back("new_k_cache" + i);
        outputs.push_back("new_v_cache" + i);
    } else {
        // The tally is added after the rows are written and travels in the returned cache, so it
        // grows by one per call only when the caller feeds that cache back. It starts from
        // whatever the element held, and a row written to slot 511 replaces the count before the
        // one is added.
        if (countCalls) {
            const std::string begin = ints({0, 0, 511, 0, 0}), end = ints({1, 1, 512, 1, 1});
            body += statement(f32("1, 1, 1, 1, 1"), "tally" + i,
                              "slice_by_index(x = " + jointOut + ", begin = " + begin + ", end = " + end + ")");
            body += statement(f32("1, 1, 1, 1, 1"), "tallied" + i, "add(x = tally" + i + ", y = fp32(1))");
            body += statement(f32(kJointCache), cacheOutputName(layer),
                              "slice_update(x = " + jointOut + ", update = tallied" + i + ", begin = " + begin +
                                  ", end = " + end + ")");
        }
        outputs.push_back(cacheOutputName(layer));
    }
    const std::string positionOut = split ? "new_position" + i : positionOutputName(layer);
    // `advance` is program text, not a number: "valid_len" for a prefill, "fp32(1)" for a single
    // row. A prefill of 5 rows at position 3 returns 8, the first slot not yet filled. The input
    // counter itself is what the row writes above use.
    body += statement(f32("1"), positionOut, "add(x = " + position + ", y = " + advance + ")");
    outputs.push_back(positionOut);
}

}  // namespace

// Every layer stores the same conditioning rows, so the layers differ only in their own incoming
// caches and positions. The prefill form takes up to 256 rows and a valid length, the other form
// exactly one row. A call count, if requested, is kept in layer 0 alone.
void writeConditioner(const fs::path& bundle, int layers, bool split, bool prefill, bool countCalls) {
    std::string body;
    std::vector<std::string> outputs;
    std::string parameters;
    if (prefill) {
        parameters = f32("1, 256, 1024") + " conditioning, " + f32("1") + " valid_len";
        // `slots` and `table` are defined once, ahead of the loop, because the rows written for
        // each layer refer to both names.
        body += cachePositions();
        body += statement(f32("256, 1024"), "table",
                          "reshape(x = conditioning, shape = " + ints({256, 1024}) + ")");
    } else {
        parameters = f32("1, 1, 1024") + " conditioning";
    }
    // Only the joint branch of `writeRows` keeps a tally, so a split request is refused rather
    // than giving a model that does not count. The check runs before the writer is created.
    if (countCalls && split) throw std::invalid_argument("only joint caches count their calls");
    for (int i = 0; i < layers; ++i)
        writeRows(i, split, prefill, prefill ? "table" : "conditioning", body, outputs,
                  prefill ? "valid_len" : "fp32(1)", countCalls && i == 0);
    BundleWriter writer(bundle);
    // Seeding with the layer count keeps the order stable between runs for a given model size.
    writer.program(program(function("main", parameters + cacheParameters(layers, split), body,
                                    shuffled(outputs, static_cast<unsigned>(layers)))));
    writer.write();
}

// Data flows from the latent through padding into one cache row per layer, then from layer 0's
// updated keys into the transformer output. That output therefore reflects every latent still in
// the cache, not just the current one. The end-of-speech value depends on the position alone.
void writeFlowlmStep(const fs::path& bundle, int layers, const StepModelOptions& options) {
    const bool split = options.split;
    BundleWriter writer(bundle);
    // Positions 0 to 512 each have an entry, and those not listed in the options keep the quiet
    // logit. Listed positions outside that range are ignored without an error.
    std::vector<float> table(513, quietEosLogit);
    for (const auto& [position, logit] : options.eosLogits)
        if (position >= 0 && position < 513) table[static_cast<std::size_t>(position)] = logit;
    writer.weight("eos_table", table, {513}, BundleWriter::WeightType::float32);
    std::string body = "        {{eos_table}}\n";
    std::string sequence = "sequence";
    if (!split) {
        // A NaN element of the sequence takes minus the matching bos_emb value, so a test tells a start
        // from the all-NaN sequence apart from one fed the beginning latent itself.
        body += statement("tensor<bool, [1, 1, 32]>", "unset", "not_equal(x = sequence, y = sequence)");
        // A value differs from itself only when it is NaN, so `unset` marks exactly those
        // elements. The replacement works per element: where bos_emb holds 1.0, a NaN becomes
        // -1.0, while ordinary numbers pass through unchanged.
        body += statement(f32("1, 1, 32"), "bos3", "reshape(x = bos_emb, shape = " + ints({1, 1, 32}) + ")");
        body += statement(f32("1, 1, 32"), "negbos", "mul(x = bos3, y = fp32(-1))");
        body += statement(f32("1, 1, 32"), "seq", "select(cond = unset, a = negbos, b = sequence)");
        sequence = "seq";
    }
    // The pad list holds a before and after amount for each axis. Adding 992 zeros behind the 32
    // latent values gives the 1024 a cache row needs, so the latent occupies elements 0 to 31.
    body += statement(f32("1, 1, 1024"), "row",
                      "pad(x = " + sequence + ", pad = " + ints({0, 0, 0, 0, 0, 992}) +
                          ", mode = string(\"constant\"), constant_val = fp32(0))");
    // The cache and position names are collected apart because the outputs chosen by the options
    // are put in front of them before the shuffle.
    std::vector<std::string> caches;
    for (int i = 0; i < layers; ++i) writeRows(i, split, false, "row", body, caches, "fp32(1)");

    // transformer_out: the sum of layer 0's key rows over every cache position.
    const std::string keys0 = split ? "new_k_cache0" : "keys0";
    if (!split)
        body += statement(f32("1, 1, 512, 16, 64"), "keys0",
                          "slice_by_index(x = " + cacheOutputName(0) + ", begin = " + ints({0, 0, 0, 0, 0}) +
                              ", end = " + ints({1, 1, 512, 16, 64}) + ")");
    // The 512 slots lie on axis 1 in the split layout and on axis 2 in the joint one. Starting
    // from zeroed caches, two steps whose first elements are 0.5 and 0.25 give 0.75 as the first
    // element, since the sum reads the cache after the current row is written.
    body += statement(
        f32(split ? "1, 16, 64" : "1, 1, 16, 64"), "keysum",
        "reduce_sum(x = " + keys0 + ", axes = " + ints({split ? 1 : 2}) + ", keep_dims = bool(false))");
    std::string sum = "keysum";
    if (options.int8) {
        // Int8 weights of value 0 that dequantize to zeros: the output equals the fp16 model's.
        writer.weight("q", std::vector<std::int32_t>(1024, 0), {1, 16, 64}, BundleWriter::WeightType::int8);
        writer.weight("zero", std::vector<std::int32_t>{0}, {1}, BundleWriter::WeightType::int8);
        writer.weight("scale", std::vector<float>{1.0f / 16.0f}, {1});
        body += "        {{q}}\n        {{zero}}\n        {{scale}}\n";
        // Each element dequantizes to (0 - 0) * 1/16 = 0. The result is fp16, so it is cast before
        // being added to the fp32 sum.
        body += statement(f16("1, 16, 64"), "dq",
                          "constexpr_affine_dequantize(quantized_data = q, zero_point = zero, scale = scale, "
                          "axis = int32(0))");
        body += statement(f32("1, 16, 64"), "dq32", "cast(x = dq, dtype = string(\"fp32\"))");
        body += statement(f32(split ? "1, 16, 64" : "1, 1, 16, 64"), "keysumq", "add(x = keysum, y = dq32)");
        sum = "keysumq";
    }
    // The two layouts publish the same values under different output names, which are also the
    // names listed as outputs below.
    const std::string transformer = split ? "transformer_out" : "var_417";
    const std::string eos = split ? "is_eos" : "var_422";
    body += statement(f32("1, 1, 1024"), transformer,
                      "reshape(x = " + sum + ", shape = " + ints({1, 1, 1024}) + ")");

    // End of speech: the table's entry at the position the step fills.
    body += statement(mil::i32("1"), "at", "cast(x = position0, dtype = string(\"int32\"))");
    // The index is the incoming counter of layer 0, not the advanced one: a step called with
    // position 130 returns entry 130.
    body += statement(f32("1"), "logit", "gather(x = eos_table, indices = at, axis = int32(0))");
    std::string logit = "logit";
    if (options.failsFrom) {
        // From that position on, the step reads index 1 of a one-element tensor: the prediction fails.
        body += statement("tensor<bool, [1]>", "late",
                          "greater_equal(x = position0, y = fp32(" + num(*options.failsFrom) + "))");
        // The boolean becomes the index itself: 0 before the limit, which reads the tensor's only
        // element, and 1 from the limit on, which lies outside it.
        body += statement(mil::i32("1"), "latei", "cast(x = late, dtype = string(\"int32\"))");
        body += statement(mil::i32("1"), "nothing",
                          "gather(x = " + ints({0}) + ", indices = latei, axis = int32(0))");
        body += statement(f32("1"), "nothingf", "cast(x = nothing, dtype = string(\"fp32\"))");
        // Adding the gathered value makes the logit depend on that gather. Before the limit it
        // adds 0 and leaves the logit as it was.
        body += statement(f32("1"), "logitf", "add(x = logit, y = nothingf)");
        logit = "logitf";
    }
    body += statement(f32("1, 1, 1"), eos, "reshape(x = " + logit + ", shape = " + ints({1, 1, 1}) + ")");

    std::vector<std::string> outputs;
    // Leaving out an output only removes its name from the list; the statements that compute it
    // stay in the body.
    if (options.transformerOutput) outputs.push_back(transformer);
    if (options.eosOutput) outputs.push_back(eos);
    outputs.insert(outputs.end(), caches.begin(), caches.end());
    std::string parameters = f32("1, 1, 32") + " sequence";
    // Only the joint form replaces NaN elements, so only it takes the beginning latent as an
    // input.
    if (!split) parameters += ", " + f32("32") + " bos_emb";
    parameters += cacheParameters(layers, split);
    // The seed differs by one from the conditioner's, so the two models of a pack do not share a
    // shuffle seed.
    writer.program(
        program(function("main", parameters, body, shuffled(outputs, static_cast<unsigned>(layers) + 1))));
    writer.write();
}

// The result is latent_init plus the scaled first 32 elements of transformer_out, so both inputs
// can be traced in it. At width 32 the sum itself carries the output name; any other width keeps
// the first `width` columns of that sum.
void writeFlowDecoder(const fs::path& bundle, const std::string& outputName, int width) {
    std::string body;
    body += statement(
        f32("1, 32"), "head",
        "slice_by_index(x = transformer_out, begin = " + ints({0, 0}) + ", end = " + ints({1, 32}) + ")");
    body += statement(f32("1, 32"), "lift", "mul(x = head, y = fp32(" + num(flowDecoderScale) + "))");
    const std::string sum = width == 32 ? outputName : "latent";
    body += statement(f32("1, 32"), sum, "add(x = latent_init, y = lift)");
    if (width != 32)
        body += statement(
            f32("1, " + n(width)), outputName,
            "slice_by_index(x = latent, begin = " + ints({0, 0}) + ", end = " + ints({1, width}) + ")");
    BundleWriter writer(bundle);
    writer.program(program(function(
        "main", f32("1, 1024") + " transformer_out, " + f32("1, 32") + " latent_init", body, {outputName})));
    writer.write();
}

// Each audio sample is a latent value plus one element of the upsample state, so a frame shows
// both which latent was decoded and whether the state was carried over from the previous call.
void writeMimiDecoder(const fs::path& bundle, bool halfAudio, int audioWidth) {
    std::string parameters = f32("1, 32") + " latent";
    std::string body;
    body += statement(f32("1, 1, 32"), "latent3", "reshape(x = latent, shape = " + ints({1, 1, 32}) + ")");
    // 60 copies of the 32 values fill the 1920 samples: sample 33 repeats latent value 1.
    body += statement(f32("1, 1, 1920"), "tiled", "tile(x = latent3, reps = " + ints({1, 1, 60}) + ")");
    body += statement(f32("1, 1, 1"), "carry",
                      "slice_by_index(x = upsample_partial, begin = " + ints({0, 0, 0}) +
                          ", end = " + ints({1, 1, 1}) + ")");
    std::string audio = "var_1941";
    // With neither a cut nor a cast to follow, the sum can take the audio output name directly.
    // Otherwise it is called "frame", because a name may be defined only once in the body.
    const bool plain = !halfAudio && audioWidth == 1920;
    body += statement(f32("1, 1, 1920"), plain ? audio : "frame", "add(x = tiled, y = carry)");
    if (!plain) {
        std::string last = "frame";
        // The cut comes before the cast, and `last` tracks which result the final statement has to
        // read: "frame" at full width, "cut" otherwise.
        if (audioWidth != 1920) {
            body += statement(f32("1, 1, " + n(audioWidth)), "cut",
                              "slice_by_index(x = frame, begin = " + ints({0, 0, 0}) +
                                  ", end = " + ints({1, 1, audioWidth}) + ")");
            last = "cut";
        }
        body += halfAudio ? statement(f16("1, 1, " + n(audioWidth)), audio,
                                      "cast(x = " + last + ", dtype = string(\"fp16\"))")
                          : statement(f32("1, 1, " + n(audioWidth)), audio, "identity(x = " + last + ")");
    }
    std::vector<std::string> outputs{audio};
    for (const MimiState& state : mimiStates()) {
        parameters += ", " + f32(dims(state.shape)) + " " + state.input;
        // A state whose input and output share a name is returned as it came in. It needs no
        // statement, and one would define the parameter's name a second time.
        if (state.output != state.input)
            body += statement(f32(dims(state.shape)), state.output,
                              "add(x = " + state.input + ", y = fp32(" + num(state.step) + "))");
        outputs.push_back(state.output);
    }
    BundleWriter writer(bundle);
    // The seed is a constant because the list of states, and so the number of outputs, is the same
    // in every variant.
    writer.program(program(function("main", parameters, body, shuffled(outputs, 5))));
    writer.write();
}

// Both functions work on the same named states: prefill changes those of layer 0, and generate
// reads back what it left there. The states of the other layers are declared in the signatures but
// not touched by either body.
void writePocketState(const fs::path& bundle, int layers, const PocketStateOptions& options) {
    // Picks the element type of the stored states only; the inputs and the arithmetic stay fp32 in
    // both variants.
    const auto stateType = [&](const std::string& shape) {
        return options.halfStates ? f16(shape) : f32(shape);
    };
    const std::string state = "state<" + stateType(kSplitCache) + ">";
    std::string states;
    for (int i = 0; i < layers; ++i)
        states += ", " + state + " k_cache" + n(i) + ", " + state + " v_cache" + n(i);

    // prefill: every key element grows by valid_len, every value element by 1 (so v_cache0 counts the
    // calls); "new_position" = position + valid_len when present.
    std::string prefill;
    std::vector<std::string> prefillOutputs;
    // The sum is computed either way, so prefill has an output even when the option is off. Only
    // the name then differs from the expected one.
    if (options.newPosition) {
        prefill += statement(f32("1"), "new_position", "add(x = position, y = valid_len)");
        prefillOutputs.push_back("new_position");
    } else {
        prefill += statement(f32("1"), "unused", "add(x = position, y = valid_len)");
        prefillOutputs.push_back("unused");
    }
    prefill += statement(stateType(kSplitCache), "k0", "read_state(input = k_cache0)");
    prefill += statement(stateType(kSplitCache), "v0", "read_state(input = v_cache0)");
    // valid_len is fp32, so half-precision states are widened before the additions. The identity
    // branch produces the same names, which lets the following statements serve both variants.
    if (options.halfStates) {
        prefill += statement(f32(kSplitCache), "k0w", "cast(x = k0, dtype = string(\"fp32\"))");
        prefill += statement(f32(kSplitCache), "v0w", "cast(x = v0, dtype = string(\"fp32\"))");
    } else {
        prefill += statement(f32(kSplitCache), "k0w", "identity(x = k0)");
        prefill += statement(f32(kSplitCache), "v0w", "identity(x = v0)");
    }
    prefill += statement(f32(kSplitCache), "k0n", "add(x = k0w, y = valid_len)");
    prefill += statement(f32(kSplitCache), "v0n", "add(x = v0w, y = fp32(1))");
    // The sums return to the state's own element type, because an update has to match the type the
    // state was declared with.
    if (options.halfStates) {
        prefill += statement(f16(kSplitCache), "k0h", "cast(x = k0n, dtype = string(\"fp16\"))");
        prefill += statement(f16(kSplitCache), "v0h", "cast(x = v0n, dtype = string(\"fp16\"))");
    } else {
        prefill += statement(f32(kSplitCache), "k0h", "identity(x = k0n)");
        prefill += statement(f32(kSplitCache), "v0h", "identity(x = v0n)");
    }
    // These updates are what make the change last beyond the call. Starting from zeroed states,
    // prefills with valid_len 3 and 5 leave 8 in every element of k_cache0 and 2 in every element
    // of v_cache0.
    prefill += statement(stateType(kSplitCache), "k0s", "coreml_update_state(state = k_cache0, value = k0h)");
    prefill += statement(stateType(kSplitCache), "v0s", "coreml_update_state(state = v_cache0, value = v0h)");

    // generate: latent_final = latent_init + k_cache0[0] (the noise and the restored voice both show),
    // is_eos = position - eosPosition.
    std::string generate;
    std::vector<std::string> generateOutputs;
    generate += statement(stateType(kSplitCache), "k0", "read_state(input = k_cache0)");
    // A single key element is enough, because prefill adds the same amount to all of them.
    generate += statement(
        stateType("1, 1, 1, 1"), "k0e",
        "slice_by_index(x = k0, begin = " + ints({0, 0, 0, 0}) + ", end = " + ints({1, 1, 1, 1}) + ")");
    generate += options.halfStates
                    ? statement(f32("1, 1, 1, 1"), "k0f", "cast(x = k0e, dtype = string(\"fp32\"))")
                    : statement(f32("1, 1, 1, 1"), "k0f", "identity(x = k0e)");
    generate += statement(f32("1, 1"), "k0r", "reshape(x = k0f, shape = " + ints({1, 1}) + ")");
    // A latent width below 32 drops the trailing noise columns, giving a model whose output shape
    // differs from the usual one.
    generate += statement(f32("1, " + std::to_string(options.latentWidth)), "noise",
                          "slice_by_index(x = latent_init, begin = " + ints({0, 0}) +
                              ", end = " + ints({1, options.latentWidth}) + ")");
    // If k_cache0 holds 8, each column is its noise value plus 8. Turning the option off changes
    // the output's name, not its values.
    generate += statement(f32("1, " + std::to_string(options.latentWidth)),
                          options.latentFinal ? "latent_final" : "latent_other", "add(x = noise, y = k0r)");
    generateOutputs.push_back(options.latentFinal ? "latent_final" : "latent_other");
    // The value is negative before the chosen position, 0 at it and positive after it: with
    // eosPosition 5, positions 4, 5 and 6 give -1, 0 and 1.
    generate += statement(f32("1"), "eos1", "sub(x = position, y = fp32(" + num(options.eosPosition) + "))");
    generate += statement(f32("1, 1, 1"), options.isEos ? "is_eos" : "eos_other",
                          "reshape(x = eos1, shape = " + ints({1, 1, 1}) + ")");
    generateOutputs.push_back(options.isEos ? "is_eos" : "eos_other");

    BundleWriter writer(bundle);
    // Both signatures end with the same `states` text, so the two functions agree on state names
    // and types. Build that text once and reuse it when changing either function.
    writer.program(program(function("prefill",
                                    f32("1, 256, 1024") + " conditioning, " + f32("1") + " valid_len, " +
                                        f32("1") + " position" + states,
                                    prefill, prefillOutputs) +
                           function("generate",
                                    f32("1, 1, 32") + " sequence, " + f32("1, 32") + " latent_init, " +
                                        f32("1") + " position" + states,
                                    generate, generateOutputs)));
    writer.write();
}

namespace {

void writeMimiInitialStates(const fs::path& constantsBin) {
    for (const MimiState& state : mimiStates()) {
        // A state that starts at zero gets no file, so the folder lists only the states with
        // another starting value.
        if (state.initial == 0) continue;
        // The file holds as many floats as the shape has elements, all equal: {1, 16, 4} gives 64.
        // Its name is the state's input name, not its output name.
        std::int64_t count = 1;
        for (const auto dimension : state.shape) count *= dimension;
        writeBytes(constantsBin / "mimi_init_state" / (state.input + ".bin"),
                   floatFileBytes(std::vector<float>(static_cast<std::size_t>(count), state.initial)));
    }
}

// 32768 values are enough for a 32 x 1024 matrix. The multiplier runs from -30 to 30 and repeats
// every 61 values; as neither 32 nor 1024 is a multiple of 61, neighbouring rows of either width
// start at different points of the cycle.
std::vector<float> matrix(float base, float step) {
    std::vector<float> values(32768);
    // The remainder is cast to a signed integer before 30 is subtracted; in unsigned arithmetic
    // the first 30 values of each cycle would wrap to huge numbers.
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = base + step * static_cast<float>(static_cast<int>(k % 61) - 30);
    return values;
}

}  // namespace

std::string remotePath() {
    return aurelon::Repo(aurelon::Repo::pocketTts).remotePath();
}

// Runs from -1.0 to 1.0 in steps of 0.125 and starts again every 17 elements: d = 0 gives -1, d =
// 8 gives 0 and d = 17 gives -1 again.
float transformerPattern(int d) {
    return static_cast<float>(d % 17) * 0.125f - 1.0f;
}

// The number is odd and grows with the layer: layer 0 gives 1, layer 1 gives 3, layer 5 gives 11.
// Sorting the names as text would put layer 5 before layer 1, so a reader has to compare the
// numbers.
std::string cacheOutputName(int layer) {
    return "new_cache_" + n(2 * layer + 1) + "_internal_tensor_assign_2";
}

// Layers 0, 1 and 3 give var_9, var_49 and var_129, which text order would reverse. For
// non-negative layers the number ends in 9, so it cannot clash with var_417 or var_422 in the step
// model.
std::string positionOutputName(int layer) {
    return "var_" + n(9 + 40 * layer);
}

// The three {1, 32, 2} states show the pairing: conv0_prev, res0_conv0_prev and res0_conv1_prev go
// with 7, 31 and 112, while text order would begin with var_112. Reordering the entries or
// renumbering an output can break that match. The list is built once and shared by reference.
const std::vector<MimiState>& mimiStates() {
    // Same-shaped states are paired with outputs by rank: the first in the fixed order gets the output
    // with the lowest trailing number, which text order would give to another.
    static const std::vector<MimiState> states{
        {"upsample_partial", {1, 16, 4}, "var_88", 1.0f, 0.5f},
        {"attn0_cache", {2, 1, 4, 8, 4}, "attn0_cache", 0.0f, 0.0f},
        {"attn0_offset", {1}, "attn0_offset", 0.0f, 0.0f},
        {"attn1_cache", {2, 1, 4, 8, 4}, "var_140", 1.0f, 0.0f},
        {"attn1_offset", {1}, "var_60", 1.0f, 0.0f},
        {"conv0_prev", {1, 32, 2}, "var_7", 1.0f, 0.25f},
        {"conv0_first", {1}, "var_141", 4.0f, 1.0f},
        {"res0_conv0_prev", {1, 32, 2}, "var_31", 2.0f, 0.0f},
        {"res0_conv1_prev", {1, 32, 2}, "var_112", 3.0f, 0.0f},
        {"conv_final_prev", {1, 8, 3}, "var_1001", 5.0f, 0.0f},
    };
    return states;
}

// The factor cycles through nine values from 0.5 to 2.5 times the scale; d = 4 gives 1.5 times the
// scale, d = 9 starts again at 0.5.
float encoderPattern(int d, float scale) {
    return scale * (0.5f + 0.25f * static_cast<float>(d % 9));
}

// Computes in plain code what the model from `writeMimiEncoder` returns for the same options, so
// the two must change together. The input must hold at least 240,000 samples, as all of them are
// read. The arithmetic is in double, so model results in fp32 or fp16 can differ by rounding.
std::vector<double> encoderRows(std::span<const float> input, const EncoderOptions& options) {
    std::vector<double> rows(static_cast<std::size_t>(kFrames) * static_cast<std::size_t>(options.width));
    for (int f = 0; f < kFrames; ++f) {
        double sum = 0;
        for (int s = 0; s < kFrameSize; ++s) sum += input[static_cast<std::size_t>(f * kFrameSize + s)];
        const double mean = sum / kFrameSize;
        // Row f holds the frame's mean times the pattern. A frame of constant 0.2 at scale 1 gives
        // 0.1 in column 0 and 0.3 in column 4.
        for (int d = 0; d < options.width; ++d)
            rows[static_cast<std::size_t>(f) * static_cast<std::size_t>(options.width) +
                 static_cast<std::size_t>(d)] = mean * encoderPattern(d, options.scale);
    }
    return rows;
}

fs::path writeMimiEncoder(const fs::path& bundle, const EncoderOptions& options) {
    BundleWriter writer(bundle);
    std::vector<float> pattern(static_cast<std::size_t>(options.width));
    for (int d = 0; d < options.width; ++d)
        pattern[static_cast<std::size_t>(d)] = encoderPattern(d, options.scale);
    // The leading size of 1 lets the pattern broadcast over all 125 frames in the multiplication
    // below.
    writer.weight("pattern", pattern, {1, options.width}, BundleWriter::WeightType::float32);
    const std::string W = n(options.width);
    std::string body = "        {{pattern}}\n";
    body += statement(f32("125, 1920"), "frames", "reshape(x = audio, shape = " + ints({125, 1920}) + ")");
    // Keeping the reduced axis leaves [125, 1], which broadcasts against the [1, width] pattern to
    // one row per frame.
    body += statement(f32("125, 1"), "means",
                      "reduce_mean(x = frames, axes = " + ints({1}) + ", keep_dims = bool(true))");
    body += statement(f32("125, " + W), "rows", "mul(x = means, y = pattern)");
    std::string shape = "125, " + W;
    std::string last = "rows";
    // The optional leading axis changes the shape only; the values and their order stay the same.
    if (options.rank3) {
        shape = "1, 125, " + W;
        body += statement(f32(shape), "rows3",
                          "reshape(x = rows, shape = " + ints({1, 125, options.width}) + ")");
        last = "rows3";
    }
    // Both branches define the name "conditioning", which the function returns, so the output name
    // does not depend on precision or rank.
    if (options.halfPrecision)
        body += statement(f16(shape), "conditioning", "cast(x = " + last + ", dtype = string(\"fp16\"))");
    else
        body += statement(f32(shape), "conditioning", "identity(x = " + last + ")");
    writer.program(program(function("main", f32("1, 1, 240000") + " audio", body, {"conditioning"})));
    writer.write();
    return writer.path();
}

// The values run from -0.014 to 0.016 around the base of 0.001.
std::vector<float> encoderRecoverPinv() {
    return matrix(0.001f, 0.0005f);
}

// The values run from -0.0095 to 0.0055, a different base and step from the other matrix, so
// mixing up the two files changes the numbers.
std::vector<float> speakerProjWeight() {
    return matrix(-0.002f, 0.00025f);
}

std::string floatFileBytes(const std::vector<float>& values) {
    return SafetensorsFile::floatBytes(values);
}

// These files go directly into the repository folder rather than into a language's subfolder. The
// encoder uses its own scale constant, separate from the one for a pack's encoder.
void writeSharedFiles(const fs::path& repo) {
    writeMimiEncoder(repo / "mimi_encoderv2.mlmodelc", {false, 1024, true, sharedEncoderScale});
    writeBytes(repo / "encoder_recover_pinv.bin", floatFileBytes(encoderRecoverPinv()));
}

// The language decides both the subfolder and the layer count, and that one count is passed to
// each layered model and to the voice, so they agree with each other. The pack's own folder is
// returned, not the repository's.
fs::path writePack(const fs::path& repo, const PackOptions& options) {
    const fs::path root = repo / aurelon::repoSubdirectory(options.language);
    const int layers = aurelon::transformerLayers(options.language);
    fs::create_directories(root);
    if (options.gpu) {
        writeConditioner(root / "cond_prefill.mlmodelc", layers, false, true);
        StepModelOptions step{.eosLogits = options.eosLogits, .failsFrom = options.stepFailsFrom};
        writeFlowlmStep(root / "flowlm_step.mlmodelc", layers, step);
        // The flag is set only after the first step model is written. The second one then shares
        // its logits and failure position and differs just in the added int8 weights.
        step.int8 = true;
        writeFlowlmStep(root / "flowlm_stepv2.mlmodelc", layers, step);
    }
    if (options.ane) {
        writeConditioner(root / "cond_prefill_ane.mlmodelc", layers, true, true);
        writeFlowlmStep(root / "flowlm_step_ane.mlmodelc", layers,
                        {.split = true, .eosLogits = options.eosLogits, .failsFrom = options.stepFailsFrom});
    }
    // The joint and split step models use the same decoder, so it is written once if either of
    // them is present.
    if (options.gpu || options.ane) writeFlowDecoder(root / "flow_decoder_fused.mlmodelc");
    if (options.aneState)
        writePocketState(root / "pocket_state.mlmodelc", layers, {.eosPosition = options.eosPosition});
    writeMimiDecoder(root / "mimi_decoder.mlmodelc");
    if (options.packEncoder)
        writeMimiEncoder(root / "mimi_encoderv3.mlmodelc", {false, 1024, true, packEncoderScale});

    ConstantsBin constants = ConstantsBin::standard();
    std::vector<int> voiceLayers(static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) voiceLayers[static_cast<std::size_t>(i)] = i;
    // The standard set's "alba" always has six layers; it is replaced by a snapshot with layers 0
    // to layers - 1 so that it fits this language's models.
    constants.voices["alba"] = voiceSnapshotFile(voiceLayers, 3).bytes();
    // The reset has to come before the write, which skips absent members but does not delete
    // files.
    if (!options.bosBeforeVoice) constants.bosBeforeVoice.reset();
    const fs::path constantsBin = constants.write(root);
    writeMimiInitialStates(constantsBin);
    if (options.speakerProjection)
        writeBytes(constantsBin / "speaker_proj_weight.bin", floatFileBytes(speakerProjWeight()));
    // These sit beside the pack's regular content. Note that "constants" is a separate folder from
    // the "constants_bin" written above.
    if (options.extras) {
        writeBytes(root / "verify.wav", "RIFF");
        writeBytes(root / "flowlm_step.mlpackage" / "Manifest.json", "{}");
        writeBytes(root / "constants" / "bos_emb.npy", "old");
    }
    return root;
}

// Looks only at the top level of the repository: a folder is added as a whole tree, a file on its
// own, each under its name relative to the repository. A missing repository folder makes the
// iterator throw.
void publish(LocalHub& hub, const fs::path& repo) {
    for (const auto& entry : fs::directory_iterator(repo)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            hub.addTree(remotePath(), entry.path(), name);
        } else {
            // Binary mode keeps the bytes unchanged on platforms that translate line ends in text
            // mode.
            std::ifstream in(entry.path(), std::ios::binary);
            hub.addFile(remotePath(), name, std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
}

}  // namespace testing::pockettts
