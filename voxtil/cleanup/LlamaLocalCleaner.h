#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "voxtil/dictation/LocalCleaner.h"

struct llama_model;
struct llama_context;
struct llama_sampler;
struct llama_vocab;

namespace voxtil {

// The on-device clean-up through llama.cpp: a small model rewrites each piece greedily, and the
// rewrite is kept only when it stays close to the piece (about as long, nearly the same words).
//
// One mutex serialises load, unload, clean and generation, so the library's handles are never used
// by two threads at once. Every handle is owned: unload() frees them, and so does destruction.
class LlamaLocalCleaner final : public LocalCleaner {
public:
    static constexpr int contextLength = 2048;
    // Four, or fewer when the process may run on fewer processors: the library's workers wait for each other
    // by spinning, so more workers than cores makes every token slower.
    static int defaultThreads();

    // `threads` serve both generation and prompt batches; 0 takes defaultThreads().
    explicit LlamaLocalCleaner(platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared(),
                               int threads = 0);
    ~LlamaLocalCleaner() override;
    LlamaLocalCleaner(const LlamaLocalCleaner&) = delete;
    LlamaLocalCleaner& operator=(const LlamaLocalCleaner&) = delete;

    bool load(const std::filesystem::path& path) override;
    void unload() override;
    std::optional<Result> clean(const std::string& piece, std::stop_token stop) override;

    bool isLoaded() const;
    // The model's raw continuation of the clean-up prompt for `input`, at most `limit` tokens,
    // trimmed; nothing when nothing is loaded, the prompt does not fit or decoding fails.
    std::optional<std::string> generate(const std::string& input, int limit);

    // The output if it passes the acceptance test against the input, trimmed; else nothing.
    static std::optional<std::string> accepted(const std::string& output, const std::string& input);
    // Lower-cased pieces between white space, keeping only their letters and digits.
    static std::vector<std::string> words(const std::string& text);
    // Tokens a piece of `inputBytes` UTF-8 bytes may generate: half its bytes plus 32, at most 600.
    static int tokenLimit(std::size_t inputBytes);
    // llama.cpp handles (models, contexts, samplers) alive in the process, for leak checks.
    static int liveHandles();

private:
    struct ModelFree {
        void operator()(llama_model* model) const;
    };
    struct ContextFree {
        void operator()(llama_context* context) const;
    };
    struct SamplerFree {
        void operator()(llama_sampler* sampler) const;
    };

    std::optional<std::string> generateLocked(const std::string& input, int limit);
    void unloadLocked();

    platform::dispatch::Clock& clock_;
    const int threads_;
    mutable std::mutex mutex_;
    // All present together or all absent. Declared so that destruction frees the sampler, then the
    // context, then the model.
    std::unique_ptr<llama_model, ModelFree> model_;
    std::unique_ptr<llama_context, ContextFree> context_;
    std::unique_ptr<llama_sampler, SamplerFree> sampler_;
    const llama_vocab* vocab_ = nullptr;  // belongs to the model
};

}  // namespace voxtil
