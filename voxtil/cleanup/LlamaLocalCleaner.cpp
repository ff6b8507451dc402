/*
 * Cleans up dictated text with a local model run by llama.cpp, and returns a result only when it
 * stays close to the input. load() builds the model, context and sampler; clean() flattens the
 * input to one line, lets the model continue a fixed prompt and passes the output through
 * accepted(). One mutex is held for the whole of each such call, so generations run one at a time
 * and unload() waits for a running one. Methods ending in Locked expect the caller to hold it.
 * Without a loaded model, clean() and generate() return nothing.
 */
#include "voxtil/cleanup/LlamaLocalCleaner.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include <llama.h>

#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Unicode.h"
#include "voxtil/cleanup/CharacterClass.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {

namespace unicode = platform::foundation::unicode;

namespace {

// Shared by all cleaners, each with a mutex of its own, hence atomic. Deleters run only for
// non-null pointers and load() counts a handle after its null check, so each decrement has its
// increment.
std::atomic<int> liveLlamaHandles{0};

// The library talks a lot while loading; none of it is for the user.
void discardLog(ggml_log_level, const char*, void*) {}

// Once per process, whatever the outcome of the first load.
void startBackend() {
    static std::once_flag started;
    std::call_once(started, [] {
        llama_log_set(discardLog, nullptr);
        llama_backend_init();
    });
}

bool containsNumber(const std::string& word) {
    for (const auto& character : unicode::graphemes(word)) {
        if (characters::isNumber(character)) return true;
    }
    return false;
}

}  // namespace

void LlamaLocalCleaner::ModelFree::operator()(llama_model* model) const {
    llama_model_free(model);
    --liveLlamaHandles;
}

void LlamaLocalCleaner::ContextFree::operator()(llama_context* context) const {
    llama_free(context);
    --liveLlamaHandles;
}

void LlamaLocalCleaner::SamplerFree::operator()(llama_sampler* sampler) const {
    llama_sampler_free(sampler);
    --liveLlamaHandles;
}

int LlamaLocalCleaner::defaultThreads() {
    // The processors this process may run on (a container's cpuset can hold it to fewer than the
    // machine has): more threads than those only take turns.
    return static_cast<int>(std::clamp(platform::foundation::ProcessInfo::activeProcessorCount(), 1u, 4u));
}

LlamaLocalCleaner::LlamaLocalCleaner(platform::dispatch::Clock& clock, int threads)
    : clock_(clock), threads_(threads > 0 ? threads : defaultThreads()) {}

LlamaLocalCleaner::~LlamaLocalCleaner() {
    std::lock_guard lock(mutex_);
    unloadLocked();
}

int LlamaLocalCleaner::liveHandles() {
    return liveLlamaHandles.load();
}

bool LlamaLocalCleaner::isLoaded() const {
    std::lock_guard lock(mutex_);
    return context_ != nullptr;
}

bool LlamaLocalCleaner::load(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    // A loaded cleaner returns true without looking at `path`; changing the model takes an
    // unload() first.
    if (context_) return true;
    startBackend();

    llama_model_params modelParams = llama_model_default_params();
    modelParams.n_gpu_layers = -1;  // every layer on the GPU where there is one
    std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(path.c_str(), modelParams));
    if (!model) return false;
    ++liveLlamaHandles;

    llama_context_params contextParams = llama_context_default_params();
    contextParams.n_ctx = contextLength;
    // generateLocked() decodes the prompt as one batch, so a batch must be able to hold a full
    // context.
    contextParams.n_batch = contextLength;
    contextParams.n_threads = threads_;
    contextParams.n_threads_batch = threads_;
    std::unique_ptr<llama_context, ContextFree> context(llama_init_from_model(model.get(), contextParams));
    if (!context) return false;  // the model goes with `model`
    ++liveLlamaHandles;

    std::unique_ptr<llama_sampler, SamplerFree> sampler(
        llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (!sampler) return false;
    ++liveLlamaHandles;
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());

    vocab_ = llama_model_get_vocab(model.get());
    // The members are set only once all three objects exist. On an earlier return the locals go in
    // reverse order, context before model, and the cleaner stays unloaded.
    model_ = std::move(model);
    context_ = std::move(context);
    sampler_ = std::move(sampler);

    // The first generation pays for allocations; do it now rather than in the first dictation.
    generateLocked("hello there", 8);
    return true;
}

void LlamaLocalCleaner::unload() {
    std::lock_guard lock(mutex_);
    unloadLocked();
}

void LlamaLocalCleaner::unloadLocked() {
    // The context uses the model, so it is freed first. `vocab_` belongs to the model and is
    // cleared with it.
    sampler_.reset();
    context_.reset();
    model_.reset();
    vocab_ = nullptr;
}

// Half the bytes, at most 568, plus 32: 100 bytes give 82 tokens, and from 1136 bytes on it is
// 600. Taking the minimum before the cast keeps a huge length from overflowing int.
int LlamaLocalCleaner::tokenLimit(std::size_t inputBytes) {
    return static_cast<int>(std::min<std::size_t>(inputBytes / 2, 568)) + 32;
}

std::optional<LocalCleaner::Result> LlamaLocalCleaner::clean(const std::string& piece, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // The stop is read after the wait for the lock, so a call cancelled while another one was
    // generating does no work.
    if (!context_ || stop.stop_requested()) return std::nullopt;
    std::string input = piece;
    // The prompt puts the input on one line and the answer after it, so a newline inside would
    // look like the input's end.
    std::replace(input.begin(), input.end(), '\n', ' ');
    input = textscan::trimHorizontalSpace(input);
    if (input.empty()) return std::nullopt;

    const double start = clock_.milliseconds();
    const auto generated = generateLocked(input, tokenLimit(input.size()));
    if (!generated) return std::nullopt;
    auto text = accepted(*generated, input);
    if (!text) return std::nullopt;
    return Result{std::move(*text), clock_.milliseconds() - start};
}

std::optional<std::string> LlamaLocalCleaner::generate(const std::string& input, int limit) {
    std::lock_guard lock(mutex_);
    return generateLocked(input, limit);
}

std::optional<std::string> LlamaLocalCleaner::generateLocked(const std::string& input, int limit) {
    if (!context_ || !vocab_ || !sampler_) return std::nullopt;
    const std::string prompt = "text: " + input + "\nout:";

    std::vector<llama_token> tokens(prompt.size() + 16);
    // Special tokens are added (`true`) but not recognised in the text (`false`), so a marker that
    // occurs in the dictation stays plain text.
    const int32_t count = llama_tokenize(vocab_, prompt.data(), static_cast<int32_t>(prompt.size()),
                                         tokens.data(), static_cast<int32_t>(tokens.size()), true, false);
    if (count <= 0) return std::nullopt;
    // The prompt and every generated token must fit the context.
    if (count + limit > contextLength - 1) return std::nullopt;

    // Every piece starts from an empty cache.
    llama_memory_clear(llama_get_memory(context_.get()), true);
    if (llama_decode(context_.get(), llama_batch_get_one(tokens.data(), count)) != 0) return std::nullopt;

    std::string bytes;
    std::vector<char> piece(256);
    for (int i = 0; i < limit; ++i) {
        // Index -1 reads the logits of the last decoded token: the prompt's end at first, then the
        // token fed back at the bottom of the loop.
        llama_token token = llama_sampler_sample(sampler_.get(), context_.get(), -1);
        if (llama_vocab_is_eog(vocab_, token)) break;
        int32_t written =
            llama_token_to_piece(vocab_, token, piece.data(), static_cast<int32_t>(piece.size()), 0, false);
        if (written < 0) {
            // A longer text than the buffer holds: the library wrote nothing and says how long it is.
            piece.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(written)));
            written = llama_token_to_piece(vocab_, token, piece.data(), static_cast<int32_t>(piece.size()), 0,
                                           false);
        }
        if (written >= 1) bytes.append(piece.data(), static_cast<std::size_t>(written));
        if (llama_decode(context_.get(), llama_batch_get_one(&token, 1)) != 0) return std::nullopt;
    }
    // Invalid UTF-8 (a character cut by the limit, say) becomes U+FFFD.
    return unicode::trimmed(unicode::fromCodePoints(unicode::toCodePoints(bytes)));
}

std::vector<std::string> LlamaLocalCleaner::words(const std::string& text) {
    std::vector<std::string> result;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) result.push_back(std::move(current));
        current.clear();
    };
    // Lower case and NFC make spellings that differ only in case or composition compare equal.
    // Other characters are dropped without ending the word, so "well-known" becomes "wellknown".
    for (const auto& character : unicode::graphemes(unicode::nfc(unicode::lowercased(text)))) {
        if (characters::isWhitespace(character)) {
            flush();
        } else if (characters::isAlphanumeric(character)) {
            current += character;
        }
    }
    flush();
    return result;
}

std::optional<std::string> LlamaLocalCleaner::accepted(const std::string& output, const std::string& input) {
    const std::string text = unicode::trimmed(output);
    if (text.empty() || characters::addsControlCharacters(text, input)) return std::nullopt;
    if (text.find("\n\n\n") != std::string::npos) return std::nullopt;

    const std::size_t inputLength = unicode::graphemeCount(input);
    // For 40 characters of input up to 40 + 10 + 12 = 62 pass; the fixed 12 leaves short inputs
    // some room.
    if (unicode::graphemeCount(text) > inputLength + inputLength / 4 + 12) return std::nullopt;

    const std::vector<std::string> outputWords = words(text);
    const std::vector<std::string> inputWords = words(input);
    // Ten input words need at least four in the output: with three, 30 is below 40.
    if (outputWords.empty() || 10 * outputWords.size() < 4 * inputWords.size()) return std::nullopt;

    // A joined neighbour pair supports a word the model wrote together ("note book", "notebook").
    std::unordered_set<std::string> support(inputWords.begin(), inputWords.end());
    for (std::size_t i = 0; i + 1 < inputWords.size(); ++i) support.insert(inputWords[i] + inputWords[i + 1]);
    std::size_t supported = 0;
    for (const auto& word : outputWords) {
        if (support.count(word) != 0 || containsNumber(word)) ++supported;
    }
    // Three supported words of four pass, as 300 is not below 300; two of four are refused.
    if (100 * supported < 75 * outputWords.size()) return std::nullopt;
    return text;
}

}  // namespace voxtil
