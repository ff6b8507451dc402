/*
 * Turns encoder frames into tokens by alternating two Core ML models: the joint network is asked
 * about the current frame, and a token it names is fed to the prediction network, whose output
 * goes into the next question. decode drives this loop through extractEncoderStep and runDecoder,
 * which hand data over in member arrays (encoderStep_, targets_, workH_, workC_) that later steps
 * overwrite. hState_, cState_ and lastToken_ carry over between calls and belong together: the
 * state pair is the one from before lastToken_ was fed. reset, state and restoreState replace or
 * copy these three between decode calls.
 */
#include "aurelon/asr/parakeet/unified/UnifiedRnntDecoder.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedFeatureProviders.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLFeatureProvider;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Null stands for an output the model did not return. The callers turn that into an error, except
// for "token_prob", which then counts as 0.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// The first element as a whole number; nothing when it is not one (NaN, a fraction, out of range).
std::optional<std::int64_t> firstToken(const MLMultiArray& array) {
    if (array.dataType() == MLMultiArrayDataType::int32) return array.data<std::int32_t>()[0];
    const double value = array.value(std::int64_t{0});
    // The range test has to come before the cast, because converting an out-of-range double to an
    // integer is undefined, and decode later narrows the token to 32 bits. 1000.0 passes; 2.5
    // fails because its floor is 2; 3e9 fails the upper bound.
    if (!std::isfinite(value) || value != std::floor(value) ||
        value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

float firstProbability(const MLMultiArray& array) {
    if (array.count() < 1) return 0;
    if (array.dataType() == MLMultiArrayDataType::float32) return array.data<float>()[0];
    return static_cast<float>(array.value(std::int64_t{0}));
}

// Element-by-element copy through both arrays' strides, in row-major index order.
void copyStrided(const float* from, const std::vector<std::int64_t>& fromStrides, float* to,
                 const std::vector<std::int64_t>& toStrides, const std::vector<std::int64_t>& shape) {
    const std::size_t rank = shape.size();
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t count = 1;
    // An empty dimension makes the count 0, so nothing is copied.
    for (auto d : shape) count *= d;
    for (std::int64_t n = 0; n < count; ++n) {
        // Offsets count elements, not bytes. For shape [2, 1, 3], index [1, 0, 2] lies at 8 + 0 +
        // 2 = 10 with strides {8, 8, 1} and at 3 + 0 + 2 = 5 with strides {3, 3, 1}.
        std::int64_t a = 0, b = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            a += index[d] * fromStrides[d];
            b += index[d] * toStrides[d];
        }
        to[b] = from[a];
        // Advances the index like an odometer, last dimension first. In shape [2, 1, 3], [0, 0, 2]
        // overflows the last two dimensions, which return to 0, and becomes [1, 0, 0].
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
}

}  // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(Model decoderModel, Model jointDecisionModel, UnifiedConfig config,
                                       bool useOutputBackings)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(std::move(config)),
      hState_(zeroState(config_)),
      cState_(zeroState(config_)),
      lastToken_(static_cast<std::int32_t>(config_.blankIdx())),
      targets_(MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32)),
      targetLength_(MLMultiArray::create({1}, MLMultiArrayDataType::int32)),
      workH_(zeroState(config_)),
      workC_(zeroState(config_)) {
    // Must precede outputBuffers below, which dereferences both models.
    if (!decoderModel_ || !jointDecisionModel_)
        throw std::invalid_argument("UnifiedRnntDecoder needs both models");
    // runDecoder feeds one token per prediction, so the length is written once and stays 1.
    targetLength_->data<std::int32_t>()[0] = 1;
    if (useOutputBackings) {
        decoderOptions_.outputBackings = outputBuffers(*decoderModel_);
        jointOptions_.outputBackings = outputBuffers(*jointDecisionModel_);
    }
}

UnifiedRnntDecoder::~UnifiedRnntDecoder() = default;

UnifiedRnntDecoder::Array UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
    return MLMultiArray::create({config.decoderLayers(), 1, config.decoderHidden()},
                                MLMultiArrayDataType::float32);
}

std::map<std::string, UnifiedRnntDecoder::Array> UnifiedRnntDecoder::outputBuffers(const MLModel& model) {
    std::map<std::string, Array> buffers;
    for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName) {
        if (!description.multiArrayConstraint || description.multiArrayConstraint->shape.empty()) continue;
        buffers[name] = MLMultiArray::create(description.multiArrayConstraint->shape,
                                             description.multiArrayConstraint->dataType);
    }
    return buffers;
}

bool UnifiedRnntDecoder::isContiguous(const MLMultiArray& array) {
    // The stride a gap-free layout needs at the current dimension, built from the last dimension
    // outwards. For shape [2, 1, 3] it is 1, then 3, then 3, so strides {3, 99, 1} pass and {4, 4,
    // 1} fail at the first dimension.
    std::int64_t expected = 1;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    for (std::size_t d = shape.size(); d-- > 0;) {
        // The index in a dimension of size 1 is always 0, so its stride never moves an offset.
        if (shape[d] > 1 && strides[d] != expected) return false;
        expected *= shape[d];
    }
    return true;
}

void UnifiedRnntDecoder::copy(const MLMultiArray& source, MLMultiArray& destination) {
    if (&source == &destination) return;
    // Checked before anything is written, so a refused copy leaves the destination as it was.
    if (source.dataType() != MLMultiArrayDataType::float32 ||
        destination.dataType() != MLMultiArrayDataType::float32 || source.shape() != destination.shape())
        throw ASRError::processingFailed("Unified decoder state has an unexpected layout");
    if (isContiguous(source) && isContiguous(destination)) {
        // memmove, unlike memcpy, also allows two array objects that view overlapping storage.
        std::memmove(destination.data<float>(), source.data<float>(),
                     static_cast<std::size_t>(source.count()) * sizeof(float));
        return;
    }
    copyStrided(source.data<float>(), source.strides(), destination.data<float>(), destination.strides(),
                source.shape());
}

void UnifiedRnntDecoder::setStateAllocator(StateAllocator allocator) {
    // An empty function selects the default again, so reset and state can call the allocator
    // without testing it.
    stateAllocator_ = allocator ? std::move(allocator) : StateAllocator(&UnifiedRnntDecoder::zeroState);
}

void UnifiedRnntDecoder::reset() {
    // Both arrays exist before either member changes; if the second allocation throws, the old
    // pair is still complete. The arrays are replaced here, whereas decode and restoreState write
    // into the existing ones.
    auto h = stateAllocator_(config_);
    auto c = stateAllocator_(config_);
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx());
}

UnifiedRnntDecoder::State UnifiedRnntDecoder::state() const {
    // The snapshot gets arrays of its own, so later decode calls, which overwrite hState_ and
    // cState_ in place, do not change it.
    State snapshot{stateAllocator_(config_), stateAllocator_(config_), lastToken_};
    copy(*hState_, *snapshot.hState);
    copy(*cState_, *snapshot.cState);
    return snapshot;
}

void UnifiedRnntDecoder::restoreState(const State& state) {
    copy(*state.hState, *hState_);
    copy(*state.cState, *cState_);
    lastToken_ = state.lastToken;
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token) {
    // Only the token is passed in; the state comes from workH_ and workC_, which the caller must
    // have set to the state before this token.
    targets_->data<std::int32_t>()[0] = token;
    const UnifiedDecoderFeatureProvider input(workH_, workC_, targets_, targetLength_);
    ++statistics_.decoderCalls;
    const auto output = decoderModel_->prediction(input, decoderOptions_);
    DecoderStep step{outputArray(*output, "decoder"), outputArray(*output, "h_out"),
                     outputArray(*output, "c_out")};
    if (!step.decoderOutput || !step.hOut || !step.cOut)
        throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

void UnifiedRnntDecoder::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    const std::int64_t features = encoded.shape()[1];
    // Reallocated only when the feature width changes, so frames of the same width share one
    // array.
    if (!encoderStep_ || encoderStep_->count() != features)
        encoderStep_ = MLMultiArray::create({1, features, 1}, MLMultiArrayDataType::float32);
    float* out = encoderStep_->data<float>();
    const std::int64_t featureStride = encoded.strides()[1];
    const std::int64_t timeStride = encoded.strides()[2];
    if (encoded.dataType() == MLMultiArrayDataType::float32) {
        // The batch index is 0, so two strides suffice. In a contiguous [1, 4, 6] array, frame 4
        // starts at offset 4 and its features lie 6 apart: 4, 10, 16, 22. With strides {30, 1, 6}
        // it starts at 24 and they are adjacent.
        const float* in = encoded.data<float>() + timeIndex * timeStride;
        for (std::int64_t i = 0; i < features; ++i) out[i] = in[i * featureStride];
        return;
    }
    for (std::int64_t i = 0; i < features; ++i) out[i] = static_cast<float>(encoded.value({0, i, timeIndex}));
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded,
                                                                     FrameRange frameRange,
                                                                     std::int64_t globalFrameOffset) {
    const auto& shape = encoded.shape();
    // Rank 3 is established before the code reads shape[2] or the strides of the last dimension.
    // Zero frames are accepted.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1)
        throw ASRError::processingFailed("Unified encoder output has an unexpected shape " +
                                         shapeText(shape));
    const std::int64_t frames = shape[2];
    // Both bounds may equal the frame count, which is an empty range. All argument checks run
    // before the first prediction.
    if (frameRange.lowerBound < 0 || frameRange.upperBound > frames ||
        frameRange.lowerBound > frameRange.upperBound)
        throw ASRError::processingFailed("Unified decoder frames " + std::to_string(frameRange.lowerBound) +
                                         "..<" + std::to_string(frameRange.upperBound) + " lie outside the " +
                                         std::to_string(frames) + " encoder frames");

    // Everything below works on the work state; the committed state changes only at the end.
    copy(*hState_, *workH_);
    copy(*cState_, *workC_);
    // Rebuilds the prediction output for the last token from the state before it. The state after
    // it stays in g and reaches the work arrays only when another token follows, so a call that
    // meets nothing but blanks commits the state it started with.
    DecoderStep g = runDecoder(lastToken_);
    std::int32_t last = lastToken_;
    const std::int64_t blank = config_.blankIdx();
    const std::int64_t maxSymbols = config_.maxSymbolsPerFrame();

    std::vector<Emission> emissions;
    for (std::int64_t t = frameRange.lowerBound; t < frameRange.upperBound; ++t) {
        extractEncoderStep(encoded, t);
        // The limit ends a frame on which the joint network never answers blank; g then carries
        // over to the next frame. With a limit of 0 the joint network is not called at all.
        for (std::int64_t symbol = 0; symbol < maxSymbols; ++symbol) {
            const UnifiedJointDecisionFeatureProvider input(encoderStep_, g.decoderOutput);
            ++statistics_.jointCalls;
            const auto output = jointDecisionModel_->prediction(input, jointOptions_);
            const auto tokenArray = outputArray(*output, "token_id");
            if (!tokenArray || tokenArray->count() < 1)
                throw ASRError::processingFailed("Unified joint decision missing token_id");
            const auto token = firstToken(*tokenArray);
            if (!token) throw ASRError::processingFailed("Unified joint decision token_id is not a token id");
            if (*token == blank) break;
            const auto probability = outputArray(*output, "token_prob");
            // t counts within the window: frame 4 with an offset of 100 is reported as 104.
            emissions.push_back(
                {*token, t + globalFrameOffset, probability ? firstProbability(*probability) : 0.0f});

            // The state that produced this token's prediction output becomes the committed one.
            copy(*g.hOut, *workH_);
            // Both copies must come before the next runDecoder: it reads the work arrays as input
            // and, with output backings, writes its new state into the very arrays g.hOut and
            // g.cOut point to.
            copy(*g.cOut, *workC_);
            last = static_cast<std::int32_t>(*token);
            g = runDecoder(last);
        }
    }
    // Reached only when no step threw. The same pairs passed copy's layout check at the start of
    // the call, so that check cannot fail between the two copies and separate h from c.
    copy(*workH_, *hState_);
    copy(*workC_, *cState_);
    lastToken_ = last;
    return emissions;
}

}  // namespace aurelon
