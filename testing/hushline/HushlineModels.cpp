/*
 * Builds small Core ML programs as MIL text and writes them as model bundles that tests can load.
 * Each writer function composes a parameter list, a body and a list of output names, then hands
 * them to BundleWriter with input and output declarations that repeat the same names, shapes and
 * element types. A change to a tensor therefore has to be made in the program text and in its
 * declaration together. The rest supports tests that use such models: a cost estimate, a gate that
 * holds predictions on their threads until it is opened, and a predictable sample signal.
 */
#include "testing/hushline/HushlineModels.h"

#include <random>
#include <string>

#include "platform/coreml/MLModel.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::hushline {

namespace {

using mil::ints;

std::string tensor(const std::string& type, std::initializer_list<std::int64_t> shape) {
    return "tensor<" + type + ", " + mil::dims(shape) + ">";
}

// Only the declared shapes are huge; no buffer of that size is made here. Each extent fits in an
// int64, but their product is 2^64, one past the largest unsigned 64-bit value, so a plain 64-bit
// element count wraps to 0.
void writeOversizedHushlineBundle(const std::filesystem::path& bundle) {
    // The shift needs the 64-bit operand: shifting a 32-bit int by 32 is undefined.
    const std::int64_t huge = std::int64_t{1} << 32, lag = 256;
    const std::string inputs = tensor("fp32", {huge, huge});
    const std::string state = tensor("fp32", {1, lag});
    std::string body = mil::let(state, "out_delay", "identity(x = in_delay)");
    body += mil::let(state, "enhanced", "identity(x = in_delay)");
    BundleWriter writer(bundle);
    writer.program(mil::program(inputs + " mic, " + inputs + " ref, " + state + " in_delay", body,
                                "enhanced, out_delay"));
    writer.input({"mic", "MultiArray", "Float32", {huge, huge}});
    writer.input({"ref", "MultiArray", "Float32", {huge, huge}});
    writer.input({"in_delay", "MultiArray", "Float32", {1, lag}});
    writer.output({"enhanced", "MultiArray", "Float32", {1, lag}});
    writer.output({"out_delay", "MultiArray", "Float32", {1, lag}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

}  // namespace

void writeHushlineBundle(const std::filesystem::path& bundle, const HushlineModelOptions& options) {
    // This case wins over every other option, which are then ignored.
    if (options.oversizedInputs) return writeOversizedHushlineBundle(bundle);
    const std::int64_t n = options.samplesPerCall;
    const std::int64_t lag = 256;
    const std::string half = options.halfPrecision ? "fp16" : "fp32";
    const std::string halfName = options.halfPrecision ? "Float16" : "Float32";
    const std::string micName = options.noMic ? "audio" : "mic";
    const bool stateful = !options.stateless;

    // The parameter text follows the same option checks as the writer.input calls below, so both
    // must change together.
    std::string params = (options.flatMic ? tensor("fp32", {n}) : tensor("fp32", {1, n})) + " " + micName +
                         ", " + tensor("fp32", {1, n}) + " ref";
    if (stateful) params += ", " + tensor(half, {1, lag}) + " in_delay";
    if (options.callCounter) params += ", " + tensor("fp32", {1}) + " in_calls";
    if (options.unmatchedState) params += ", " + tensor("fp32", {1, 4}) + " in_echo";

    std::string body;
    // Gives both microphone layouts the shape [1, n], so everything after this step is the same
    // for flat and row input.
    body += mil::let(tensor("fp32", {1, n}), "mic_row",
                     "reshape(x = " + micName + ", shape = " + ints({1, n}) + ")");
    body += mil::let(tensor("fp32", {1, n}), "clean", "sub(x = mic_row, y = ref)");
    std::string outputs;
    // Only "enhanced" is shortened; "out_delay" keeps its 256 samples.
    const std::int64_t enhancedLength = options.shortEnhanced ? n / 2 : n;
    if (stateful) {
        // The fp16 state is widened first because concat needs one element type and the cleaned
        // window is fp32.
        const std::string delay = options.halfPrecision ? "delay32" : "in_delay";
        if (options.halfPrecision)
            body +=
                mil::let(tensor("fp32", {1, lag}), "delay32", "cast(x = in_delay, dtype = string(\"fp32\"))");
        body +=
            mil::let(tensor("fp32", {1, n + lag}), "joined",
                     "concat(values = (" + delay + ", clean), axis = int32(1), interleave = bool(false))");
        // The end index is exclusive. With n = 4096 and full length, "joined" has 4352 samples:
        // this slice takes 0 to 4095, which is the 256 state samples and the first 3840 cleaned
        // ones.
        body += mil::let(tensor("fp32", {1, enhancedLength}), "delayed",
                         "slice_by_index(x = joined, begin = " + ints({0, 0}) +
                             ", end = " + ints({1, enhancedLength}) + ")");
        // Takes the last 256 samples of "joined", 4096 to 4351 for n = 4096. With n = 256 it is
        // the whole cleaned window, and "delayed" is then exactly the old state.
        body += mil::let(
            tensor("fp32", {1, lag}), "tail",
            "slice_by_index(x = joined, begin = " + ints({0, n}) + ", end = " + ints({1, n + lag}) + ")");
        if (options.halfPrecision) {
            body += mil::let(tensor("fp16", {1, enhancedLength}), "enhanced",
                             "cast(x = delayed, dtype = string(\"fp16\"))");
            body +=
                mil::let(tensor("fp16", {1, lag}), "out_delay", "cast(x = tail, dtype = string(\"fp16\"))");
        } else {
            body += mil::let(tensor("fp32", {1, enhancedLength}), "enhanced", "identity(x = delayed)");
            body += mil::let(tensor("fp32", {1, lag}), "out_delay", "identity(x = tail)");
        }
        outputs = "enhanced, out_delay";
    } else {
        // Without state there is no delay, and halfPrecision has no effect: the output stays fp32,
        // as its declaration below does too.
        body += mil::let(tensor("fp32", {1, enhancedLength}), "enhanced",
                         "slice_by_index(x = clean, begin = " + ints({0, 0}) +
                             ", end = " + ints({1, enhancedLength}) + ")");
        outputs = "enhanced";
    }
    if (options.callCounter) {
        // The new count goes out twice, as the next state and as a plain output. A clip whose
        // state starts at 0 reads 1 from its first call.
        body += mil::let(tensor("fp32", {1}), "out_calls", "add(x = in_calls, y = fp32(1))");
        body += mil::let(tensor("fp32", {1}), "calls", "identity(x = out_calls)");
        outputs += ", out_calls, calls";
    }
    if (options.extraOutput) {
        // Averages the undelayed window along its samples; keeping the reduced axis gives [1, 1].
        body += mil::let(tensor("fp32", {1, 1}), "level",
                         "reduce_mean(x = clean, axes = " + ints({1}) + ", keep_dims = bool(true))");
        outputs += ", level";
    }

    BundleWriter writer(bundle);
    writer.program(mil::program(params, body, outputs));
    writer.input({micName, "MultiArray", "Float32",
                  options.flatMic ? std::vector<std::int64_t>{n} : std::vector<std::int64_t>{1, n}});
    writer.input({"ref", "MultiArray", "Float32", {1, n}});
    if (stateful) writer.input({"in_delay", "MultiArray", halfName, {1, lag}});
    if (options.callCounter) writer.input({"in_calls", "MultiArray", "Float32", {1}});
    if (options.unmatchedState) writer.input({"in_echo", "MultiArray", "Float32", {1, 4}});
    writer.output({"enhanced", "MultiArray", stateful ? halfName : "Float32", {1, enhancedLength}});
    if (stateful) writer.output({"out_delay", "MultiArray", halfName, {1, lag}});
    if (options.callCounter) {
        writer.output({"out_calls", "MultiArray", "Float32", {1}});
        writer.output({"calls", "MultiArray", "Float32", {1}});
    }
    if (options.extraOutput) writer.output({"level", "MultiArray", "Float32", {1, 1}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// samplesPerCall must be a positive multiple of 256, since the window is reshaped to [hops, 256]:
// 4096 gives 16 hops, while 300 would give one hop of 256 and not match.
void writeRealisticHushlineBundle(const std::filesystem::path& bundle, std::int64_t samplesPerCall,
                                  std::int64_t width, std::uint32_t seed) {
    const std::int64_t n = samplesPerCall;
    const std::int64_t lag = 256;
    const std::int64_t hops = n / lag;
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // All weights draw from one generator, so the order and sizes of the calls below decide their
    // values; reordering them changes the model for a given seed.
    auto seeded = [&](std::int64_t count, float scale) {
        std::vector<float> values(static_cast<std::size_t>(count));
        for (auto& v : values) v = scale * uniform(generator);
        return values;
    };
    BundleWriter writer(bundle);
    // The linear op takes weights as [outputs, inputs], hence {width, lag} here and {lag, width}
    // on the way back.
    writer.weight("w_in", seeded(width * lag, 0.0625f), {width, lag});
    writer.weight("b_in", seeded(width, 0.1f), {width});
    writer.weight("w_out", seeded(lag * width, 0.04f), {lag, width});
    writer.weight("b_out", seeded(lag, 0.1f), {lag});
    const std::string row = tensor("fp32", {1, n});
    const std::string hidden = tensor("fp32", {hops, width});
    // The names in braces must match those given to writer.weight, and they stand before the
    // linear ops that use them.
    std::string body = "        {{w_in}}\n        {{b_in}}\n        {{w_out}}\n        {{b_out}}\n";
    body += mil::let(row, "clean", "sub(x = mic, y = ref)");
    body += mil::let(tensor("fp32", {1, n + lag}), "joined",
                     "concat(values = (in_delay, clean), axis = int32(1), interleave = bool(false))");
    body += mil::let(row, "delayed",
                     "slice_by_index(x = joined, begin = " + ints({0, 0}) + ", end = " + ints({1, n}) + ")");
    body += mil::let(
        tensor("fp32", {1, lag}), "out_delay",
        "slice_by_index(x = joined, begin = " + ints({0, n}) + ", end = " + ints({1, n + lag}) + ")");
    body += mil::let(tensor("fp32", {hops, lag}), "frames",
                     "reshape(x = clean, shape = " + ints({hops, lag}) + ")");
    body += mil::let(hidden, "projected", "linear(x = frames, weight = w_in, bias = b_in)");
    // The [1, width] state is broadcast over the rows, so every hop of a call gets the same state
    // from the previous call; hops do not feed one another.
    body += mil::let(hidden, "carried", "add(x = projected, y = in_hidden)");
    body += mil::let(hidden, "activated", "tanh(x = carried)");
    body += mil::let(tensor("fp32", {1, width}), "out_hidden",
                     "reduce_mean(x = activated, axes = " + ints({0}) + ", keep_dims = bool(true))");
    body += mil::let(tensor("fp32", {hops, lag}), "correction",
                     "linear(x = activated, weight = w_out, bias = b_out)");
    body += mil::let(row, "flat", "reshape(x = correction, shape = " + ints({1, n}) + ")");
    // Keeps the correction small: at width 512 an unscaled value is at most about 512 * 0.04 + 0.1
    // = 20.58, so at most about 0.021 is added.
    body += mil::let(row, "scaled", "mul(x = flat, y = fp32(0.001))");
    body += mil::let(row, "enhanced", "add(x = delayed, y = scaled)");
    writer.program(mil::program(row + " mic, " + row + " ref, " + tensor("fp32", {1, lag}) + " in_delay, " +
                                    tensor("fp32", {1, width}) + " in_hidden",
                                body, "enhanced, out_delay, out_hidden"));
    writer.input({"mic", "MultiArray", "Float32", {1, n}});
    writer.input({"ref", "MultiArray", "Float32", {1, n}});
    writer.input({"in_delay", "MultiArray", "Float32", {1, lag}});
    writer.input({"in_hidden", "MultiArray", "Float32", {1, width}});
    writer.output({"enhanced", "MultiArray", "Float32", {1, n}});
    writer.output({"out_delay", "MultiArray", "Float32", {1, lag}});
    writer.output({"out_hidden", "MultiArray", "Float32", {1, width}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// Counts two operations per multiply-add for the two projections only, leaving out biases, tanh
// and the delay. For 4096 samples and width 512: 4 * 256 * 512 * 16 = 8388608. The integer
// division drops a partial hop.
double realisticHushlineFlops(std::int64_t samplesPerCall, std::int64_t width) {
    return 2.0 * 2.0 * 256.0 * static_cast<double>(width) * static_cast<double>(samplesPerCall / 256);
}

void PredictionGate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

// Needs no notification, as nothing waits for the gate to close. A held call that has not yet
// rechecked the flag after open() stays held if close() gets in first.
void PredictionGate::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

// The total never goes down, so it includes calls that have already passed; a count already
// reached returns at once.
void PredictionGate::waitForArrivals(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ >= count; });
}

std::size_t PredictionGate::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

PredictionGate::Predict PredictionGate::predictor() {
    return [this](const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input) {
        {
            // The arrival is counted and announced before the wait, so a test can see a call that
            // is still held. Waiting releases the mutex, which lets other calls arrive and open()
            // run.
            std::unique_lock lock(mutex_);
            ++arrivals_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        // Runs outside the lock, so released predictions can overlap and the gate stays usable
        // meanwhile.
        return model.prediction(input);
    };
}

std::vector<float> ramp(std::size_t count, std::int64_t start) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Values rise by 1/64 from -8 to 7.984375 and repeat every 1024 samples, so a shift by a
        // multiple of 1024 does not show. The default start of 1 gives (1 - 512) / 64 = -7.984375
        // first.
        const std::int64_t k = (start + static_cast<std::int64_t>(i)) % 1024;
        values[i] = static_cast<float>(k - 512) / 64.0f;
    }
    return values;
}

}  // namespace testing::hushline
