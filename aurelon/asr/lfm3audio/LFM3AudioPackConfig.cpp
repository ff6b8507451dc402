/*
 * Turns the JSON text of a model pack's configuration into a plain struct and back, and derives
 * from it the ways to call the stages. load reads the file, decode parses the text, and readConfig
 * walks the tree through a Reader that throws with the path of the first bad key. load then adds
 * checks on the values, which decode leaves out, so a decoded config may still be one that load
 * refuses. encode writes the same keys that readConfig looks up, so the two must change together.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioPackConfig.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

using Json = nlohmann::json;

// Strict reading: an integer key must hold a JSON integer that fits 64 bits signed, a number key any
// JSON number, and so on; anything else names the key path.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Puts the path in quotes before the reason, as in "stages[1].functions[0].q" is not an
    // integer. It does not return, so code after a failed check is not reached.
    [[noreturn]] void fail(const std::string& path, const std::string& reason) const {
        throw LFM3AudioDecodingError(file_, "\"" + path + "\" " + reason);
    }

    // Pass the value through object() first: find on a JSON value that is no object gives end(),
    // which would be reported as a missing key instead of a wrong type. A key holding null is
    // found here and then fails its type check. The reference points into the parsed tree and
    // lives no longer than it.
    const Json& member(const Json& object, const std::string& path, const char* key) const {
        const auto it = object.find(key);
        if (it == object.end()) fail(join(path, key), "is missing");
        return *it;
    }
    const Json* optionalMember(const Json& object, const char* key) const {
        const auto it = object.find(key);
        return it == object.end() || it->is_null() ? nullptr : &*it;
    }
    const Json& object(const Json& value, const std::string& path) const {
        if (!value.is_object()) fail(path, "is not an object");
        return value;
    }
    const Json& array(const Json& value, const std::string& path) const {
        if (!value.is_array()) fail(path, "is not an array");
        return value;
    }
    std::int64_t integer(const Json& value, const std::string& path) const {
        // The parser keeps non-negative integers as unsigned 64-bit values. Without the range
        // test, 9223372036854775808 would turn negative in the cast. A number such as 2048.5 is
        // stored as floating point and is refused by the integer test below.
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                fail(path, "does not fit a 64-bit integer");
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
        if (!value.is_number_integer()) fail(path, "is not an integer");
        return value.get<std::int64_t>();
    }
    double number(const Json& value, const std::string& path) const {
        if (!value.is_number()) fail(path, "is not a number");
        return value.get<double>();
    }
    bool boolean(const Json& value, const std::string& path) const {
        if (!value.is_boolean()) fail(path, "is not a Boolean");
        return value.get<bool>();
    }
    std::string string(const Json& value, const std::string& path) const {
        if (!value.is_string()) fail(path, "is not a string");
        return value.get<std::string>();
    }
    std::vector<std::int64_t> integers(const Json& value, const std::string& path) const {
        std::vector<std::int64_t> out;
        std::size_t i = 0;
        for (const auto& item : array(value, path)) out.push_back(integer(item, index(path, i++)));
        return out;
    }
    std::vector<std::string> strings(const Json& value, const std::string& path) const {
        std::vector<std::string> out;
        std::size_t i = 0;
        for (const auto& item : array(value, path)) out.push_back(string(item, index(path, i++)));
        return out;
    }

    // An empty path stands for the top level and adds no dot, giving hidden_size rather than
    // .hidden_size.
    static std::string join(const std::string& path, const char* key) {
        return path.empty() ? std::string(key) : path + "." + key;
    }
    static std::string index(const std::string& path, std::size_t i) {
        return path + "[" + std::to_string(i) + "]";
    }

private:
    std::string file_;
};

// Leaves span and calls unset when absent: callPlans supplies the defaults, and encode can then
// leave the keys out again. The role may be any string here; callPlans decides which ones count.
LFM3AudioPackConfig::Function readFunction(const Reader& r, const Json& value, const std::string& path) {
    r.object(value, path);
    LFM3AudioPackConfig::Function f;
    f.name = r.string(r.member(value, path, "name"), Reader::join(path, "name"));
    f.q = r.integer(r.member(value, path, "q"), Reader::join(path, "q"));
    if (const Json* span = r.optionalMember(value, "span"))
        f.span = r.integer(*span, Reader::join(path, "span"));
    f.role = r.string(r.member(value, path, "role"), Reader::join(path, "role"));
    if (const Json* calls = r.optionalMember(value, "calls"))
        f.calls = r.strings(*calls, Reader::join(path, "calls"));
    return f;
}

// Stops at the first failure, so a file with several bad keys is reported by the earliest one in
// this order. Values are checked for type and presence, not for range beyond 64 bits.
LFM3AudioPackConfig readConfig(const Reader& r, const Json& root) {
    r.object(root, "(top level)");
    LFM3AudioPackConfig c;
    c.hiddenSize = r.integer(r.member(root, "", "hidden_size"), "hidden_size");
    c.vocabSize = r.integer(r.member(root, "", "vocab_size"), "vocab_size");
    c.headDim = r.integer(r.member(root, "", "head_dim"), "head_dim");
    c.cacheLen = r.integer(r.member(root, "", "cache_len"), "cache_len");
    c.fifoLen = r.integer(r.member(root, "", "fifo_len"), "fifo_len");
    c.slidingWindow = r.integer(r.member(root, "", "sliding_window"), "sliding_window");

    // Every entry of "rope" is a layer kind with its own record.
    const Json& rope = r.object(r.member(root, "", "rope"), "rope");
    // Both keys are required even for a kind that load does not ask for: an extra "local" without
    // theta fails as rope.local.theta.
    for (const auto& [kind, value] : rope.items()) {
        const std::string path = "rope." + kind;
        r.object(value, path);
        c.rope[kind] = {r.number(r.member(value, path, "theta"), path + ".theta"),
                        r.integer(r.member(value, path, "pairs"), path + ".pairs")};
    }

    const Json& embedding = r.object(r.member(root, "", "embedding"), "embedding");
    c.embedding.file = r.string(r.member(embedding, "embedding", "file"), "embedding.file");
    c.embedding.shape = r.integers(r.member(embedding, "embedding", "shape"), "embedding.shape");

    std::size_t s = 0;
    for (const auto& stage : r.array(r.member(root, "", "stages"), "stages")) {
        const std::string path = Reader::index("stages", s++);
        r.object(stage, path);
        LFM3AudioPackConfig::Stage out;
        out.package = r.string(r.member(stage, path, "package"), path + ".package");
        std::size_t f = 0;
        for (const auto& function : r.array(r.member(stage, path, "functions"), path + ".functions"))
            out.functions.push_back(readFunction(r, function, Reader::index(path + ".functions", f++)));
        c.stages.push_back(std::move(out));
    }

    const Json& prefill = r.object(r.member(root, "", "prefill"), "prefill");
    c.prefill.buckets = r.integers(r.member(prefill, "prefill", "buckets"), "prefill.buckets");
    c.prefill.padFirst = r.boolean(r.member(prefill, "prefill", "pad_first"), "prefill.pad_first");

    // The record may be absent as a whole, but once present it must hold all three numbers.
    if (const Json* topk = r.optionalMember(root, "topk")) {
        r.object(*topk, "topk");
        c.topk =
            LFM3AudioPackConfig::TopK{r.integer(r.member(*topk, "topk", "k"), "topk.k"),
                                      r.integer(r.member(*topk, "topk", "chunks"), "topk.chunks"),
                                      r.integer(r.member(*topk, "topk", "chunk_size"), "topk.chunk_size")};
    }

    const Json& head = r.object(r.member(root, "", "head"), "head");
    c.head.package = r.string(r.member(head, "head", "package"), "head.package");
    return c;
}

}  // namespace

LFM3AudioPackConfig LFM3AudioPackConfig::decode(std::string_view json, const std::string& file) {
    Json root;
    try {
        root = platform::foundation::parseBoundedJsonOrThrow(json);
    } catch (const Json::exception& error) {
        throw LFM3AudioDecodingError(file, std::string("malformed JSON: ") + error.what());
    }
    // Stays outside the try block because errors from readConfig already carry the file name and
    // the key path.
    return readConfig(Reader(file), root);
}

LFM3AudioPackConfig LFM3AudioPackConfig::load(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    std::error_code error;
    // The error_code overload returns false instead of throwing when the status cannot be read, so
    // that case is reported as a missing model too.
    if (!std::filesystem::exists(url, error)) throw LFM3AudioError::modelNotFound(name);
    LFM3AudioPackConfig config = decode(platform::foundation::readFile(url), name);
    // Runs before the two checks below, so hidden_size is known to be 2048 when head_dim is
    // compared with it.
    const bool supported = config.hiddenSize == 2048 && !config.rope.empty() &&
                           config.rope.count("full") != 0 && config.rope.count("sliding") != 0 &&
                           !config.stages.empty();
    if (!supported) throw LFM3AudioError::invalidModel("unexpected backbone pack config");
    config.checkHeadWidth();
    config.checkVocabSize();
    return config;
}

void LFM3AudioPackConfig::checkHeadWidth() const {
    // An attention head is a slice of the row, so a wider one is no model at all.
    if (headDim > hiddenSize) {
        throw LFM3AudioError::invalidModel("head_dim " + std::to_string(headDim) +
                                           " is wider than hidden_size " + std::to_string(hiddenSize));
    }
}

void LFM3AudioPackConfig::checkVocabSize() const {
    // Token ids are 32-bit integers, and the head takes one value per token of the vocabulary.
    constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
    // Both ends are allowed. The comparison is made in 64 bits, so 2147483648 is refused rather
    // than wrapping to a negative id.
    if (vocabSize < 1 || vocabSize > most) {
        throw LFM3AudioError::invalidModel("vocab_size " + std::to_string(vocabSize) +
                                           " is not between 1 and " + std::to_string(most));
    }
}

std::string LFM3AudioPackConfig::encode() const {
    using Ordered = nlohmann::ordered_json;
    // ordered_json keeps keys in insertion order, where the plain type sorts them, so the
    // statements below fix the layout of the text. Reading does not depend on that order.
    Ordered root;
    root["hidden_size"] = hiddenSize;
    root["vocab_size"] = vocabSize;
    root["head_dim"] = headDim;
    root["cache_len"] = cacheLen;
    root["fifo_len"] = fifoLen;
    root["sliding_window"] = slidingWindow;
    // Starts as an empty object, not null, so a config without rope entries writes {} and passes
    // the object check on reading. The lists below start as arrays for the same reason.
    Ordered ropes = Ordered::object();
    for (const auto& [kind, r] : rope) ropes[kind] = Ordered{{"theta", r.theta}, {"pairs", r.pairs}};
    root["rope"] = ropes;
    root["embedding"] = Ordered{{"file", embedding.file}, {"shape", embedding.shape}};
    Ordered stageList = Ordered::array();
    for (const auto& stage : stages) {
        Ordered functions = Ordered::array();
        for (const auto& f : stage.functions) {
            Ordered function{{"name", f.name}, {"q", f.q}};
            if (f.span) function["span"] = *f.span;
            function["role"] = f.role;
            if (f.calls) function["calls"] = *f.calls;
            functions.push_back(std::move(function));
        }
        stageList.push_back(Ordered{{"package", stage.package}, {"functions", std::move(functions)}});
    }
    root["stages"] = std::move(stageList);
    root["prefill"] = Ordered{{"buckets", prefill.buckets}, {"pad_first", prefill.padFirst}};
    if (topk)
        root["topk"] = Ordered{{"k", topk->k}, {"chunks", topk->chunks}, {"chunk_size", topk->chunkSize}};
    root["head"] = Ordered{{"package", head.package}};
    // Indents by two spaces; dump throws if a string is not valid UTF-8.
    return root.dump(2);
}

std::vector<LFM3AudioPackConfig::CallPlan> LFM3AudioPackConfig::callPlans() const {
    std::vector<CallPlan> plans;
    // back() on an empty vector is undefined, so a config without stages, which decode accepts,
    // must leave here.
    if (stages.empty()) return plans;
    std::set<std::string> seen;
    for (const auto& f : stages.back().functions) {
        if (f.role != "decode" && f.role != "prefill") continue;
        // Without a calls list the function's own name is repeated once per stage: "decode" with
        // two stages gives decode, decode. A given list is used at its own length, whatever the
        // number of stages.
        std::vector<std::string> calls = f.calls ? *f.calls : std::vector<std::string>(stages.size(), f.name);
        std::string key;
        for (std::size_t i = 0; i < calls.size(); ++i) key += (i ? "|" : "") + calls[i];
        // The key for that example is decode|decode. The first function with a given list wins and
        // keeps its q and span; a later one is dropped even if those differ.
        if (!seen.insert(key).second) continue;
        // The key has to be built before this move gives the list away. An absent span becomes the
        // cache length.
        plans.push_back({f.q, f.span ? *f.span : cacheLen, std::move(calls)});
    }
    return plans;
}

}  // namespace aurelon
