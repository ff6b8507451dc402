/*
 * Writes a folder of small Core ML bundles and a vocab.json that act out a script: the tone found
 * in an encoder frame selects a row of lookup tables, and that row decides which tokens come out.
 * The encoder puts a symbol's two values in channels 0 and 1, the prediction network keeps the
 * last fed token as bits in the signs of its state, and the joint compares the two to pick the
 * next token. writeModelSet calls one writer per bundle, which registers weights, assembles the
 * program as text and declares its inputs. The text fragments connect by value name alone, so
 * renaming a value means changing its readers too.
 */
#include "testing/eou/EouModelSet.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::eou {

namespace fs = std::filesystem;
using W = BundleWriter::WeightType;

namespace {

namespace ts = testing::streaming;

// The joint's program text writes this count out as 11 in its slice shapes, so the two have to
// agree. Eleven bits hold ids up to 2047, enough for the largest id the joint compares with, 1026.
constexpr int kBits = ts::kTokenBits;
constexpr float kSilenceLevel = -4.0f;     // mean log-mel a tone must pass to count
constexpr std::int64_t kSmallLstm = 16;    // LSTM units of a small set (the rest of the state is zero)
// Used for the declared inputs; the encoder's program text spells the same 17 in its cache shapes
// and has to change with it.
constexpr std::int64_t kCacheLayers = 17;  // the fixed cache shapes of the model family

std::string str(std::int64_t value) {
    return ts::number(value);
}

std::string header() {
    return ts::milHeader();
}

std::string shape3(std::int64_t a, std::int64_t b, std::int64_t c) {
    return ts::shapeText({a, b, c});
}

std::vector<float> seeded(std::size_t count, std::uint32_t seed, float scale) {
    return ts::seededValues(count, seed, scale);
}

// The encoder, joint and fused writers all take the channel count from here, so that one frame of
// "encoded_output" fits "encoder_step". A set written with mixed options would not fit together.
std::int64_t encoderWidth(const ModelSetOptions& options) {
    return options.realWidths ? kRealWidth : kSmallWidth;
}

// Decides how much of the state the LSTM really uses. The inputs and outputs stay kStateWidth wide
// in both cases, so callers see the same state shapes for a small set and a real one.
std::int64_t lstmUnits(const ModelSetOptions& options) {
    return options.realWidths ? kStateWidth : kSmallLstm;
}

// ----- encoder -----

void writeEncoder(const fs::path& bundle, const ModelSetScript& script, const ModelSetOptions& options) {
    // These short names are used in the shapes below: K tones, M mel frames in, T encoder frames
    // out, F mel frames per encoder frame, P mel frames carried over in the pre-cache, D encoder
    // channels.
    const Geometry g = geometryOf(options.chunkSize);
    const std::int64_t K = kTones, M = g.melFrames, T = g.encoderFrames, F = g.melPerFrame,
                       P = g.preCacheSize;
    const std::int64_t D = encoderWidth(options);
    BundleWriter writer(bundle);

    // Lookup tables with K + 1 rows: one per tone and a last one, row K, for silence. The loop
    // therefore runs up to and including K.
    std::vector<std::int32_t> guard;
    std::vector<float> tableA, tableB, countMask;
    for (int tone = 0; tone <= K; ++tone) {
        Symbol symbol;  // silence (row K) and tones without a symbol: blank
        if (tone < K && tone < static_cast<int>(script.symbols.size())) symbol = script.symbols[tone];
        // A second index is looked up before "unit" is read. For an ordinary tone it is the tone's
        // own row, but for a failEncoder symbol it is K + 1, one past the last row of "unit", so
        // the lookup goes out of range when that tone occurs and not before.
        guard.push_back(symbol.kind == Symbol::Kind::failEncoder ? static_cast<std::int32_t>(K + 1) : tone);
        tableA.push_back(static_cast<float>(symbol.first));
        tableB.push_back(static_cast<float>(symbol.second));
        // Marks the tones that answer with the call counter in place of a table value. The program
        // computes a = a0 * (ok - isCount) + isCount * calls: with isCount 1 the table part is
        // multiplied by 0 and a equals calls, with isCount 0 it is a0.
        countMask.push_back(symbol.kind == Symbol::Kind::callCount ? 1.0f : 0.0f);
    }
    writer.weight("guard", guard, {K + 1}, W::int32);
    // All ones, so that "ok" is 1 for each valid row. Because "ok" enters the formula for a, the
    // encoder's output depends on the guarded lookup, while the value itself is left unchanged.
    writer.weight("unit", std::vector<float>(K + 1, 1.0f), {K + 1}, W::float32);
    writer.weight("tableA", tableA, {K + 1}, W::float32);
    writer.weight("tableB", tableB, {K + 1}, W::float32);
    writer.weight("countMask", countMask, {K + 1}, W::float32);
    // Spreads the single call counter over the T frames, which gives channel 2 the same count in
    // each frame whatever the tone is.
    writer.weight("ones", std::vector<float>(T, 1.0f), {1, 1, T}, W::float32);
    // Channels 0 to 2 carry the first value, the second value and the call count; zeros fill the
    // other D - 3. The width must therefore be more than 3.
    writer.weight("padding", std::vector<float>((D - 3) * T, 0.0f), {1, D - 3, T}, W::float32);

    // Table lookups give one value per frame, [1, T]. They are reshaped to [1, 1, T] so that they
    // can be stacked as rows along the channel axis.
    const std::string T2 = "[1, " + str(T) + "]", T3 = shape3(1, 1, T);
    // The tone detection text comes first because the lookups read "pick", the row index of each
    // frame, which is not defined by any statement below. It must hold values from 0 to K in the
    // shape [1, T].
    std::string body =
        ts::toneDetectionStatements(writer, "audio_signal", M, 0, T, F, kSilenceLevel) +
        R"(        {{guard}}
        {{unit}}
        {{tableA}}
        {{tableB}}
        {{countMask}}
        {{ones}}
        {{padding}}
        tensor<int32, )" +
        T2 +
        R"(> guarded = gather(x = guard, indices = pick, axis = int32(0))[name = string("guarded")];
        tensor<fp32, )" +
        T2 +
        R"(> ok = gather(x = unit, indices = guarded, axis = int32(0))[name = string("ok")];
        tensor<fp32, )" +
        T2 +
        R"(> a0 = gather(x = tableA, indices = pick, axis = int32(0))[name = string("a0")];
        tensor<fp32, )" +
        T2 +
        R"(> b = gather(x = tableB, indices = pick, axis = int32(0))[name = string("b")];
        tensor<fp32, )" +
        T2 +
        R"(> isCount = gather(x = countMask, indices = pick, axis = int32(0))[name = string("isCount")];
        tensor<fp32, [1]> calls = cast(x = cache_last_channel_len, dtype = string("fp32"))[name = string("calls")];
        tensor<fp32, )" +
        T2 +
        R"(> countPart = mul(x = isCount, y = calls)[name = string("countPart")];
        tensor<fp32, )" +
        T2 +
        R"(> keep = sub(x = ok, y = isCount)[name = string("keep")];
        tensor<fp32, )" +
        T2 +
        R"(> tablePart = mul(x = a0, y = keep)[name = string("tablePart")];
        tensor<fp32, )" +
        T2 +
        R"(> a = add(x = tablePart, y = countPart)[name = string("a")];
        tensor<fp32, )" +
        T3 + R"(> aRow = reshape(x = a, shape = tensor<int32, [3]>()" + T3 + R"())[name = string("aRow")];
        tensor<fp32, )" +
        T3 + R"(> bRow = reshape(x = b, shape = tensor<int32, [3]>()" + T3 + R"())[name = string("bRow")];
        tensor<fp32, )" +
        T3 +
        R"(> countRow = mul(x = ones, y = calls)[name = string("countRow")];
)";
    const std::string DT = shape3(1, D, T);
    // The output has to be called "encoded_output" in both cases. With work layers the stacked
    // rows are only an intermediate value, so they take another name and leave that one to the sum
    // at the end of the work.
    const std::string scripted = options.encoderWorkLayers > 0 ? "scripted" : "encoded_output";
    body += "        tensor<fp32, " + DT + "> " + scripted +
            " = concat(values = (aRow, bRow, countRow, padding), axis = int32(1))[name = string(\"" +
            scripted + "\")];\n";
    // Optional computation that costs time like a larger encoder without changing the result. It
    // is a chain of residual layers, work(l+1) = work(l) + linear(relu(linear(work(l)))), whose
    // end is multiplied by zero and added to the scripted rows.
    if (options.encoderWorkLayers > 0) {
        if (!options.realWidths) throw std::invalid_argument("encoder work needs real widths");
        const std::int64_t Wd = options.encoderWorkWidth;
        // A linear layer acts on the last axis, so the channels are moved from the middle to the
        // end for the work and moved back afterwards.
        const std::string TD = shape3(1, T, D), TW = shape3(1, T, Wd);
        body += "        tensor<fp32, " + TD +
                "> work0 = transpose(x = scripted, perm = tensor<int32, [3]>([0, 2, 1]))[name = "
                "string(\"work0\")];\n";
        for (std::int64_t l = 0; l < options.encoderWorkLayers; ++l) {
            const std::string n = str(l), next = str(l + 1);
            // Each layer takes three seeds in a row: layer 0 uses 100 to 102, layer 1 uses 103 to
            // 105. No two work weights share a seed, and the joint's seeds 7 to 12 stay clear of
            // them.
            const auto salt = static_cast<std::uint32_t>(100 + 3 * l);
            // Weight shapes are {outputs, inputs}: the first layer maps D channels to Wd, the
            // second maps them back to D, so that the result can be added to its own input.
            writer.weight("workIn" + n, seeded(static_cast<std::size_t>(Wd * D), salt, 0.04f), {Wd, D});
            writer.weight("workInBias" + n, seeded(static_cast<std::size_t>(Wd), salt + 1, 0.1f), {Wd});
            writer.weight("workOut" + n, seeded(static_cast<std::size_t>(D * Wd), salt + 2, 0.02f), {D, Wd});
            body += "        {{workIn" + n + "}}\n        {{workInBias" + n + "}}\n        {{workOut" + n +
                    "}}\n";
            body += "        tensor<fp32, " + TW + "> workH" + n + " = linear(x = work" + n +
                    ", weight = workIn" + n + ", bias = workInBias" + n + ")[name = string(\"workH" + n +
                    "\")];\n";
            body += "        tensor<fp32, " + TW + "> workR" + n + " = relu(x = workH" + n +
                    ")[name = string(\"workR" + n + "\")];\n";
            body += "        tensor<fp32, " + TD + "> workO" + n + " = linear(x = workR" + n +
                    ", weight = workOut" + n + ")[name = string(\"workO" + n + "\")];\n";
            body += "        tensor<fp32, " + TD + "> work" + next + " = add(x = work" + n + ", y = workO" +
                    n + ")[name = string(\"work" + next + "\")];\n";
        }
        const std::string last = "work" + str(options.encoderWorkLayers);
        body += "        tensor<fp32, " + DT + "> workT = transpose(x = " + last +
                ", perm = tensor<int32, [3]>([0, 2, 1]))[name = string(\"workT\")];\n";
        // Zero times a finite number is zero, so the scripted values survive the sum. This holds
        // as long as the work stays finite, since zero times infinity is NaN; keep that in mind
        // when raising the weight scales or the layer count.
        body += "        tensor<fp32, " + DT +
                "> workZero = mul(x = workT, y = fp32(0))[name = string(\"workZero\")];\n";
        body += "        tensor<fp32, " + DT +
                "> encoded_output = add(x = scripted, y = workZero)[name = string(\"encoded_output\")];\n";
    }
    // The next pre-cache is the last P frames of the old cache followed by the new audio. The
    // slice starts at M because the joined length is P + M: with P = 16 and M = 17, frames 17 to
    // 32 of 33 are kept. If M is less than P, the newest part of the old cache stays in.
    body += "        tensor<fp32, [1, 128, " + str(P + M) +
            "]> history = concat(values = (pre_cache, audio_signal), axis = int32(2))[name = "
            "string(\"history\")];\n";
    body += "        tensor<fp32, [1, 128, " + str(P) +
            "]> new_pre_cache = slice_by_size(x = history, begin = tensor<int32, [3]>([0, 0, " + str(M) +
            "]), size = tensor<int32, [3]>([1, 128, " + str(P) + "]))[name = string(\"new_pre_cache\")];\n";
    // The two large caches pass through untouched. The length goes up by one per call and doubles
    // as the call counter: fed with 0 at first and then with its own output, the third call sees
    // 2. A caller that drops or resets this state therefore shows up in the count.
    body +=
        "        tensor<fp32, [17, 1, 70, 512]> new_cache_last_channel = identity(x = "
        "cache_last_channel)[name = "
        "string(\"new_cache_last_channel\")];\n"
        "        tensor<fp32, [17, 1, 512, 8]> new_cache_last_time = identity(x = cache_last_time)[name = "
        "string(\"new_cache_last_time\")];\n"
        "        tensor<int32, [1]> new_cache_last_channel_len = add(x = cache_last_channel_len, y = "
        "int32(1))[name = "
        "string(\"new_cache_last_channel_len\")];\n";

    std::string outputs;
    // An omitted output is still computed and just not returned. The separator depends on whether
    // anything was listed before, so leaving out the first name does not produce a leading comma.
    for (const char* name : {"encoded_output", "new_pre_cache", "new_cache_last_channel",
                             "new_cache_last_time", "new_cache_last_channel_len"}) {
        if (options.omittedEncoderOutputs.count(name)) continue;
        outputs += (outputs.empty() ? "" : ", ") + std::string(name);
    }
    writer.program(
        header() + "    func main<ios17>(tensor<fp32, [1, 128, " + str(M) +
        "]> audio_signal, tensor<int32, [1]> audio_length, tensor<fp32, [1, 128, " + str(P) +
        "]> pre_cache, tensor<fp32, [17, 1, 70, 512]> cache_last_channel, tensor<fp32, [17, 1, 512, 8]> "
        "cache_last_time, tensor<int32, [1]> cache_last_channel_len) {\n" +
        body + "    } -> (" + outputs + ");\n}\n");
    // The inputs are declared a second time for the bundle's description. Names, types and shapes
    // must match the parameters of main above; the same holds for the other writers.
    writer.input({"audio_signal", "MultiArray", "Float32", {1, 128, M}});
    writer.input({"audio_length", "MultiArray", "Int32", {1}});
    writer.input({"pre_cache", "MultiArray", "Float32", {1, 128, P}});
    writer.input({"cache_last_channel", "MultiArray", "Float32", {kCacheLayers, 1, 70, 512}});
    writer.input({"cache_last_time", "MultiArray", "Float32", {kCacheLayers, 1, 512, 8}});
    writer.input({"cache_last_channel_len", "MultiArray", "Int32", {1}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// ----- prediction network and joint -----

// The LSTM weights that write the bits of the fed token into the signs of the first units.
void addLstmWeights(BundleWriter& writer, std::int64_t units) {
    ts::addTokenBitsLstmWeights(writer, units, kVocabularySize);
    // lstmStatements emits the matching {{statePadding}} marker under the same condition. Change
    // both together, or the marker and the weight no longer go in pairs.
    if (units < kStateWidth)
        writer.weight("statePadding", std::vector<float>(static_cast<std::size_t>(kStateWidth - units), 0.0f),
                      {1, 1, kStateWidth - units}, W::float32);
}

// Statements from "targets", "h_in" and "c_in" to "h_out", "c_out" and the [1, 640, 1] "decoderStep".
std::string lstmStatements(std::int64_t units) {
    const std::string U = str(units), U3 = shape3(1, 1, units), S3 = shape3(1, 1, kStateWidth);
    // The LSTM takes the first units of the incoming state and ignores the rest. In a small set
    // that is 16 of 640 values, and the 624 behind them have no effect on the result.
    std::string text =
        R"(        tensor<fp32, )" + U3 +
        R"(> h3 = slice_by_size(x = h_in, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>()" +
        U3 + R"())[name = string("h3")];
        tensor<fp32, )" +
        U3 +
        R"(> c3 = slice_by_size(x = c_in, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>()" +
        U3 + R"())[name = string("c3")];
        tensor<fp32, [1, )" +
        U + R"(]> h0 = reshape(x = h3, shape = tensor<int32, [2]>([1, )" + U + R"(]))[name = string("h0")];
        tensor<fp32, [1, )" +
        U + R"(]> c0 = reshape(x = c3, shape = tensor<int32, [2]>([1, )" + U + R"(]))[name = string("c0")];
)" + ts::tokenBitsLstmStatements("targets", units, "h0", "c0");
    // Brings the new state "hn" and "cn" back to full width, with zeros behind the used units. The
    // token bits sit in the first units, so padding at the end leaves them where the joint looks
    // for them.
    if (units < kStateWidth) {
        text += "        {{statePadding}}\n";
        text += "        tensor<fp32, " + S3 +
                "> h_out = concat(values = (hn, statePadding), axis = int32(2))[name = string(\"h_out\")];\n";
        text += "        tensor<fp32, " + S3 +
                "> c_out = concat(values = (cn, statePadding), axis = int32(2))[name = string(\"c_out\")];\n";
    } else {
        text += "        tensor<fp32, " + S3 + "> h_out = identity(x = hn)[name = string(\"h_out\")];\n";
        text += "        tensor<fp32, " + S3 + "> c_out = identity(x = cn)[name = string(\"c_out\")];\n";
    }
    // Two of the three axes have length 1, so the reshape keeps the order of the 640 values and
    // acts like a transpose.
    text +=
        "        tensor<fp32, [1, 640, 1]> decoderStep = reshape(x = h_out, shape = tensor<int32, [3]>([1, "
        "640, "
        "1]))[name = string(\"decoderStep\")];\n";
    return text;
}

// Registers what jointStatements reads. The real projection weights are added under the same
// realWidths condition as the statements that use them.
void addJointWeights(BundleWriter& writer, const ModelSetOptions& options) {
    std::vector<float> powers(kBits);
    for (int bit = 0; bit < kBits; ++bit)
        powers[static_cast<std::size_t>(bit)] = static_cast<float>(1 << bit);
    // The weights 1, 2, 4 up to 1024, lowest bit first, turn the state's signs back into a number:
    // with units 0 and 2 positive and the others not, the sum is 1 + 4 = 5.
    writer.weight("powers", powers, {1, kBits, 1}, W::float32);
    // One entry per vocabulary id, all ones. A scripted first value past the last id makes the
    // joint's lookup go out of range, while a valid one multiplies the token by 1.
    writer.weight("valid", std::vector<float>(kVocabularySize, 1.0f), {kVocabularySize}, W::float32);
    if (options.realWidths) {
        const std::int64_t D = kRealWidth, H = kStateWidth, V = kVocabularySize;
        writer.weight("encW", seeded(static_cast<std::size_t>(H * D), 7, 0.04f), {H, D});
        writer.weight("encB", seeded(static_cast<std::size_t>(H), 8, 0.1f), {H});
        writer.weight("decW", seeded(static_cast<std::size_t>(H * H), 9, 0.04f), {H, H});
        writer.weight("decB", seeded(static_cast<std::size_t>(H), 10, 0.1f), {H});
        writer.weight("outW", seeded(static_cast<std::size_t>(V * H), 11, 0.04f), {V, H});
        writer.weight("outB", seeded(static_cast<std::size_t>(V), 12, 0.1f), {V});
    }
}

// Statements from "encoder_step" and the decoder step named `decoderStep` to "token_id".
std::string jointStatements(const std::string& decoderStep, const ModelSetOptions& options) {
    // If the last fed token differs from the frame's first value, the answer is the first value;
    // if it is equal, the answer is the second. With first 5 and second 1026, a state holding 1026
    // gives 5, and after 5 is fed the same frame gives 1026. One exception: first 1024 with a
    // state holding 1026 gives 1026. The values are small whole numbers, so comparing them as
    // floats is exact.
    std::string text =
        R"(        {{powers}}
        {{valid}}
        tensor<fp32, [1, 1, 1]> first = slice_by_size(x = encoder_step, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 1]))[name = string("first")];
        tensor<fp32, [1, 1, 1]> second = slice_by_size(x = encoder_step, begin = tensor<int32, [3]>([0, 1, 0]), size = tensor<int32, [3]>([1, 1, 1]))[name = string("second")];
        tensor<fp32, [1, 11, 1]> bits = slice_by_size(x = )" +
        decoderStep +
        R"(, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 11, 1]))[name = string("bits")];
        tensor<bool, [1, 11, 1]> on = greater(x = bits, y = fp32(0))[name = string("on")];
        tensor<fp32, [1, 11, 1]> onValue = cast(x = on, dtype = string("fp32"))[name = string("onValue")];
        tensor<fp32, [1, 11, 1]> weighted = mul(x = onValue, y = powers)[name = string("weighted")];
        tensor<fp32, [1, 1, 1]> last = reduce_sum(x = weighted, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))[name = string("last")];
        tensor<bool, [1, 1, 1]> same = equal(x = last, y = first)[name = string("same")];
        tensor<fp32, [1, 1, 1]> turned = select(cond = same, a = second, b = first)[name = string("turned")];
        tensor<bool, [1, 1, 1]> ends = equal(x = first, y = fp32(1024))[name = string("ends")];
        tensor<bool, [1, 1, 1]> fresh = equal(x = last, y = fp32(1026))[name = string("fresh")];
        tensor<bool, [1, 1, 1]> unstarted = logical_and(x = ends, y = fresh)[name = string("unstarted")];
        tensor<fp32, [1, 1, 1]> chosen = select(cond = unstarted, a = fp32(1026), b = turned)[name = string("chosen")];
        tensor<int32, [1, 1, 1]> firstIndex = cast(x = first, dtype = string("int32"))[name = string("firstIndex")];
        tensor<fp32, [1, 1, 1]> ok = gather(x = valid, indices = firstIndex, axis = int32(0))[name = string("ok")];
)";
    // Names the value that becomes "token_id". The real-width branch replaces it with its own last
    // value, which makes the token depend on the extra work.
    std::string decided = "checked";
    // The factor is 1 for a valid id. Multiplying it in ties the vocabulary lookup to the output,
    // so the lookup is part of computing the token.
    text +=
        "        tensor<fp32, [1, 1, 1]> checked = mul(x = chosen, y = ok)[name = string(\"checked\")];\n";
    // Runs projections, a relu and an argmax over 1027 logits at full size, then cancels the
    // result. The argmax is an index and so always finite; times zero it adds exactly 0, and the
    // token stays the scripted one.
    if (options.realWidths) {
        text += R"(        {{encW}}
        {{encB}}
        {{decW}}
        {{decB}}
        {{outW}}
        {{outB}}
        tensor<fp32, [1, 512]> e = reshape(x = encoder_step, shape = tensor<int32, [2]>([1, 512]))[name = string("e")];
        tensor<fp32, [1, 640]> d = reshape(x = )" +
                decoderStep + R"(, shape = tensor<int32, [2]>([1, 640]))[name = string("d")];
        tensor<fp32, [1, 640]> ep = linear(x = e, weight = encW, bias = encB)[name = string("ep")];
        tensor<fp32, [1, 640]> dp = linear(x = d, weight = decW, bias = decB)[name = string("dp")];
        tensor<fp32, [1, 640]> s = add(x = ep, y = dp)[name = string("s")];
        tensor<fp32, [1, 640]> r = relu(x = s)[name = string("r")];
        tensor<fp32, [1, 1027]> logits = linear(x = r, weight = outW, bias = outB)[name = string("logits")];
        tensor<int32, [1, 1]> best = reduce_argmax(x = logits, axis = int32(1), keep_dims = bool(true))[name = string("best")];
        tensor<fp32, [1, 1]> bestValue = cast(x = best, dtype = string("fp32"))[name = string("bestValue")];
        tensor<fp32, [1, 1, 1]> best3 = reshape(x = bestValue, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("best3")];
        tensor<fp32, [1, 1, 1]> nothing = mul(x = best3, y = fp32(0))[name = string("nothing")];
        tensor<fp32, [1, 1, 1]> worked = add(x = checked, y = nothing)[name = string("worked")];
)";
        decided = "worked";
    }
    text += "        tensor<int32, [1, 1, 1]> token_id = cast(x = " + decided +
            ", dtype = string(\"int32\"))[name = string(\"token_id\")];\n";
    return text;
}

// Shared by the separate decoder and the fused model, so that both take the state in the same
// shape. The 640 has to equal kStateWidth, which the input declarations use.
const char* kStateInputs = "tensor<fp32, [1, 1, 640]> h_in, tensor<fp32, [1, 1, 640]> c_in";

void writeDecoder(const fs::path& bundle, const ModelSetOptions& options) {
    const std::int64_t units = lstmUnits(options);
    const std::int64_t steps = options.decoderSteps;
    // The last step carries the real output, so there is no meaningful program with fewer than
    // one.
    if (steps < 1) throw std::invalid_argument("the prediction output needs at least one step");
    BundleWriter writer(bundle);
    addLstmWeights(writer, units);
    std::string body = lstmStatements(units);
    const std::string out = "[1, 640, " + str(steps) + "]";
    if (steps == 1) {
        body +=
            "        tensor<fp32, [1, 640, 1]> decoder = identity(x = decoderStep)[name = "
            "string(\"decoder\")];\n";
    } else {
        // With several steps only the last holds the token; the ones before it have all signs
        // flipped. A reader that takes the wrong step gets the inverted bits, for example 2047 - 5
        // = 2042 in place of 5, and so cannot pass unnoticed.
        body +=
            "        tensor<fp32, [1, 640, 1]> negated = mul(x = decoderStep, y = fp32(-1))[name = "
            "string(\"negated\")];\n";
        std::string values;
        // Adds steps - 1 negated copies, each with its own separator: three steps give (negated,
        // negated, decoderStep).
        for (std::int64_t s = 0; s + 1 < steps; ++s) values += "negated, ";
        body += "        tensor<fp32, " + out + "> decoder = concat(values = (" + values +
                "decoderStep), axis = int32(2))[name = string(\"decoder\")];\n";
    }
    writer.program(header() +
                   "    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, " +
                   kStateInputs + ") {\n" + body + "    } -> (decoder, h_out, c_out);\n}\n");
    writer.input({"targets", "MultiArray", "Int32", {1, 1}});
    writer.input({"target_length", "MultiArray", "Int32", {1}});
    writer.input({"h_in", "MultiArray", "Float32", {1, 1, kStateWidth}});
    writer.input({"c_in", "MultiArray", "Float32", {1, 1, kStateWidth}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// Takes a single encoder frame and a single decoder step. The parameter is called "decoder_step",
// and that name is handed to jointStatements; the fused model passes its internal value instead.
void writeJoint(const fs::path& bundle, const ModelSetOptions& options) {
    const std::int64_t D = encoderWidth(options);
    BundleWriter writer(bundle);
    addJointWeights(writer, options);
    writer.program(header() + "    func main<ios17>(tensor<fp32, " + shape3(1, D, 1) +
                   "> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step) {\n" +
                   jointStatements("decoder_step", options) + "    } -> (token_id);\n}\n");
    writer.input({"encoder_step", "MultiArray", "Float32", {1, D, 1}});
    writer.input({"decoder_step", "MultiArray", "Float32", {1, kStateWidth, 1}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// Joins the same two fragments into one program, so it decides like the decoder and joint run one
// after the other. The joint part sees the state after "targets" has been fed, not the incoming
// one. Both fragments share one scope here, so a value name added to one must not occur in the
// other.
void writeFused(const fs::path& bundle, const ModelSetOptions& options) {
    const std::int64_t D = encoderWidth(options);
    BundleWriter writer(bundle);
    addLstmWeights(writer, lstmUnits(options));
    addJointWeights(writer, options);
    // Leaves "h_out" out of the returned values only; the joint part still needs it, since
    // "decoderStep" is made from it.
    const std::string outputs = options.fusedWithoutHOut ? "token_id, c_out" : "token_id, h_out, c_out";
    writer.program(header() + "    func main<ios17>(tensor<int32, [1, 1]> targets, " + kStateInputs +
                   ", tensor<fp32, " + shape3(1, D, 1) + "> encoder_step) {\n" +
                   lstmStatements(lstmUnits(options)) + jointStatements("decoderStep", options) +
                   "    } -> (" + outputs + ");\n}\n");
    writer.input({"targets", "MultiArray", "Int32", {1, 1}});
    writer.input({"h_in", "MultiArray", "Float32", {1, 1, kStateWidth}});
    writer.input({"c_in", "MultiArray", "Float32", {1, 1, kStateWidth}});
    writer.input({"encoder_step", "MultiArray", "Float32", {1, D, 1}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

}  // namespace

// The rows fill Geometry by position, so their order must follow its members. A new chunk size
// needs a row here and an entry in allChunkSizes.
Geometry geometryOf(ChunkSize size) {
    Geometry g;
    switch (size) {
        case ChunkSize::ms160:
            g = {2560, 1280, 17, 2, 16, 4, 4, 640, "160ms"};
            break;
        case ChunkSize::ms320:
            g = {10080, 5120, 64, 4, 9, 8, 8, 1280, "320ms"};
            break;
        case ChunkSize::ms1280:
            g = {20480, 20480, 129, 16, 16, 16, 8, 1280, "1280ms"};
            break;
    }
    return g;
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<ChunkSize>& allChunkSizes() {
    static const std::vector<ChunkSize> sizes{ChunkSize::ms160, ChunkSize::ms320, ChunkSize::ms1280};
    return sizes;
}

std::int64_t toneBand(int tone) {
    return ts::toneBand(tone);
}

std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script) {
    std::map<std::int32_t, std::string> vocabulary;
    for (std::int32_t id = 0; id < kEouId; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    vocabulary[kEouId] = "<EOU>";
    vocabulary[1025] = "<unk>";
    vocabulary[kBlankId] = "<blank>";
    for (const auto& [id, piece] : script.pieces) vocabulary[id] = piece;
    return vocabulary;
}

std::string vocabularyJson(const ModelSetScript& script) {
    // Given text is returned word for word and never parsed, so a script can also supply a
    // vocabulary that is not valid JSON. Its pieces are not used then.
    if (script.vocabularyText) return *script.vocabularyText;
    nlohmann::json json = nlohmann::json::object();
    // JSON object keys are strings, so ids are written as decimal text. The object sorts them as
    // text, which puts "10" before "2"; readers must go by key and not by position.
    for (const auto& [id, piece] : vocabularyOf(script)) json[std::to_string(id)] = piece;
    return json.dump();
}

WrittenModelSet writeModelSet(const fs::path& folder, const ModelSetScript& script,
                              const ModelSetOptions& options) {
    // Each symbol needs a tone of its own. Without this check the encoder's table loop would stop
    // at the last tone and drop the extra symbols silently. It runs before anything is created on
    // disk.
    if (static_cast<int>(script.symbols.size()) > kTones)
        throw std::invalid_argument("a set spells at most " + std::to_string(kTones) + " symbols");
    WrittenModelSet written;
    written.folder = folder;
    // The writers check their own options, so an exception from one of them leaves the folder and
    // whatever was written before it in place.
    fs::create_directories(folder);
    writeEncoder(folder / "streaming_encoder.mlmodelc", script, options);
    writeDecoder(folder / "decoder.mlmodelc", options);
    writeJoint(folder / "joint_decision.mlmodelc", options);
    // Names are relative to the folder. The fused bundle is listed only when it was written, so
    // the list matches the folder's new contents.
    written.files = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"};
    if (options.fused) {
        writeFused(folder / "decoder_joint_decision_fused.mlmodelc", options);
        written.files.push_back("decoder_joint_decision_fused.mlmodelc");
    }
    ts::writeTextFile(folder / "vocab.json", vocabularyJson(script));
    written.files.push_back("vocab.json");
    return written;
}

}  // namespace testing::eou
