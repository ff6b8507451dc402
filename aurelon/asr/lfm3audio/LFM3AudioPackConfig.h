#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The backbone description of an LFM3 model pack ("assets/config.json"): width, vocabulary, attention
// geometry, rotary parameters, embedding shape, the stage packages with their functions, prefill
// buckets, the head's top-k layout and the head package. Keys are read exactly as written (snake
// case); other keys are ignored.
struct LFM3AudioPackConfig {
    struct Rope {
        double theta = 0;
        std::int64_t pairs = 0;
        bool operator==(const Rope&) const = default;
    };
    struct Embedding {
        std::string file;
        std::vector<std::int64_t> shape;
        bool operator==(const Embedding&) const = default;
    };
    // One named function of a stage model.
    struct Function {
        std::string name;
        std::int64_t q = 0;
        std::optional<std::int64_t> span;               // absent: the cache length
        std::string role;                               // "decode" and "prefill" make call plans
        std::optional<std::vector<std::string>> calls;  // absent: the own name in every stage
        bool operator==(const Function&) const = default;
    };
    struct Stage {
        std::string package;
        std::vector<Function> functions;
        bool operator==(const Stage&) const = default;
    };
    struct Prefill {
        std::vector<std::int64_t> buckets;
        bool padFirst = false;
        bool operator==(const Prefill&) const = default;
    };
    struct TopK {
        std::int64_t k = 0;
        std::int64_t chunks = 0;
        std::int64_t chunkSize = 0;
        bool operator==(const TopK&) const = default;
    };
    struct Head {
        std::string package;
        bool operator==(const Head&) const = default;
    };
    // One way through the stages: the rows a call takes, the cache span it attends over and the
    // function to call in each stage.
    struct CallPlan {
        std::int64_t q = 0;
        std::int64_t span = 0;
        std::vector<std::string> calls;
        bool operator==(const CallPlan&) const = default;
    };

    std::int64_t hiddenSize = 0;
    std::int64_t vocabSize = 0;
    std::int64_t headDim = 0;
    std::int64_t cacheLen = 0;
    std::int64_t fifoLen = 0;
    std::int64_t slidingWindow = 0;
    std::map<std::string, Rope> rope;  // by layer kind; "full" and "sliding" are used
    Embedding embedding;
    std::vector<Stage> stages;
    Prefill prefill;
    std::optional<TopK> topk;
    Head head;

    bool operator==(const LFM3AudioPackConfig&) const = default;

    // Reads and checks the file. A missing file is LFM3AudioError.modelNotFound with its name; read
    // errors pass unchanged; malformed JSON, a missing key or a wrong type is LFM3AudioDecodingError;
    // a backbone other than the supported one (width 2048, "full" and "sliding" rotary entries, at
    // least one stage) is LFM3AudioError.invalidModel("unexpected backbone pack config"); a head
    // wider than the row and a vocabulary no 32-bit token id can name are refused as checkHeadWidth()
    // and checkVocabSize() say.
    static LFM3AudioPackConfig load(const std::filesystem::path& url);
    // Decodes JSON text without the backbone check; `file` names it in errors.
    static LFM3AudioPackConfig decode(std::string_view json, const std::string& file = "config.json");
    // The JSON form, with the same keys; absent optional values are left out.
    std::string encode() const;

    // Throws LFM3AudioError.invalidModel("head_dim N is wider than hidden_size M") when it is: the
    // rotary tables are built from head_dim (head_dim / 2 values each), and a damaged value would
    // otherwise ask for memory no machine has, failing with a bare allocation error.
    void checkHeadWidth() const;
    // Throws LFM3AudioError.invalidModel("vocab_size N is not between 1 and 2147483647") when it is
    // not: token ids are 32-bit integers, and the head's "pp" input holds one value per token, so a
    // damaged value would otherwise ask for memory no machine has, failing with a bare allocation
    // error.
    void checkVocabSize() const;

    // The call plans of the last stage's "decode" and "prefill" functions in file order, one per
    // distinct calls list. Computed on each access.
    std::vector<CallPlan> callPlans() const;
};

}  // namespace aurelon
