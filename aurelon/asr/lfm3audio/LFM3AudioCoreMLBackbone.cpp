/*
 * Runs the language model as a chain of Core ML stages whose cache lives in one MLState per stage.
 * The constructor groups the functions by rows per call and sorts each group by span; build then
 * gives a function its arrays, at once or on first use when one of its models is deferred. feed
 * splits the rows into chunks, call fills the inputs, runs the stages and advances slot_, and the
 * last row goes to the caller or through the head in greedy. The states, slot_, nPad_ and the
 * reused arrays must change together, so the public methods lock mutex_ while the private helpers
 * leave locking to their caller.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioCoreMLBackbone.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "aurelon/asr/lfm3audio/LFM3AudioArrays.h"
#include "aurelon/asr/lfm3audio/LFM3AudioCallInputs.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Float16 = platform::accelerate::Float16;

// One model of a chain with the arrays it reads and writes. The output arrays are handed to Core
// ML as backings through options, so h refers to the same array call passes on to the next stage.
struct LFM3AudioCoreMLBackbone::Stage {
    Model model;
    std::unique_ptr<LFM3AudioInputs> inputs;
    platform::coreml::MLPredictionOptions options;
    Arrays outputs;
    ArrayPtr h;  // output "h", or null
};

// One way to run q rows at once, usable while the slots taken after the call do not exceed span.
// It has two states: with pending set it holds just its keys and model sources, and after build
// pending is empty and the stages and arrays are filled in.
struct LFM3AudioCoreMLBackbone::Function {
    std::int64_t q = 0;
    std::int64_t span = 0;
    std::vector<std::string> keys;  // "stage:name" of each stage
    std::vector<Stage> stages;
    Arrays shared;  // one array per input name over all stages
    std::optional<std::vector<LFM3AudioStageModel>> pending;
    // The shared inputs the host writes, null where the models declare none.
    ArrayPtr x, cosG, sinG, cosS, sinS, maskG, maskS, writePos, onehot;
    std::int64_t maskWidth = 0;
};

namespace {

LFM3AudioError tensorError(const std::string& function, const std::string& tensor,
                           const std::string& problem) {
    return LFM3AudioError::invalidModel("function " + function + " tensor " + tensor + " " + problem);
}

// Checks an array the host writes: its element type, and its element count against what is written.
void expectArray(const std::string& function, const std::string& tensor, const MLMultiArray& array,
                 MLMultiArrayDataType type, std::int64_t count, bool atLeast = false) {
    // The type is checked first because the host writes through typed views: a matching count of
    // wider or narrower elements would still put the values in the wrong bytes.
    if (array.dataType() != type) {
        throw tensorError(function, tensor,
                          std::string("holds ") + platform::coreml::dataTypeName(array.dataType()) +
                              ", expected " + platform::coreml::dataTypeName(type));
    }
    if (atLeast ? array.count() < count : array.count() != count) {
        throw tensorError(function, tensor,
                          "holds " + std::to_string(array.count()) + " values, expected " +
                              (atLeast ? "at least " : "") + std::to_string(count));
    }
}

// Counts the host derives from the pack's sizes (rows of a call, head width, FIFO length, span), which
// a damaged pack config may set near the 64-bit limits: one that does not fit is refused, never wrapped
// onto a count some array happens to hold.
[[noreturn]] void tooLarge(const std::string& function, const std::string& tensor) {
    throw tensorError(function, tensor, "would take more values than a 64-bit count holds");
}
std::int64_t product(const std::string& function, const std::string& tensor, std::int64_t a, std::int64_t b) {
    std::int64_t count = 0;
    if (__builtin_mul_overflow(a, b, &count)) tooLarge(function, tensor);
    return count;
}

// Gives null for an unknown name instead of throwing, which lets build treat an input as optional.
// Callers that cannot go on without the array throw their own error.
LFM3AudioCoreMLBackbone::ArrayPtr find(const LFM3AudioCoreMLBackbone::Arrays& arrays, const char* name) {
    const auto it = arrays.find(name);
    return it == arrays.end() ? nullptr : it->second;
}

}  // namespace

LFM3AudioCoreMLBackbone::LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config,
                                                 LFM3AudioEmbeddingTable embedding,
                                                 std::map<std::string, LFM3AudioStageModel> stageModels,
                                                 Model head)
    : config_(std::move(config)), embedding_(std::move(embedding)), head_(std::move(head)) {
    const auto full = config_.rope.find("full");
    const auto sliding = config_.rope.find("sliding");
    if (full == config_.rope.end() || sliding == config_.rope.end())
        throw LFM3AudioError::invalidModel("pack config has no RoPE tables");
    // Rows are copied into the calls' inputs as they are, config_.hiddenSize values apart: rows of
    // another width would land misaligned, and the model would run on them without a sign of it.
    if (embedding_.hidden() != config_.hiddenSize) {
        throw LFM3AudioError::invalidModel("embedding rows hold " + std::to_string(embedding_.hidden()) +
                                           " values, expected " + std::to_string(config_.hiddenSize));
    }
    // Both checks come before the sizes are used: headDim shapes the two RoPE tables just below,
    // and vocabSize sets the size of the head's pp array.
    config_.checkHeadWidth();
    config_.checkVocabSize();
    ropeFull_ = LFM3AudioRope(full->second.theta, full->second.pairs, config_.headDim);
    ropeSliding_ = LFM3AudioRope(sliding->second.theta, sliding->second.pairs, config_.headDim);

    for (const auto& plan : config_.callPlans()) {
        auto function = std::make_unique<Function>();
        function->q = plan.q;
        function->span = plan.span;
        std::vector<LFM3AudioStageModel> sources;
        bool deferred = false;
        for (std::size_t i = 0; i < plan.calls.size(); ++i) {
            // The stage index is part of the key, so a function name that occurs in two stages
            // still finds two models, as in "0:name" and "1:name".
            const std::string key = std::to_string(i) + ":" + plan.calls[i];
            const auto model = stageModels.find(key);
            if (model == stageModels.end()) {
                throw LFM3AudioError::modelNotFound("backbone stage " + std::to_string(i) + " function " +
                                                    plan.calls[i]);
            }
            function->keys.push_back(key);
            sources.push_back(model->second);
            deferred = deferred || model->second.isDeferred();
        }
        function->pending = std::move(sources);
        // One deferred stage defers the whole function, since build needs every model of the
        // chain. The others are built now, so a tensor of the wrong size in them fails
        // construction rather than a later feed.
        if (!deferred) build(*function);
        functions_[plan.q].push_back(std::move(function));
    }
    if (functions_.count(1) == 0) throw LFM3AudioError::invalidModel("pack has no decode function");
    for (auto& [q, group] : functions_) {
        // function takes the first span that is large enough and makeStates takes the front one,
        // so both rely on this ascending order. Equal spans keep the order of the call plans.
        std::stable_sort(group.begin(), group.end(),
                         [](const auto& a, const auto& b) { return a->span < b->span; });
    }
    // Drops sizes below 1 and repeats, then orders the rest from largest to smallest for the
    // planner: 4, 16, 4, 0 becomes 16, 4.
    for (const auto b : config_.prefill.buckets)
        if (b >= 1 && std::find(buckets_.begin(), buckets_.end(), b) == buckets_.end()) buckets_.push_back(b);
    std::sort(buckets_.begin(), buckets_.end(), std::greater<>());

    if (!head_) throw LFM3AudioError::modelNotFound("backbone head");
    auto headArrays = LFM3AudioArrays::zeroInputs(head_->modelDescription());
    // headHidden_ is kept because greedy writes each hidden row into it and then predicts with
    // headInputs_. Both must go on referring to this one array, or the head would score stale
    // values.
    headHidden_ = find(headArrays, "h");
    if (!headHidden_) throw LFM3AudioError::invalidModel("missing tensor h");
    expectArray("head", "h", *headHidden_, MLMultiArrayDataType::float16, config_.hiddenSize);
    headArrays["pp"] = LFM3AudioArrays::float16({1, 1, config_.vocabSize}, {});
    headInputs_ = std::make_unique<LFM3AudioInputs>(headArrays);
    headOutputs_ = LFM3AudioArrays::outputBackings(head_->modelDescription());
    headOptions_.outputBackings = headOutputs_;
    // Has to come after the grouping and sorting, because the states are made from the decode
    // function with the smallest span. That function is built here even if it was deferred.
    states_ = makeStates();
}

// Defined here because Stage and Function are complete types in this file, and destroying a
// unique_ptr to them needs that.
LFM3AudioCoreMLBackbone::~LFM3AudioCoreMLBackbone() = default;

// Works on local variables and touches the function at the very end. If a model is absent or a
// tensor has the wrong size, the function stays pending and the next use tries again.
void LFM3AudioCoreMLBackbone::build(Function& function) const {
    std::vector<Model> models;
    for (const auto& source : *function.pending) {
        models.push_back(source.model());
        if (!models.back())
            throw LFM3AudioError::modelNotFound("backbone stage " + function.keys[models.size() - 1]);
    }
    Arrays shared;
    std::map<std::string, std::size_t> declaredBy;
    for (std::size_t i = 0; i < models.size(); ++i) {
        // The first stage that declares a name supplies the array, and later stages reuse it. The
        // host can then write masks and rotary values once per call for the whole chain.
        // declaredBy remembers that stage so that errors name the right one.
        for (auto& [name, array] : LFM3AudioArrays::zeroInputs(models[i]->modelDescription()))
            if (shared.emplace(name, std::move(array)).second) declaredBy[name] = i;
    }
    std::vector<Stage> stages(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& description = models[i]->modelDescription();
        Arrays mine;
        for (const auto& [name, feature] : description.inputDescriptionsByName)
            if (feature.multiArrayConstraint) mine[name] = shared.at(name);
        stages[i].model = models[i];
        stages[i].inputs = std::make_unique<LFM3AudioInputs>(mine);
        stages[i].outputs = LFM3AudioArrays::outputBackings(description);
        stages[i].options.outputBackings = stages[i].outputs;
        stages[i].h = find(stages[i].outputs, "h");
    }

    // Everything the host writes or hands on must be exactly as large as what is written into it.
    const std::int64_t q = function.q, hidden = config_.hiddenSize, headDim = config_.headDim;
    auto owner = [&](const std::string& name) { return function.keys[declaredBy.at(name)]; };
    const auto f16 = MLMultiArrayDataType::float16;
    if (auto x = find(shared, "x"))
        expectArray(owner("x"), "x", *x, f16, product(owner("x"), "x", q, hidden));
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (!stages[i].h) continue;
        expectArray(function.keys[i], "h", *stages[i].h, f16, product(function.keys[i], "h", q, hidden));
        // The last stage hands its h to the host, not to another model. For the others the full
        // shapes are compared, since an equal element count could still hide a different layout.
        if (i + 1 == stages.size()) continue;
        const auto& next = stages[i + 1].model->modelDescription().inputDescriptionsByName;
        const auto x = next.find("x");
        if (x != next.end() && x->second.multiArrayConstraint &&
            x->second.multiArrayConstraint->shape != stages[i].h->shape()) {
            throw tensorError(function.keys[i + 1], "x",
                              "does not take the shape of " + function.keys[i] + " h");
        }
    }
    for (const auto& [cosName, sinName] : {std::pair{"cos_g", "sin_g"}, std::pair{"cos_s", "sin_s"}}) {
        const auto cos = find(shared, cosName), sin = find(shared, sinName);
        // A lone cosine or sine array is not checked because call skips the pair unless both are
        // present.
        if (!cos || !sin) continue;
        expectArray(owner(cosName), cosName, *cos, f16, product(owner(cosName), cosName, q, headDim));
        expectArray(owner(sinName), sinName, *sin, f16, product(owner(sinName), sinName, q, headDim));
    }
    if (auto mask = find(shared, "mask_g")) {
        // The width is read from the fourth dimension, so the rank has to be known first. The
        // count check then makes the other three dimensions multiply to q.
        if (mask->rank() != 4) throw tensorError(owner("mask_g"), "mask_g", "is not of rank 4");
        expectArray(owner("mask_g"), "mask_g", *mask, f16,
                    product(owner("mask_g"), "mask_g", q, mask->shape()[3]));
    }
    if (auto mask = find(shared, "mask_s")) {
        std::int64_t width = 0;
        // The sliding mask has one column per FIFO entry plus one per row of the call. With a FIFO
        // of 8 and 4 rows that is 4 x 12 = 48 values.
        if (__builtin_add_overflow(config_.fifoLen, q, &width)) tooLarge(owner("mask_s"), "mask_s");
        expectArray(owner("mask_s"), "mask_s", *mask, f16, product(owner("mask_s"), "mask_s", q, width));
    }
    if (auto pos = find(shared, "write_pos"))
        expectArray(owner("write_pos"), "write_pos", *pos, MLMultiArrayDataType::int32, 1, true);
    // The highest slot a call of this function starts at is span - q.
    if (auto onehot = find(shared, "onehot")) {
        std::int64_t highest = 0;
        // Both the subtraction and the later + 1 must fit in 64 bits. With span 16 and q 4 the
        // highest start is slot 12, so the array needs at least 13 entries.
        if (__builtin_sub_overflow(function.span, q, &highest) ||
            highest == std::numeric_limits<std::int64_t>::max())
            tooLarge(owner("onehot"), "onehot");
        expectArray(owner("onehot"), "onehot", *onehot, f16, std::max<std::int64_t>(highest + 1, 1), true);
    }

    function.x = find(shared, "x");
    function.cosG = find(shared, "cos_g");
    function.sinG = find(shared, "sin_g");
    function.cosS = find(shared, "cos_s");
    function.sinS = find(shared, "sin_s");
    function.maskG = find(shared, "mask_g");
    function.maskS = find(shared, "mask_s");
    function.writePos = find(shared, "write_pos");
    function.onehot = find(shared, "onehot");
    function.maskWidth = function.maskG ? function.maskG->shape()[3] : 0;
    function.stages = std::move(stages);
    function.shared = std::move(shared);
    function.pending.reset();
}

// Picks the smallest span that still holds the slots in use plus this call. With spans 32 and 64,
// 4 rows at slot 28 need exactly 32 and take the first, while at slot 30 they need 34 and take the
// second. A deferred function is built here on first use, and when even the largest span is too
// small the error carries both numbers.
LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::function(std::int64_t q) {
    const std::int64_t needed = slot_ + q;
    const auto group = functions_.find(q);
    if (group == functions_.end() || group->second.empty()) throw LFM3AudioError::contextFull(needed, 0);
    for (auto& function : group->second) {
        if (function->span < needed) continue;
        if (function->pending) build(*function);
        return *function;
    }
    throw LFM3AudioError::contextFull(needed, group->second.back()->span);
}

// The states come from the decode function but serve the functions of every row count: stage i of
// each of them runs on state i. This is how a prefill call and the single-row calls after it see
// the same cache.
std::vector<std::shared_ptr<platform::coreml::MLState>> LFM3AudioCoreMLBackbone::makeStates() {
    const auto group = functions_.find(1);
    if (group == functions_.end() || group->second.empty())
        throw LFM3AudioError::invalidModel("no decode function");
    Function& decode = *group->second.front();
    if (decode.pending) build(decode);
    std::vector<std::shared_ptr<platform::coreml::MLState>> states;
    for (const auto& stage : decode.stages) states.push_back(stage.model->makeState());
    return states;
}

// Builds every span of this row count ahead of time, so that a later feed does not have to. A row
// count without functions is ignored.
void LFM3AudioCoreMLBackbone::prepare(std::int64_t rows) {
    std::lock_guard lock(mutex_);
    const auto group = functions_.find(rows);
    if (group == functions_.end()) return;
    for (auto& function : group->second)
        if (function->pending) build(*function);
}

void LFM3AudioCoreMLBackbone::reset() {
    std::lock_guard lock(mutex_);
    // The new states are made before anything is replaced. If that throws, the old cache and its
    // slot_ and nPad_ still match.
    auto states = makeStates();
    states_ = std::move(states);
    slot_ = 0;
    nPad_ = 0;
}

// Padding counts as used slots: after a first call of 16 rows with 3 of padding this gives 16 and
// padding() gives 3.
std::int64_t LFM3AudioCoreMLBackbone::slot() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

std::int64_t LFM3AudioCoreMLBackbone::padding() const {
    std::lock_guard lock(mutex_);
    return nPad_;
}

LFM3AudioFeedResult LFM3AudioCoreMLBackbone::feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) {
    std::lock_guard lock(mutex_);
    const std::int64_t hidden = config_.hiddenSize;
    const std::int64_t n = rows.rowCount(hidden);
    if (n <= 0) throw LFM3AudioError::processingFailed("empty feed");
    // Padding is offered to the planner just for an empty cache, as call refuses it at any later
    // slot.
    LFM3AudioPrefill::plan(n, buckets_, slot_ == 0 && config_.prefill.padFirst, slot_, chunks_);
    if (chunks_.empty()) throw LFM3AudioError::processingFailed("no backbone call");

    std::int64_t rowStart = 0, cursor = 0;
    const MLMultiArray* last = nullptr;
    std::int64_t lastRow = 0;
    for (const auto& chunk : chunks_) {
        // The pointer refers to an output array that the next call of the same function
        // overwrites. The result is therefore taken from it before the lock is released.
        last = &call(chunk, rows, rowStart, cursor);
        // Padding uses up slots but no input rows: a chunk of 16 with 3 of padding moves on by 13.
        rowStart += chunk.q - chunk.nPad;
        // Padding sits at the front, so the chunk's last row is real.
        lastRow = chunk.q - 1;
    }
    LFM3AudioFeedResult result;
    if (want.kind == LFM3AudioWant::Kind::greedy) {
        result.token = greedy(*last, lastRow, want.suppress);
    } else {
        const auto values = LFM3AudioArrays::float16Values(*last).subspan(
            static_cast<std::size_t>(lastRow * hidden), static_cast<std::size_t>(hidden));
        result.hidden.assign(values.begin(), values.end());
    }
    return result;
}

const MLMultiArray& LFM3AudioCoreMLBackbone::call(const LFM3AudioChunk& chunk, const LFM3AudioRows& rows,
                                                  std::int64_t rowStart, std::int64_t& cursor) {
    Function& f = function(chunk.q);
    // nPad_ outlives this call because the padded slots stay in the cache. Later chunks carry no
    // padding of their own, yet their positions and masks still depend on it.
    if (chunk.nPad > 0) {
        if (chunk.slotStart != 0) throw LFM3AudioError::processingFailed("padding after slot 0");
        nPad_ = chunk.nPad;
    }
    if (f.stages.empty()) throw LFM3AudioError::invalidModel("function has no stages");
    if (f.stages.size() > states_.size())
        throw LFM3AudioError::invalidModel("function has more stages than the cache");
    if (!f.x) throw LFM3AudioError::invalidModel("missing tensor x");

    const std::int64_t hidden = config_.hiddenSize, q = chunk.q;
    auto x = LFM3AudioArrays::float16Values(*f.x);
    const auto padValues = static_cast<std::size_t>(chunk.nPad * hidden);
    // The input array is reused between calls, so the padding rows have to be cleared or they
    // would hold rows of an earlier feed.
    std::fill_n(x.begin(), padValues, Float16());
    rows.write(rowStart, q - chunk.nPad, x.subspan(padValues), embedding_, cursor);

    // Padding gets negative positions; the first real row is position 0.
    const std::int64_t p0 = chunk.slotStart - nPad_;
    if (f.cosG && f.sinG) {
        LFM3AudioCallInputs::rotary(ropeFull_, p0, q, LFM3AudioArrays::float16Values(*f.cosG),
                                    LFM3AudioArrays::float16Values(*f.sinG));
    }
    if (f.cosS && f.sinS) {
        LFM3AudioCallInputs::rotary(ropeSliding_, p0, q, LFM3AudioArrays::float16Values(*f.cosS),
                                    LFM3AudioArrays::float16Values(*f.sinS));
    }
    if (f.maskG)
        LFM3AudioCallInputs::globalMask(chunk.slotStart, q, nPad_, f.maskWidth,
                                        LFM3AudioArrays::float16Values(*f.maskG));
    if (f.maskS) {
        LFM3AudioCallInputs::slidingMask(chunk.slotStart, q, nPad_, config_.fifoLen, config_.slidingWindow,
                                         LFM3AudioArrays::float16Values(*f.maskS));
    }
    if (f.writePos) f.writePos->data<std::int32_t>()[0] = static_cast<std::int32_t>(chunk.slotStart);
    if (f.onehot) LFM3AudioCallInputs::onehot(chunk.slotStart, LFM3AudioArrays::float16Values(*f.onehot));

    for (std::size_t i = 0; i < f.stages.size(); ++i) {
        Stage& stage = f.stages[i];
        if (i > 0) {
            const auto& previous = f.stages[i - 1].h;
            if (!previous) throw LFM3AudioError::invalidModel("missing tensor h");
            // build gave every stage the shared x, which holds the embedded rows. Without this
            // line a later stage would read those rows instead of the output of the stage before
            // it.
            stage.inputs->set(previous, "x");
        }
        stage.model->prediction(*stage.inputs, *states_[i], stage.options);
    }
    // Moves on once all stages have run, so a call that throws earlier does not count its slots.
    slot_ = chunk.slotStart + q;
    if (!f.stages.back().h) throw LFM3AudioError::invalidModel("missing tensor h");
    return *f.stages.back().h;
}

// Runs the head on a single row of h and returns the best token outside suppress. The row is
// copied because the head takes one row, while h holds all q rows of the call.
std::int32_t LFM3AudioCoreMLBackbone::greedy(const MLMultiArray& h, std::int64_t row,
                                             const std::set<std::int32_t>& suppress) {
    const std::int64_t hidden = config_.hiddenSize;
    const auto source = LFM3AudioArrays::float16Values(h).subspan(static_cast<std::size_t>(row * hidden),
                                                                  static_cast<std::size_t>(hidden));
    std::copy(source.begin(), source.end(), LFM3AudioArrays::float16Values(*headHidden_).begin());
    head_->prediction(*headInputs_, headOptions_);

    const auto scores = find(headOutputs_, "topk_v");
    if (!scores) throw LFM3AudioError::invalidModel("missing tensor topk_v");
    const auto indices = find(headOutputs_, "topk_i");
    if (!indices) throw LFM3AudioError::invalidModel("missing tensor topk_i");
    if (indices->dataType() != MLMultiArrayDataType::int32)
        throw tensorError("head", "topk_i", "does not hold 32-bit integers");
    // Scores of rank 3 carry one candidate list per vocabulary chunk in their second dimension;
    // any other rank is read as a single list. The stride is the chunk size, or the whole
    // vocabulary when the pack sets no top-k.
    const std::int64_t chunks = scores->rank() == 3 ? scores->shape()[1] : 1;
    const std::int64_t stride = config_.topk ? config_.topk->chunkSize : config_.vocabSize;
    const std::int32_t token = LFM3AudioCallInputs::greedy(
        LFM3AudioArrays::float16Values(*scores),
        {indices->data<std::int32_t>(), static_cast<std::size_t>(indices->count())}, chunks, stride,
        suppress);
    // A negative token means that no candidate was left to choose, so it must not reach the caller
    // as an id.
    if (token < 0) throw LFM3AudioError::processingFailed("head returned no candidate");
    return token;
}

// Looks at the function with the smallest span for q and does not build it, so a pending function
// or a stage out of range gives nothing. The output entries are the live arrays, which a later
// feed overwrites.
std::optional<LFM3AudioCoreMLBackbone::StageArrays> LFM3AudioCoreMLBackbone::stageArrays(
    std::int64_t q, std::size_t stage) const {
    std::lock_guard lock(mutex_);
    const auto group = functions_.find(q);
    if (group == functions_.end() || group->second.empty()) return std::nullopt;
    const Function& f = *group->second.front();
    if (f.pending || stage >= f.stages.size()) return std::nullopt;
    StageArrays arrays;
    for (const auto& [name, value] : f.stages[stage].inputs->values())
        arrays.inputs[name] = value.multiArrayValue();
    arrays.outputs = f.stages[stage].outputs;
    return arrays;
}

}  // namespace aurelon
