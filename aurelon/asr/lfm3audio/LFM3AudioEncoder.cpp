/*
 * Turns mel frames into rows of audio embeddings by running a stateful CoreML encoder over fixed
 * blocks, eight frames to a row. The planner buffers frames and cuts them into calls with left
 * context and masks; the encoder runs the calls in order, handing the state arrays one call writes
 * to the next. Planner and encoder each keep their own part of the history, so a new stream needs
 * a new planner and a resetState, and its calls must run in order with the planner's block size.
 * encode does all this for a complete recording.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioEncoder.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "aurelon/asr/lfm3audio/LFM3AudioArrays.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;

namespace {

constexpr int kBands = LFM3AudioMelBuffer::bands;
// Still finite in the 16-bit floats the mask is converted to, whose range ends at 65504.
constexpr float kBlocked = -30000.0f;

// Rounds up for a not negative and b positive: 20 frames at 8 to a row give 27 / 8 = 3.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return (a + b - 1) / b;
}

}  // namespace

// At least one row per call keeps the loop in push moving; with 0 it would cut empty blocks
// without end.
LFM3AudioEncoderPlanner::LFM3AudioEncoderPlanner(std::int64_t tokensPerCall, std::int64_t fifo,
                                                 std::int64_t window)
    : n_(std::max<std::int64_t>(tokensPerCall, 1)), fifo_(fifo), window_(window) {}

// Frames that do not fill a block wait in pending_ for the next push. With 2 rows per call, so 16
// frames, a final push of 40 frames gives calls of 16, 16 and 8, and one of 32 gives two of 16,
// the second marked final. After a final push the planner returns no more calls.
std::vector<LFM3AudioEncoderCall> LFM3AudioEncoderPlanner::push(const LFM3AudioMelBuffer& mel, bool isFinal) {
    std::vector<LFM3AudioEncoderCall> calls;
    if (finished_) return calls;
    pending_.append(mel);
    const std::int64_t perCall = 8 * n_;
    // A final push keeps an exact last block for the final call.
    while (pending_.frames >= perCall && (!isFinal || pending_.frames > perCall)) {
        calls.push_back(makeCall(pending_.columns(0, perCall), false));
        pending_ = pending_.columns(perCall, pending_.frames);
    }
    if (!isFinal) return calls;
    // A final push without any frames still makes one call, with 0 output rows.
    if (pending_.frames > 0 || calls.empty()) calls.push_back(makeCall(pending_, true));
    pending_ = {};
    finished_ = true;
    return calls;
}

LFM3AudioEncoderCall LFM3AudioEncoderPlanner::makeCall(const LFM3AudioMelBuffer& frames, bool final) {
    // Each band has 8 columns of left context ahead of the block's own 8 * n_; columns without
    // frames stay zero.
    const std::int64_t m = std::min(frames.frames, 8 * n_), columns = 8 * n_ + 8;
    LFM3AudioEncoderCall call;
    call.mel.assign(static_cast<std::size_t>(kBands * columns), 0.0f);
    for (int b = 0; b < kBands; ++b) {
        float* row = &call.mel[static_cast<std::size_t>(b * columns)];
        if (context_) std::copy_n(context_->begin() + b * 8, 8, row);
        std::copy_n(frames.data.begin() + b * frames.frames, m, row + 8);
    }
    // Has to be read before context_ is set further down. On the first call the context columns
    // hold no audio, so they are left out of the valid length.
    const bool first = !context_;
    std::tie(call.m1, call.m2) = stageMasks(first, first ? m : m + 8);
    // Only a final call may end inside a row, and the part row then counts: 20 frames give 3 rows.
    call.outputRows = final ? ceilDiv(m, 8) : m / 8;

    // u and v number the rows from the oldest one held. Held rows sit at the right end of the
    // FIFO, so v is negative for slots not filled yet. A row sees itself and earlier rows less
    // than window_ back: with a full FIFO of 31 and a window of 32, new row 0 sees all 31 held
    // rows, while new row 1 is 32 away from slot 0 and no longer sees it.
    const std::int64_t width = n_ + fifo_, held = std::min(fifo_, tokens_);
    call.mask.assign(static_cast<std::size_t>(n_ * width), kBlocked);
    for (std::int64_t j = 0; j < n_; ++j) {
        const std::int64_t u = held + j;
        for (std::int64_t k = 0; k < width; ++k) {
            const std::int64_t v = held + k - fifo_;
            if (v >= 0 && v <= u && u - v < window_)
                call.mask[static_cast<std::size_t>(j * width + k)] = 0.0f;
        }
    }

    if (call.outputRows > 0) {
        // The next call's left context: the 8 frames before this call's last row boundary.
        std::vector<float> context(static_cast<std::size_t>(kBands * 8), 0.0f);
        // For a final call of 20 frames and 3 rows this is 16, so the context takes frames 16 to
        // 19 and four zeros.
        const std::int64_t start = 8 * call.outputRows - 8;
        for (int b = 0; b < kBands; ++b)
            for (std::int64_t c = 0; c < 8; ++c)
                if (start + c < m) context[static_cast<std::size_t>(b * 8 + c)] = frames.value(b, start + c);
        context_ = std::move(context);
        tokens_ += call.outputRows;
    }
    return call;
}

// Marks the valid columns at half and at quarter time resolution. With 2 rows per call there are
// 24 columns, so the masks hold 12 and 6 values. A first call of 5 frames skips the context and
// sets entries 4 to 6 of the first mask and 2 to 3 of the second.
std::pair<std::vector<float>, std::vector<float>> LFM3AudioEncoderPlanner::stageMasks(
    bool first, std::int64_t length) const {
    std::vector<float> masks[2];
    for (int s = 1; s <= 2; ++s) {
        const std::int64_t scale = std::int64_t{1} << s;
        const std::int64_t size = (8 * n_ + 8) / scale;
        const std::int64_t start = first ? 8 / scale : 0;
        const std::int64_t end = std::min(size, start + ceilDiv(length, scale));
        auto& mask = masks[s - 1];
        mask.assign(static_cast<std::size_t>(size), 0.0f);
        for (std::int64_t i = start; i < end; ++i) mask[static_cast<std::size_t>(i)] = 1.0f;
    }
    return {std::move(masks[0]), std::move(masks[1])};
}

// One model with its reusable arrays. Outputs come in two sets because the state a call writes is
// the next call's input; taking the sets in turn keeps a call from overwriting what it reads.
struct LFM3AudioCoreMLEncoder::Function {
    Model model;
    LFM3AudioArrays::Arrays inputs;
    LFM3AudioArrays::Arrays outputs[2];
    std::unique_ptr<LFM3AudioInputs> providers[2];
    platform::coreml::MLPredictionOptions options[2];
};

LFM3AudioCoreMLEncoder::LFM3AudioCoreMLEncoder(const std::map<std::int64_t, Model>& models) {
    if (models.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder functions");
    for (const auto& [n, model] : models) {
        if (!model) throw LFM3AudioError::modelNotFound("AudioEncoder function n" + std::to_string(n));
        auto function = std::make_unique<Function>();
        function->model = model;
        function->inputs = LFM3AudioArrays::zeroInputs(model->modelDescription());
        for (int k = 0; k < 2; ++k) {
            function->outputs[k] = LFM3AudioArrays::outputBackings(model->modelDescription());
            function->options[k].outputBackings = function->outputs[k];
            function->providers[k] = std::make_unique<LFM3AudioInputs>(function->inputs);
        }
        functions_[n] = std::move(function);
    }

    // Every model takes the same state; the first one gives its shapes.
    const auto& first = *functions_.begin()->second;
    auto stateShape = [&first](const char* name) {
        const auto it = first.inputs.find(name);
        if (it == first.inputs.end())
            throw LFM3AudioError::invalidModel(std::string("missing tensor ") + name);
        return it->second->shape();
    };
    zeroConv_ = LFM3AudioArrays::float16(stateShape("conv"), {});
    zeroK_ = LFM3AudioArrays::float16(stateShape("k"), {});
    zeroV_ = LFM3AudioArrays::float16(stateShape("v"), {});

    // What a call writes must fit: n rows of "emb", and state outputs that can be read back as inputs.
    for (const auto& [n, function] : functions_) {
        const std::string name = "function n" + std::to_string(n) + " tensor ";
        // Both sets are made from the same model description, so checking the first covers the
        // second.
        const auto& outputs = function->outputs[0];
        if (const auto emb = outputs.find("emb");
            emb != outputs.end() && emb->second->count() < n * rowWidth) {
            throw LFM3AudioError::invalidModel(name + "emb holds " + std::to_string(emb->second->count()) +
                                               " values, expected at least " + std::to_string(n * rowWidth));
        }
        for (const auto& [input, output, zero] :
             {std::tuple{"conv", "conv_out", zeroConv_}, std::tuple{"k", "k_out", zeroK_},
              std::tuple{"v", "v_out", zeroV_}}) {
            const auto in = function->inputs.find(input);
            // Equal shapes let the state written at one block size be read at another.
            if (in != function->inputs.end() && in->second->shape() != zero->shape())
                throw LFM3AudioError::invalidModel(name + input + " is shaped unlike the other functions' " +
                                                   input);
            const auto out = outputs.find(output);
            if (out != outputs.end() && out->second->shape() != zero->shape())
                throw LFM3AudioError::invalidModel(name + output + " is shaped unlike " + input);
        }
    }
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;
}

LFM3AudioCoreMLEncoder::~LFM3AudioCoreMLEncoder() = default;

std::vector<std::int64_t> LFM3AudioCoreMLEncoder::blockSizes() const {
    std::vector<std::int64_t> sizes;
    for (const auto& [n, function] : functions_) sizes.push_back(n);
    return sizes;
}

// Starts a new recording from zero state. flip_ may stay as it is: once the zero arrays are bound,
// neither output set is in use as input.
void LFM3AudioCoreMLEncoder::resetState() {
    for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) {
        auto values = LFM3AudioArrays::float16Values(*zero);
        std::fill(values.begin(), values.end(), Float16());
    }
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;
}

// The sizes must match exactly, so a call planned for another block size or FIFO length is refused
// instead of being copied in part.
void LFM3AudioCoreMLEncoder::copy(const std::vector<float>& values, MLMultiArray& into) {
    if (static_cast<std::int64_t>(values.size()) != into.count()) {
        throw LFM3AudioError::processingFailed("encoder input size " + std::to_string(values.size()) +
                                               " != " + std::to_string(into.count()));
    }
    auto target = LFM3AudioArrays::float16Values(into);
    platform::accelerate::convertFloatToHalf(values.data(), reinterpret_cast<std::uint16_t*>(target.data()),
                                             values.size());
}

// Appends each call's rows to rows and leaves the state in place, so a later run continues the
// same stream.
void LFM3AudioCoreMLEncoder::run(const std::vector<LFM3AudioEncoderCall>& calls, std::int64_t tokensPerCall,
                                 std::vector<Float16>& rows) {
    const auto found = functions_.find(tokensPerCall);
    if (found == functions_.end())
        throw LFM3AudioError::modelNotFound("AudioEncoder function n" + std::to_string(tokensPerCall));
    Function& function = *found->second;
    auto input = [&function](const char* name) -> MLMultiArray& {
        const auto it = function.inputs.find(name);
        if (it == function.inputs.end())
            throw LFM3AudioError::invalidModel(std::string("missing tensor ") + name);
        // copy writes through a view of 16-bit floats, so any other element type has to be refused
        // first.
        if (it->second->dataType() != platform::coreml::MLMultiArrayDataType::float16)
            throw LFM3AudioError::invalidModel(std::string("tensor ") + name +
                                               " does not take 16-bit floats");
        return *it->second;
    };
    for (const auto& call : calls) {
        copy(call.mel, input("mel"));
        copy(call.m1, input("m1"));
        copy(call.m2, input("m2"));
        copy(call.mask, input("mask"));

        LFM3AudioInputs& provider = *function.providers[flip_];
        provider.set(conv_, "conv");
        provider.set(k_, "k");
        provider.set(v_, "v");
        function.model->prediction(provider, function.options[flip_]);

        // Refers to the set just written, so the lookup of emb below still reads it after flip_
        // has changed.
        const auto& outputs = function.outputs[flip_];
        auto output = [&outputs](const char* name) {
            const auto it = outputs.find(name);
            if (it == outputs.end())
                throw LFM3AudioError::invalidModel(std::string("missing tensor ") + name);
            return it->second;
        };
        conv_ = output("conv_out");
        k_ = output("k_out");
        v_ = output("v_out");
        flip_ = 1 - flip_;

        const auto emb = LFM3AudioArrays::float16Values(*output("emb"));
        // A short final call yields fewer rows than the block has room for, so only the first
        // outputRows are kept.
        const auto count = static_cast<std::size_t>(call.outputRows * rowWidth);
        if (call.outputRows < 0 || count > emb.size())
            throw LFM3AudioError::processingFailed("encoder call of " + std::to_string(call.outputRows) +
                                                   " rows");
        rows.insert(rows.end(), emb.begin(), emb.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

// Picks the smallest block that takes the recording in one call, or else the largest. With sizes
// 16 and 64, 300 frames need 38 rows and run once at 64, while 600 frames need 75 and run as 64
// and then 11. It uses the same state as run, so calling it in the middle of a stream drops that
// stream's state.
std::vector<LFM3AudioCoreMLEncoder::Float16> LFM3AudioCoreMLEncoder::encode(const LFM3AudioMelBuffer& mel) {
    resetState();
    const std::int64_t needed = ceilDiv(mel.frames, 8);
    std::vector<std::int64_t> sizes;
    // Size 12 is considered only when the encoder has no other.
    for (const auto& [n, function] : functions_)
        if (n != 12) sizes.push_back(n);
    if (sizes.empty()) sizes = blockSizes();
    if (sizes.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder");
    // Taking the last as the largest relies on functions_ being ordered by block size.
    std::int64_t n = sizes.back();
    for (const auto size : sizes) {
        if (size >= needed) {
            n = size;
            break;
        }
    }
    // The two numbers belong together: a window of 32 is the row itself and the 31 held before it.
    // They also set the mask's size, which must equal that of the model's input.
    LFM3AudioEncoderPlanner planner(n, 31, 32);
    std::vector<Float16> rows;
    rows.reserve(static_cast<std::size_t>(needed * rowWidth));
    run(planner.push(mel, true), n, rows);
    return rows;
}

}  // namespace aurelon
