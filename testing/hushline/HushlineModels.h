#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::coreml {
class MLModel;
class MLFeatureProvider;
}  // namespace platform::coreml

namespace testing::hushline {

// A scripted HushlineVQE model in the real bundle format, with the tensor names the stream reads:
//
//   "mic", "ref"      [1, N] fp32 (N = 256 or 4096)
//   "in_delay"        [1, 256] fp32, the last 256 samples of the previous call's cleaned window
//   "out_delay"       [1, 256], the last 256 samples of this call's cleaned window
//   "enhanced"        [1, N], the cleaned signal (mic - ref) delayed by 256 samples: the state's
//                     samples followed by the first N - 256 cleaned samples of this window
//
// So once the stream drops the first 256 output samples of a clip, the output equals mic - ref
// sample for sample (the microphone itself against a silent reference), and a wrong state, order or
// lag shows at once.
struct HushlineModelOptions {
    std::int64_t samplesPerCall = 4096;
    // "in_delay", "out_delay" and "enhanced" in fp16 (values that fp16 holds exactly pass unchanged).
    bool halfPrecision = false;
    // A second state "in_calls"/"out_calls" [1] that counts the calls of the clip; "calls" returns it.
    bool callCounter = false;
    // An output "level" (the window's mean) that the stream ignores.
    bool extraOutput = false;
    // "mic" as [N] while "ref" stays [1, N].
    bool flatMic = false;
    // An input "in_echo" [1, 4] without an "out_echo".
    bool unmatchedState = false;
    // No state tensors at all: "enhanced" is the cleaned window itself.
    bool stateless = false;
    // "enhanced" holds only its first N / 2 values.
    bool shortEnhanced = false;
    // The microphone input is named "audio" instead of "mic".
    bool noMic = false;
    // "mic" and "ref" declared [2^32, 2^32], more elements than 64 bits count (the program never
    // reads them; "enhanced" repeats the state).
    bool oversizedInputs = false;
};

void writeHushlineBundle(const std::filesystem::path& bundle, const HushlineModelOptions& options = {});

// A model of realistic cost for benchmarks, on top of the scripted delay above (so once the lag is
// removed the output is the input plus a small learned correction): each hop of 256 cleaned samples
// goes through a 256 -> `width` projection, adds the recurrent state "in_hidden" [1, width], a tanh,
// and a `width` -> 256 projection back; "out_hidden" is the mean of the hops' hidden values. About
// 2 x 256 x `width` multiply-adds per hop.
void writeRealisticHushlineBundle(const std::filesystem::path& bundle, std::int64_t samplesPerCall,
                                  std::int64_t width = 512, std::uint32_t seed = 1);
double realisticHushlineFlops(std::int64_t samplesPerCall, std::int64_t width = 512);

// Holds model calls until it opens: a prediction step that waits at the gate, then runs the real
// model. For tests of the order in which concurrent operations are served.
class PredictionGate {
public:
    using Predict = std::function<std::shared_ptr<platform::coreml::MLFeatureProvider>(
        const platform::coreml::MLModel&, const platform::coreml::MLFeatureProvider&)>;

    explicit PredictionGate(bool open = false) : open_(open) {}

    void open();
    void close();
    // Blocks until `count` calls have reached the gate since it was made (a condition wait).
    void waitForArrivals(std::size_t count) const;
    std::size_t arrivals() const;

    // The step to hand to a stream or manager; it refers to this gate, which must outlive it.
    Predict predictor();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_;
    std::size_t arrivals_ = 0;
};

// `count` samples (k mod 1024 - 512) / 64 for k = start, start + 1, ... (start >= 0), which
// fp16 holds exactly: a recognisable ramp for order checks.
std::vector<float> ramp(std::size_t count, std::int64_t start = 1);

}  // namespace testing::hushline
