/*
 * Runs the CoreML backbone on small models written to a temporary directory, which make it emit a
 * fixed script of ids for one known prompt. The fixture holds a layout from which both the model
 * files and the pack config come; a test adjusts the layout, writes the files, then builds a
 * backbone and feeds it. Good runs are judged by the emitted ids, the slot counter, the bound
 * arrays or the span that ran, and refused input by the error text. Files must be written before a
 * backbone is built, since building loads models from them.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioCoreMLBackbone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <numeric>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/BackboneModels.h"
#include "testing/lfm3/PackFiles.h"

namespace aurelon {
namespace {

namespace lfm3 = testing::lfm3;
using Float16 = platform::accelerate::Float16;
using Ids = std::vector<std::int32_t>;

// Runs a closure and gives the text of the error it raised, so the refusal tests compare whole
// messages, numbers included.
const auto failure = lfm3Failure;

// The config and the model files read layout_ when they are asked for. A change to it therefore
// reaches a backbone only through a later make(), and the files only through a later writeSet().
class LFM3AudioCoreMLBackboneTest : public ::testing::Test {
protected:
    LFM3AudioCoreMLBackboneTest() {
        // Ids 5000, 5013 and so on up to 6287, apart from the script's ids, which stay below 1000.
        for (std::int32_t i = 0; i < 100; ++i) prompt_.push_back(5000 + 13 * i);
        // Gives 11, 108, 205 and, after wrapping, 78 for t = 11. 97 shares no factor with 1000, so
        // the 21 ids all differ and a skipped or repeated step shows as a wrong id.
        for (std::int32_t t = 0; t < 21; ++t) script_.push_back((t * 97 + 11) % 1000);
    }

    // Writes the models for a prompt (its rows' keys) and the script, and the embedding rows in use.
    void writeSet(std::int64_t promptRows, std::int64_t promptKeys) {
        // The prompt is described by two totals, its row count and the sum of its row keys, so
        // both must match what the test will feed, padding left out.
        lfm3::writeBackbone(tmp_ / "coreml", layout_, lfm3::scriptEntries(promptRows, promptKeys, script_));
        Ids ids = prompt_;
        ids.insert(ids.end(), script_.begin(), script_.end());
        // Only rows of prompt and script ids are written, so tests take the token ids they feed
        // from these two lists. The script's are needed because each chosen id is fed back.
        lfm3::writeSparseEmbedding(tmp_ / "assets/embed_tokens.f16.bin", lfm3::kEmbeddingRows, lfm3::kHidden,
                                   ids);
    }
    void writeTokenSet() {
        std::int64_t keys = 0;
        for (const auto id : prompt_) keys += lfm3::tokenKey(id);
        writeSet(static_cast<std::int64_t>(prompt_.size()), keys);
    }

    // Decoded afresh on each call, so a test may damage its copy without affecting the next one.
    LFM3AudioPackConfig config() const { return LFM3AudioPackConfig::decode(layout_.configJson()); }
    LFM3AudioEmbeddingTable embedding() const {
        return LFM3AudioEmbeddingTable::open(tmp_ / "assets/embed_tokens.f16.bin", lfm3::kEmbeddingRows,
                                             lfm3::kHidden);
    }
    // An empty function name leaves the configuration at its default, which is how the head is
    // loaded.
    std::shared_ptr<platform::coreml::MLModel> load(const std::string& bundle,
                                                    const std::string& function = {}) const {
        platform::coreml::MLModelConfiguration configuration;
        if (!function.empty()) configuration.functionName = function;
        return platform::coreml::MLModel::load(tmp_ / "coreml" / bundle, configuration);
    }
    // Every function of both stages; the names in `deferred` load on first use and count their loads.
    std::map<std::string, LFM3AudioStageModel> stageModels(const std::set<std::string>& deferred = {}) {
        std::map<std::string, LFM3AudioStageModel> models;
        for (int stage = 0; stage < 2; ++stage) {
            const std::string bundle = "Stage" + std::to_string(stage) + ".mlmodelc";
            for (const auto& fn : layout_.functions) {
                // Gives keys such as 0:decode and 1:prefill64, the form in which the backbone
                // looks up its stage models.
                const std::string key = std::to_string(stage) + ":" + fn.name;
                if (deferred.count(fn.name) != 0) {
                    // The closure runs after this loop is over, so it takes the bundle and
                    // function name by value. It also holds the fixture's address, so the models
                    // must not load after the test has ended.
                    models.emplace(key, LFM3AudioStageModel::deferred([this, bundle, name = fn.name] {
                                       // Counted before the failure below, so a load that throws
                                       // is counted too.
                                       ++loads_;
                                       if (failLoads_ > 0) {
                                           --failLoads_;
                                           throw std::runtime_error("disk hiccup");
                                       }
                                       return load(bundle, name);
                                   }));
                } else {
                    models.emplace(key, LFM3AudioStageModel::loaded(load(bundle, fn.name)));
                }
            }
        }
        return models;
    }
    // Opens the files from disk, except for the deferred functions, so a test calls this after
    // writing its set.
    std::unique_ptr<LFM3AudioCoreMLBackbone> make(const std::set<std::string>& deferred = {}) {
        return std::make_unique<LFM3AudioCoreMLBackbone>(config(), embedding(), stageModels(deferred),
                                                         load("Head.mlmodelc"));
    }

    // The prompt in one feed, then one feed per step with the id just chosen.
    Ids decode(LFM3AudioCoreMLBackbone& backbone, const LFM3AudioRows& prompt, std::size_t steps) {
        // The prompt's feed already gives the first id and the last id is not fed back, so 21
        // steps take the prompt and 20 single rows.
        Ids out{backbone.feed(prompt, LFM3AudioWant::greedy()).token};
        while (out.size() < steps) {
            const Ids last{out.back()};
            out.push_back(backbone.feed(LFM3AudioRows::tokens(last), LFM3AudioWant::greedy()).token);
        }
        return out;
    }

    testing::TemporaryDirectory tmp_;
    lfm3::BackboneLayout layout_;
    Ids prompt_, script_;
    std::atomic<int> loads_{0};
    // How many deferred loads are still to fail; each failing load takes one off.
    int failLoads_ = 0;
};

// Decodes the whole script with and without padding ahead of the prompt, then again on the same
// backbone, where reset has to bring back the starting state for the ids to repeat.
TEST_F(LFM3AudioCoreMLBackboneTest, GreedyDecodingEmitsTheScriptAgainAfterReset) {
    for (const bool padFirst : {true, false}) {
        SCOPED_TRACE(padFirst ? "padded first chunk" : "no padding");
        layout_.padFirst = padFirst;
        writeTokenSet();
        auto backbone = make();
        EXPECT_EQ(decode(*backbone, LFM3AudioRows::tokens(prompt_), script_.size()), script_);
        // Padded, the 100 rows become two chunks of 64 and fill 128 slots, 28 of them padding;
        // unpadded they fill 100. The 20 ids fed back add one slot each, giving 148 or 120.
        EXPECT_EQ(backbone->slot(), (padFirst ? 128 : 100) + 20);
        EXPECT_EQ(backbone->padding(), padFirst ? 28 : 0);
        backbone->reset();
        EXPECT_EQ(backbone->slot(), 0);
        EXPECT_EQ(decode(*backbone, LFM3AudioRows::tokens(prompt_), script_.size()), script_);
    }
}

// Audio rows take the places of the placeholder ids one for one, and the position among them must
// carry over between chunks. With 28 padding rows in front, the first chunk holds 30 tokens and 6
// audio rows, the second the other 34 audio rows and 30 tokens.
TEST_F(LFM3AudioCoreMLBackboneTest, AMixedFeedTakesItsAudioRowsInOrderAcrossChunks) {
    // 30 tokens, 40 audio rows, 30 tokens: the audio crosses the boundary of the 64-row chunks.
    constexpr std::int32_t placeholder = 125'031;
    Ids ids(prompt_.begin(), prompt_.begin() + 30);
    ids.insert(ids.end(), 40, placeholder);
    ids.insert(ids.end(), prompt_.begin() + 30, prompt_.begin() + 60);
    std::vector<Float16> audio(41 * lfm3::kHidden);  // one row more than the placeholders take
    std::int64_t keys = 0;
    for (std::int64_t r = 0; r < 41; ++r) {
        // Cycles from -2.0 to 1.75 in steps of 0.25, values a 16-bit float holds exactly, so the
        // key computed from the float also fits the stored row.
        const float x0 = static_cast<float>(r % 16 - 8) / 4.0f;
        audio[static_cast<std::size_t>(r * lfm3::kHidden)] = Float16(x0);
        // Only the 40 rows that placeholders stand for count towards the prompt; the last one has
        // to stay unused.
        if (r < 40) keys += lfm3::rowKey(x0);
    }
    for (std::size_t i = 0; i < 60; ++i) keys += lfm3::tokenKey(prompt_[i]);
    writeSet(100, keys);
    auto backbone = make();
    EXPECT_EQ(decode(*backbone, LFM3AudioRows::mixed(ids, audio, placeholder), script_.size()), script_);

    // Ready rows are fed as they are: the same prompt as embeddings gives the same script.
    std::vector<Float16> rows(100 * lfm3::kHidden);
    const auto table = embedding();
    std::int64_t cursor = 0;
    // Writes the mixed prompt out as plain embeddings: token rows come from the table, and audio
    // rows are taken from cursor on, which starts at the first.
    LFM3AudioRows::mixed(ids, audio, placeholder).write(0, 100, rows, table, cursor);
    backbone->reset();
    EXPECT_EQ(decode(*backbone, LFM3AudioRows::embeddings(rows), script_.size()), script_);
}

// Compares arrays by identity, not content: the hidden state moves on without a copy only if the
// array one stage writes is the very array the next one reads.
TEST_F(LFM3AudioCoreMLBackboneTest, StagesShareInputsAndHandOnTheirOutputArrays) {
    writeTokenSet();
    auto backbone = make();
    // A padded first chunk of 16 rows, then one row on the decode function.
    backbone->feed(LFM3AudioRows::tokens(Ids{prompt_[0]}), LFM3AudioWant::greedy());
    backbone->feed(LFM3AudioRows::tokens(Ids{prompt_[1]}), LFM3AudioWant::greedy());
    // Both ask for the one-row function, first in stage 0 and second in stage 1.
    const auto first = backbone->stageArrays(1, 0), second = backbone->stageArrays(1, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->inputs.at("x"), first->outputs.at("h"));
    // A stage that read the array it writes would overwrite its own input.
    EXPECT_NE(first->inputs.at("x"), first->outputs.at("h"));
    for (const char* shared : {"mask_g", "mask_s", "cos_g", "sin_s", "write_pos", "onehot"})
        EXPECT_EQ(first->inputs.at(shared), second->inputs.at(shared)) << shared;
    // Stages count from 0, so index 2 is past the two that exist, and no function takes 32 rows.
    // Both questions give nothing rather than an error.
    EXPECT_FALSE(backbone->stageArrays(1, 2).has_value());
    EXPECT_FALSE(backbone->stageArrays(32, 0).has_value());
}

// A deferred function loads once for each stage, at prepare or when a feed needs it. A load that
// throws must leave the slot at 0 and the function still loadable.
TEST_F(LFM3AudioCoreMLBackboneTest, DeferredFunctionsLoadOnPrepareOrFirstUseAndRetryAfterAFailure) {
    writeTokenSet();
    auto backbone = make({"prefill13"});
    EXPECT_EQ(loads_, 0);
    // Asking for arrays does not trigger a load; a function that is not built yet has none to
    // show.
    EXPECT_FALSE(backbone->stageArrays(13, 0).has_value());
    backbone->prepare(13);
    EXPECT_EQ(loads_, 2);  // one per stage
    backbone->prepare(13);
    backbone->prepare(7);  // no function of 7 rows: nothing to do
    EXPECT_EQ(loads_, 2);
    EXPECT_TRUE(backbone->stageArrays(13, 1).has_value());

    // A 13-row bucket: the function loads when a feed first needs it; a failed load is tried again.
    layout_.buckets = {13};
    layout_.padFirst = false;
    // The prompt is now the first 13 ids, so the key total covers those alone. They fill the
    // single bucket exactly, in one call.
    writeSet(13, [&] {
        std::int64_t keys = 0;
        for (std::size_t i = 0; i < 13; ++i) keys += lfm3::tokenKey(prompt_[i]);
        return keys;
    }());
    loads_ = 0;
    failLoads_ = 1;
    auto lazy = make({"prefill13"});
    const Ids thirteen(prompt_.begin(), prompt_.begin() + 13);
    EXPECT_THROW(lazy->feed(LFM3AudioRows::tokens(thirteen), LFM3AudioWant::greedy()), std::runtime_error);
    EXPECT_EQ(lazy->slot(), 0);
    lazy->reset();
    EXPECT_EQ(decode(*lazy, LFM3AudioRows::tokens(thirteen), script_.size()), script_);
    // One failed load, which ended the first attempt, plus one good load for each of the two
    // stages.
    EXPECT_EQ(loads_, 3);
}

// A function fits a call when its span covers the slot plus the call's rows. Of the two one-row
// functions, with spans 128 and 256, the shorter has to run up to and including the 128th
// position.
TEST_F(LFM3AudioCoreMLBackboneTest, TheSmallestSpanThatHoldsTheCallRuns) {
    layout_.functions.insert(layout_.functions.begin() + 1, {"decodeShort", 1, 128, "decode"});
    writeTokenSet();
    auto backbone = make();
    // 20 rows padded into one 64-row chunk; the hidden vector's column 16 names the span that ran.
    const Ids twenty(prompt_.begin(), prompt_.begin() + 20);
    // A feed that wants the hidden vector chooses no token, so token is -1, and one row of 2048
    // values comes back however many rows were fed.
    auto span = [](const LFM3AudioFeedResult& result) {
        EXPECT_EQ(result.token, -1);
        EXPECT_EQ(result.hidden.size(), 2048u);
        return static_cast<float>(result.hidden[16]);
    };
    EXPECT_EQ(span(backbone->feed(LFM3AudioRows::tokens(twenty), LFM3AudioWant::hidden())), 256.0f);
    const Ids one{prompt_[0]};
    // Begins at slot 64, after the padded chunk, and ends at 127, where one more call still fits
    // the short span.
    while (backbone->slot() < 127)
        EXPECT_EQ(span(backbone->feed(LFM3AudioRows::tokens(one), LFM3AudioWant::hidden())), 128.0f);
    EXPECT_EQ(span(backbone->feed(LFM3AudioRows::tokens(one), LFM3AudioWant::hidden())),
              128.0f);  // slot 127 + 1
    // Slot 128 plus one row needs 129 positions, one more than the short span holds, so the longer
    // function takes over.
    EXPECT_EQ(span(backbone->feed(LFM3AudioRows::tokens(one), LFM3AudioWant::hidden())), 256.0f);
}

TEST_F(LFM3AudioCoreMLBackboneTest, AFullCacheOrAMissingBlockSizeFailsBeforeTheCallRuns) {
    layout_.buckets = {64, 32};
    writeTokenSet();
    auto backbone = make();
    Ids many;
    // The prompt has only 100 ids, so they repeat. The 250 rows are padded by 6 to four chunks of
    // 64, which fills all 256 slots.
    for (int i = 0; i < 250; ++i) many.push_back(prompt_[static_cast<std::size_t>(i % 100)]);
    backbone->feed(LFM3AudioRows::tokens(many), LFM3AudioWant::hidden());
    EXPECT_EQ(backbone->slot(), 256);
    EXPECT_EQ(
        failure([&] { backbone->feed(LFM3AudioRows::tokens(Ids{prompt_[0]}), LFM3AudioWant::greedy()); }),
        "LFM3-Audio context full: 257 positions needed, 256 available");
    // The refused feed must not have moved the counter.
    EXPECT_EQ(backbone->slot(), 256);

    // 32 rows plan one call of 32, and no function takes 32 rows.
    backbone->reset();
    // These 40 rows are padded into one chunk of 64. The next 32 rows would bring the need to 64 +
    // 32 = 96, and with no function of that row count the span on offer is 0.
    backbone->feed(LFM3AudioRows::tokens(Ids(prompt_.begin(), prompt_.begin() + 40)),
                   LFM3AudioWant::hidden());
    EXPECT_EQ(backbone->slot(), 64);
    EXPECT_EQ(failure([&] {
                  backbone->feed(LFM3AudioRows::tokens(Ids(prompt_.begin(), prompt_.begin() + 32)),
                                 LFM3AudioWant::greedy());
              }),
              "LFM3-Audio context full: 96 positions needed, 0 available");

    // After a reset the script runs as before.
    layout_.buckets = {64, 16};
    writeTokenSet();
    auto fresh = make();
    EXPECT_EQ(decode(*fresh, LFM3AudioRows::tokens(prompt_), script_.size()), script_);
}

TEST_F(LFM3AudioCoreMLBackboneTest, BadFeedsFailWithTheirTexts) {
    writeTokenSet();
    auto backbone = make();
    EXPECT_EQ(failure([&] { backbone->feed(LFM3AudioRows::tokens({}), LFM3AudioWant::greedy()); }),
              "LFM3-Audio processing failed: empty feed");
    // One value short of a row of 2048, so there is no whole row and the feed counts as empty.
    const std::vector<Float16> partial(2047);
    EXPECT_EQ(failure([&] { backbone->feed(LFM3AudioRows::embeddings(partial), LFM3AudioWant::greedy()); }),
              "LFM3-Audio processing failed: empty feed");
    EXPECT_EQ(failure([&] { backbone->feed(LFM3AudioRows::tokens(Ids{125'040}), LFM3AudioWant::greedy()); }),
              "LFM3-Audio processing failed: token id 125040 out of range");
    // The test head offers only ids below 1024, so suppressing them all leaves nothing to choose.
    std::set<std::int32_t> everything;
    for (std::int32_t id = 0; id < 1024; ++id) everything.insert(id);
    backbone->reset();
    EXPECT_EQ(
        failure([&] { backbone->feed(LFM3AudioRows::tokens(prompt_), LFM3AudioWant::greedy(everything)); }),
        "LFM3-Audio processing failed: head returned no candidate");
    // Suppressing the scripted id leaves the best of the rest: the lowest chunk and position.
    backbone->reset();
    // The script starts with 11, so the expected id is 0; the other branch keeps the check right
    // for a script that starts with 0.
    EXPECT_EQ(backbone->feed(LFM3AudioRows::tokens(prompt_), LFM3AudioWant::greedy({script_[0]})).token,
              script_[0] == 0 ? 1 : 0);

    // Only the config loses its block sizes; the model files stay as written and still load. The
    // 100 rows then cannot be cut into calls.
    layout_.buckets = {};
    auto noBuckets = make();
    EXPECT_EQ(failure([&] { noBuckets->feed(LFM3AudioRows::tokens(prompt_), LFM3AudioWant::greedy()); }),
              "LFM3-Audio processing failed: no backbone call");
}

// Each part spoils one thing and leaves the rest valid, so that the message comes from the check
// of that one thing.
TEST_F(LFM3AudioCoreMLBackboneTest, RefusesIncompletePacks) {
    writeTokenSet();
    auto models = stageModels();
    models.erase("1:prefill64");
    EXPECT_EQ(failure([&] { LFM3AudioCoreMLBackbone(config(), embedding(), models, load("Head.mlmodelc")); }),
              "LFM3-Audio model not found: backbone stage 1 function prefill64");

    auto noRope = config();
    noRope.rope.erase("sliding");
    EXPECT_EQ(
        failure([&] { LFM3AudioCoreMLBackbone(noRope, embedding(), stageModels(), load("Head.mlmodelc")); }),
        "Invalid LFM3-Audio model: pack config has no RoPE tables");

    // A table of rows narrower than the backbone's would be fed packed into the wider rows.
    lfm3::writeSparseEmbedding(tmp_ / "assets/narrow.f16.bin", lfm3::kEmbeddingRows, 1024, prompt_);
    const auto narrow =
        LFM3AudioEmbeddingTable::open(tmp_ / "assets/narrow.f16.bin", lfm3::kEmbeddingRows, 1024);
    EXPECT_EQ(
        failure([&] { LFM3AudioCoreMLBackbone(config(), narrow, stageModels(), load("Head.mlmodelc")); }),
        "Invalid LFM3-Audio model: embedding rows hold 1024 values, expected 2048");

    auto noDecode = config();
    // The decode function stands first in each stage's list, so dropping the first entry leaves
    // the stage without one.
    for (auto& stage : noDecode.stages) stage.functions.erase(stage.functions.begin());
    EXPECT_EQ(failure([&] {
                  LFM3AudioCoreMLBackbone(noDecode, embedding(), stageModels(), load("Head.mlmodelc"));
              }),
              "Invalid LFM3-Audio model: pack has no decode function");

    // A head without "h", and stage models whose arrays do not fit the pack.
    testing::BundleWriter head(tmp_ / "coreml" / "BadHead.mlmodelc");
    // The input is named hidden, while the backbone looks for h.
    head.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 1, 2048]> hidden) {
        tensor<fp16, [1, 1, 2048]> topk_v = mul(x = hidden, y = fp16(1))[name = string("topk_v")];
    } -> (topk_v);
})")
        .write();
    EXPECT_EQ(failure([&] {
                  LFM3AudioCoreMLBackbone(config(), embedding(), stageModels(), load("BadHead.mlmodelc"));
              }),
              "Invalid LFM3-Audio model: missing tensor h");

    struct Case {
        const char* signature;
        const char* message;
    };
    // Each signature is the input list of a replacement for stage 0's decode function, with just
    // enough inputs for the check named in the message to be the one that fails.
    const Case cases[] = {
        {"tensor<fp16, [1, 1, 1024]> x", "function 0:decode tensor x holds 1024 values, expected 2048"},
        {"tensor<fp16, [1, 1, 2048]> x, tensor<fp16, [200]> onehot",
         "function 0:decode tensor onehot holds 200 values, expected at least 256"},
        {"tensor<fp16, [1, 1, 2048]> x, tensor<fp16, [1, 1, 1, 256]> mask_g, tensor<fp16, [1, 1, 2, 8]> "
         "mask_s",
         "function 0:decode tensor mask_s holds 16 values, expected 9"},
        {"tensor<fp16, [1, 1, 2048]> x, tensor<fp16, [1, 256]> mask_g",
         "function 0:decode tensor mask_g is not of rank 4"},
        {"tensor<fp16, [1, 1, 2048]> x, tensor<fp16, [1]> write_pos",
         "function 0:decode tensor write_pos holds Float16, expected Int32"},
        {"tensor<fp16, [1, 1, 2048]> x, tensor<fp16, [1, 2, 4]> cos_g, tensor<fp16, [1, 2, 4]> sin_g",
         "function 0:decode tensor cos_g holds 8 values, expected 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        testing::BundleWriter stage(tmp_ / "coreml" / "Odd.mlmodelc");
        // The output is the input times one, so its last dimension has to follow that of x for the
        // program to be valid.
        const std::string output =
            std::string(c.signature).find("1024") != std::string::npos ? "1024" : "2048";
        stage
            .program(std::string("program(1.3)\n{\n    func decode<ios18>(") + c.signature +
                     ") {\n        tensor<fp16, [1, 1, " + output +
                     "]> h = mul(x = x, y = fp16(1))[name = string(\"h\")];\n    } -> (h);\n}\n")
            .write();
        auto odd = stageModels();
        // Replaces the good entry; emplace would keep it, because the key already exists.
        odd.insert_or_assign("0:decode", LFM3AudioStageModel::loaded(load("Odd.mlmodelc")));
        EXPECT_EQ(
            failure([&] { LFM3AudioCoreMLBackbone(config(), embedding(), odd, load("Head.mlmodelc")); }),
            std::string("Invalid LFM3-Audio model: ") + c.message);
    }
}

// Sizes of a damaged pack config near the 64-bit limits are refused, naming the tensor they size,
// rather than wrapped: 2^53 + 1 rows of 2048 values wrap onto exactly the 2048 of one row.
TEST_F(LFM3AudioCoreMLBackboneTest, PackSizesBeyondA64BitCountAreRefused) {
    writeTokenSet();
    // This is 9223372036854775807, the number that appears in the texts below.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::function<void(LFM3AudioPackConfig&)> change;
        const char* message;
    };
    // The case with the huge row count names decode and prefill16 as its stage functions, so the
    // models are found and the size check is what refuses it; the message names decode because
    // stage 0 runs that one. The vocabulary limit, 2147483647, is the largest value of the 32-bit
    // type that token ids use.
    const Case cases[] = {
        {"rows of a call",
         [](LFM3AudioPackConfig& c) {
             c.stages.back().functions.push_back({"huge", (std::int64_t{1} << 53) + 1, std::nullopt,
                                                  "prefill",
                                                  std::vector<std::string>{"decode", "prefill16"}});
         },
         "function 0:decode tensor x would take more values than a 64-bit count holds"},
        {"FIFO length", [](LFM3AudioPackConfig& c) { c.fifoLen = most; },
         "function 0:decode tensor mask_s would take more values than a 64-bit count holds"},
        {"span", [](LFM3AudioPackConfig& c) { c.stages.back().functions.front().span = -most - 1; },
         "function 0:decode tensor onehot would take more values than a 64-bit count holds"},
        // The rotary tables hold head_dim / 2 frequencies each.
        {"head width", [](LFM3AudioPackConfig& c) { c.headDim = most; },
         "head_dim 9223372036854775807 is wider than hidden_size 2048"},
        {"head width past the row", [](LFM3AudioPackConfig& c) { c.headDim = 4096; },
         "head_dim 4096 is wider than hidden_size 2048"},
        // The head's "pp" input holds one value per token of the vocabulary.
        {"vocabulary", [](LFM3AudioPackConfig& c) { c.vocabSize = most; },
         "vocab_size 9223372036854775807 is not between 1 and 2147483647"},
        {"no vocabulary", [](LFM3AudioPackConfig& c) { c.vocabSize = 0; },
         "vocab_size 0 is not between 1 and 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh config for each case keeps one damaged size from hiding another.
        auto changed = config();
        c.change(changed);
        EXPECT_EQ(failure([&] {
                      LFM3AudioCoreMLBackbone(changed, embedding(), stageModels(), load("Head.mlmodelc"));
                  }),
                  std::string("Invalid LFM3-Audio model: ") + c.message);
    }
}

}  // namespace
}  // namespace aurelon
