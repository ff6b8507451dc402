#pragma once

// A scripted Kokoro version-3 runtime for the store, manager and overlap tests: a pipeline whose audio
// spells its ids (each id speaks `framesPerId` frames at id / 1000, the framing id 0 is silent), with
// configurable buckets, a frame cap on the number of ids, failures on chosen calls, gates that hold a
// chosen encode, decode or prewarm until the test opens them, and an event log; assets that write a
// release folder (vocabulary, voices, a loadable base Albert) and record their arguments; and the
// factory that hands both to a model store. Header-only, because only the speech library's tests and
// benchmarks use it.
//
//   auto factory = std::make_shared<testing::kokoro::FakeV3Factory>(root);
//   factory->script.holdDecode(0);
//   ... store built with options.v3Factory = factory ...
//   factory->events.waitFor("decode 0 begin");

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/kokoro/KokoroFiles.h"

namespace testing::kokoro {

// An ordered log of what happened, shared by threads; tests wait for entries instead of sleeping.
class EventLog {
public:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The position of `event`, or -1.
    int indexOf(const std::string& event) const {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < events_.size(); ++k)
            if (events_[k] == event) return static_cast<int>(k);
        return -1;
    }
    bool contains(const std::string& event) const { return indexOf(event) >= 0; }
    // Waits until `event` was logged; false when `limit` passed first (a failing test, not a hang).
    bool waitFor(const std::string& event, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& logged : events_)
                if (logged == event) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A door a held call waits at until the test opens it, or its stop token fires.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // False when `stop` fired before the gate opened.
    bool pass(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        return changed_.wait(lock, stop, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false;
};

// What the fake runtime does on each call, by call number (0 for the first call of its kind).
class V3Script {
public:
    std::shared_ptr<Gate> holdEncode(int call) { return hold(encodeGates_, call); }
    std::shared_ptr<Gate> holdDecode(int call) { return hold(decodeGates_, call); }
    std::shared_ptr<Gate> holdBaseAlbert(int call) { return hold(albertGates_, call); }
    std::shared_ptr<Gate> holdPrewarm(int call) { return hold(prewarmGates_, call); }
    void failEncode(int call, std::exception_ptr error) { fail(encodeErrors_, call, std::move(error)); }
    void failDecode(int call, std::exception_ptr error) { fail(decodeErrors_, call, std::move(error)); }
    void failBaseAlbert(int call, std::exception_ptr error) { fail(albertErrors_, call, std::move(error)); }
    void failPrewarm(int call, std::exception_ptr error) { fail(prewarmErrors_, call, std::move(error)); }

    // Logs "<kind> <call> begin", waits at the call's gate, throws its scripted error; returns the
    // call number. A stop while held logs "<kind> <call> cancelled" and throws CancellationError.
    int enter(const std::string& kind, EventLog& events, const std::stop_token& stop) {
        int call = 0;
        std::shared_ptr<Gate> gate;
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            call = calls_[kind]++;
            auto& gates = kind == "encode"    ? encodeGates_
                          : kind == "decode"  ? decodeGates_
                          : kind == "prewarm" ? prewarmGates_
                                              : albertGates_;
            auto& errors = kind == "encode"    ? encodeErrors_
                           : kind == "decode"  ? decodeErrors_
                           : kind == "prewarm" ? prewarmErrors_
                                               : albertErrors_;
            if (const auto found = gates.find(call); found != gates.end()) gate = found->second;
            if (const auto found = errors.find(call); found != errors.end()) error = found->second;
        }
        events.add(kind + " " + std::to_string(call) + " begin");
        if (gate && !gate->pass(stop)) {
            events.add(kind + " " + std::to_string(call) + " cancelled");
            throw platform::dispatch::CancellationError();
        }
        if (error) {
            events.add(kind + " " + std::to_string(call) + " failed");
            std::rethrow_exception(error);
        }
        return call;
    }
    int calls(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        const auto found = calls_.find(kind);
        return found == calls_.end() ? 0 : found->second;
    }

private:
    using Gates = std::map<int, std::shared_ptr<Gate>>;
    using Errors = std::map<int, std::exception_ptr>;
    std::shared_ptr<Gate> hold(Gates& gates, int call) {
        std::lock_guard lock(mutex_);
        auto& gate = gates[call];
        if (!gate) gate = std::make_shared<Gate>();
        return gate;
    }
    void fail(Errors& errors, int call, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        errors[call] = std::move(error);
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> calls_;
    Gates encodeGates_, decodeGates_, albertGates_, prewarmGates_;
    Errors encodeErrors_, decodeErrors_, albertErrors_, prewarmErrors_;
};

struct FakeV3Options {
    std::vector<int> albertBuckets{32, 64, 128};
    std::vector<int> decoderBuckets{100, 200};
    bool foldedGeneratorActive = true;
    // Frames each id speaks.
    int framesPerId = 2;
    // More ids than this exceed the frame cap (as do more than 2,000 frames).
    std::size_t frameCapAboveIds = 100'000;
    aurelon::KokoroAneV3Pipeline::StageMilliseconds decodeMilliseconds{
        {"Albert", 1}, {"Albert_64", 2}, {"Decoder_100", 4}, {"BucketLoad", 8}, {"Vocoder", 16}};
    aurelon::KokoroAneV3Pipeline::StageMilliseconds prewarmMilliseconds{{"albert", 3.49}, {"vocoder", 12.5}};
    aurelon::KokoroAneVocoderPrecision vocoderPrecision{aurelon::KokoroAneVocoderPrecision::float16};
    bool usedFastVocoder = false;
};

// The ids of each encoded pass and the durations it was made with.
struct FakeEncodedState {
    std::vector<std::int32_t> durations;
};

class FakeV3Pipeline : public aurelon::KokoroAneV3Pipeline {
public:
    FakeV3Pipeline(std::filesystem::path baseDirectory, FakeV3Options options,
                   std::shared_ptr<V3Script> script, std::shared_ptr<EventLog> events)
        : base_(std::move(baseDirectory)),
          options_(std::move(options)),
          script_(std::move(script)),
          events_(std::move(events)) {}

    std::filesystem::path baseDirectory() const override { return base_; }
    std::vector<int> albertBuckets() const override { return options_.albertBuckets; }
    std::vector<int> decoderBuckets() const override { return options_.decoderBuckets; }
    bool isFoldedGeneratorActive() const override { return options_.foldedGeneratorActive; }

    Encoded encode(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed,
                   std::span<const aurelon::KokoroAnePauses::Span> pauses, std::stop_token stop) override {
        const int call = script_->enter("encode", *events_, stop);
        auto state = std::make_shared<FakeEncodedState>();
        state->durations.assign(inputIds.size(), options_.framesPerId);
        // A pause lengthens the last token of its run; its frames are silent.
        for (const auto& span : pauses)
            if (span.tokens.upperBound > 0 &&
                static_cast<std::size_t>(span.tokens.upperBound) <= inputIds.size())
                state->durations[static_cast<std::size_t>(span.tokens.upperBound - 1)] += span.frames;
        std::int64_t frames = 0;
        for (const auto d : state->durations) frames += d;
        {
            std::lock_guard lock(mutex_);
            styles_.emplace_back(style.begin(), style.end());
            speeds_.push_back(speed);
        }
        if (inputIds.size() > options_.frameCapAboveIds || frames > 2000) {
            events_->add("encode " + std::to_string(call) + " over cap");
            throw aurelon::KokoroAneError::acousticFramesExceedCap(
                static_cast<int>(std::max<std::int64_t>(frames, 2001)), 2000);
        }
        events_->add("encode " + std::to_string(call) + " end");
        return Encoded{std::vector<std::int32_t>(inputIds.begin(), inputIds.end()), state};
    }

    Result decode(const Encoded& encoded, std::stop_token stop) override {
        const int call = script_->enter("decode", *events_, stop);
        const auto& state = *std::static_pointer_cast<const FakeEncodedState>(encoded.state);
        Result result;
        for (std::size_t k = 0; k < encoded.inputIds.size(); ++k)
            for (int frame = 0; frame < state.durations[k]; ++frame)
                // The pause frames added past the id's own are silent.
                result.samples.insert(
                    result.samples.end(), kSamplesPerFrameFake,
                    frame < options_.framesPerId ? static_cast<float>(encoded.inputIds[k]) / 1000 : 0.0f);
        result.durations = state.durations;
        for (const auto d : state.durations) result.acousticFrames += d;
        result.stageMilliseconds = options_.decodeMilliseconds;
        result.usedFastVocoder = options_.usedFastVocoder;
        result.vocoderPrecision = options_.vocoderPrecision;
        events_->add("decode " + std::to_string(call) + " end");
        return result;
    }

    StageMilliseconds prewarm(std::span<const float> style, std::stop_token stop) override {
        platform::dispatch::checkCancellation(stop);
        script_->enter("prewarm", *events_, stop);
        std::lock_guard lock(mutex_);
        prewarmStyles_.emplace_back(style.begin(), style.end());
        return options_.prewarmMilliseconds;
    }

    std::vector<std::vector<float>> styles() const {
        std::lock_guard lock(mutex_);
        return styles_;
    }
    std::vector<std::vector<float>> prewarmStyles() const {
        std::lock_guard lock(mutex_);
        return prewarmStyles_;
    }

    static constexpr std::size_t kSamplesPerFrameFake = 600;

private:
    const std::filesystem::path base_;
    const FakeV3Options options_;
    const std::shared_ptr<V3Script> script_;
    const std::shared_ptr<EventLog> events_;
    mutable std::mutex mutex_;
    std::vector<std::vector<float>> styles_;
    std::vector<float> speeds_;
    std::vector<std::vector<float>> prewarmStyles_;
};

// The arguments of each asset call, for the tests to read back.
struct FakeAssetCall {
    std::string kind;  // "cacheDirectory", "ensure", "ensureVoice"
    std::string variant;
    bool fastVocoder = false, foldedGenerator = false, fp32Vocoder = false;
    std::string voice;
};

// Writes a release folder: the test vocabulary, row-marked voices (af_heart base 1, others base 2) and a
// loadable base Albert model.
class FakeV3Assets : public aurelon::KokoroAneV3Assets {
public:
    explicit FakeV3Assets(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path cacheDirectory(aurelon::KokoroAneVariant variant,
                                         const std::optional<std::filesystem::path>&) override {
        record({"cacheDirectory", std::string(variant.rawValue())});
        return root_ / ("kokoro-v3-" + std::string(variant.rawValue()));
    }
    std::filesystem::path ensure(aurelon::KokoroAneVariant variant,
                                 const std::optional<std::filesystem::path>&, bool fastVocoder,
                                 bool foldedGenerator, bool fp32Vocoder, std::stop_token stop) override {
        platform::dispatch::checkCancellation(stop);
        record({"ensure", std::string(variant.rawValue()), fastVocoder, foldedGenerator, fp32Vocoder});
        if (ensureError) std::rethrow_exception(ensureError);
        const auto release = root_ / ("kokoro-v3-" + std::string(variant.rawValue())) / "release";
        for (const char* folder : {"base", "fast", "decoder"})
            std::filesystem::create_directories(release / folder);
        if (!std::filesystem::exists(release / "vocab.json")) writeVocab(release / "vocab.json");
        if (!std::filesystem::exists(release / "base" / "KokoroAlbert.mlmodelc"))
            writeAlbert(release / "base");
        return release;
    }
    std::filesystem::path ensureVoice(const std::string& voice, aurelon::KokoroAneVariant variant,
                                      const std::filesystem::path& root, std::stop_token stop) override {
        platform::dispatch::checkCancellation(stop);
        record({"ensureVoice", std::string(variant.rawValue()), false, false, false, voice});
        const auto file = root / "voices" / (voice + ".bin");
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            << rowMarkedVoice(voice == "af_heart" ? 1 : 2);
        return file;
    }

    std::vector<FakeAssetCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<FakeAssetCall> calls(const std::string& kind) const {
        std::vector<FakeAssetCall> found;
        for (const auto& call : calls())
            if (call.kind == kind) found.push_back(call);
        return found;
    }

    // Thrown by every ensure() while set.
    std::exception_ptr ensureError;

    // y = x * 2 over four values: a model the runtime loads.
    static void writeAlbert(const std::filesystem::path& folder) {
        BundleWriter writer(folder / "KokoroAlbert.mlmodelc");
        writer.weight("s", std::vector<float>(4, 2.0f), {1, 4}, BundleWriter::WeightType::float32);
        writer.input({"x", "MultiArray", "Float32", {1, 4}});
        writer.output({"y", "MultiArray", "Float32", {1, 4}});
        writer.program(
            "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 4]> x) {\n        {{s}}\n"
            "        tensor<fp32, [1, 4]> y = mul(x = x, y = s)[name = string(\"y\")];\n    } -> (y);\n}\n");
        writer.write();
    }

private:
    void record(FakeAssetCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::vector<FakeAssetCall> calls_;
};

// What makePipeline was given.
struct FakePipelineRequest {
    aurelon::KokoroAneV3Factory::PipelineFolders folders;
    aurelon::KokoroAneComputeUnits units;
    aurelon::KokoroAneVocoderPrecision precision;
};

class FakeV3Factory : public aurelon::KokoroAneV3Factory {
public:
    explicit FakeV3Factory(std::filesystem::path root, FakeV3Options options = {})
        : fakeAssets(std::move(root)), options(std::move(options)) {}

    aurelon::KokoroAneV3Assets& assets() override { return fakeAssets; }
    std::shared_ptr<aurelon::KokoroAneV3Pipeline> makePipeline(
        const PipelineFolders& folders, const aurelon::KokoroAneComputeUnits& units,
        aurelon::KokoroAneVocoderPrecision precision) override {
        events->add("makePipeline");
        if (holdMakePipeline) holdMakePipeline->pass({});
        std::lock_guard lock(mutex_);
        requests_.push_back({folders, units, precision});
        last_ = std::make_shared<FakeV3Pipeline>(folders.base, options, script, events);
        return last_;
    }
    // The base Albert load, through the script ("albert" calls) and the real loader.
    aurelon::KokoroAneV3Pipeline::Model loadModel(const std::filesystem::path& folder,
                                                  const std::string& name,
                                                  platform::coreml::MLComputeUnits units,
                                                  bool lowPrecision) override {
        script->enter("albert", *events, {});
        auto model = aurelon::KokoroAneV3Pipeline::loadModel(folder, name, units, lowPrecision).model;
        events->add("albert loaded");
        return model;
    }

    std::shared_ptr<FakeV3Pipeline> pipeline() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::vector<FakePipelineRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    FakeV3Assets fakeAssets;
    FakeV3Options options;
    // While set, makePipeline waits here after logging "makePipeline".
    std::shared_ptr<Gate> holdMakePipeline;
    std::shared_ptr<V3Script> script = std::make_shared<V3Script>();
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

private:
    mutable std::mutex mutex_;
    std::vector<FakePipelineRequest> requests_;
    std::shared_ptr<FakeV3Pipeline> last_;
};

}  // namespace testing::kokoro
