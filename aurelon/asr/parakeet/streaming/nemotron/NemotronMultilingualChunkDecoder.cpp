/*
 * Turns the encoder frames of one chunk into tokens, timings and a first language tag by
 * transducer decoding. frameLoop asks step for tokens frame by frame until a blank or the symbol
 * limit. speculative instead scores a window of frames with one decoder run, emits at the first
 * non-blank frame and lets drain collect what else that frame holds. In both routes emit alone
 * advances token, h and c, so a blank leaves the decoder state as it was.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualChunkDecoder.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBiasedTokenChoice.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualBuffers.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Buffers = NemotronMultilingualBuffers;

namespace {

// Writes element 0 only, so the shape must hold at least one element; the callers here ask for
// exactly one.
Array int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, not a negative id.
std::int32_t saturated(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// One error text for each model path in step, so that the same code can report whether the frame
// loop or the drain failed.
struct PathMessages {
    const char* b3;
    const char* b2;
    const char* b1;
    const char* decoder;
    const char* joint;
};
constexpr PathMessages kFrameMessages{"B3+B1 fused decoder_joint_noencproj failed",
                                      "Triple-fused decoder_joint_argmax failed",
                                      "Fused decoder_joint failed", "Decoder failed", "Joint failed"};
constexpr PathMessages kDrainMessages{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed",
                                      "Drain decoder failed", "Drain joint failed"};
constexpr const char* kNoDecodePath =
    "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

}  // namespace

// h, c and token start from the state carried in, and a language passed in counts as already
// found. The bias pointer may be null; emit and step test it. frameBase is added to frame numbers
// within the chunk when emit computes times.
NemotronMultilingualChunkDecoder::NemotronMultilingualChunkDecoder(
    const NemotronMultilingualModelSet& models, NemotronVocabularyBias* bias, Array& window,
    std::map<std::string, std::int64_t>& calls, std::int64_t frameBase, Array hIn, Array cIn,
    std::int32_t tokenIn, std::optional<std::string> language)
    : h(std::move(hIn)),
      c(std::move(cIn)),
      token(tokenIn),
      firstLanguage(std::move(language)),
      models_(models),
      bias_(bias),
      window_(window),
      calls_(calls),
      frameBase_(frameBase) {}

std::shared_ptr<MLFeatureProvider> NemotronMultilingualChunkDecoder::run(
    const std::string& role, const StreamingNemotronMultilingualAsrManager::Model& model,
    MLDictionaryFeatureProvider input, const Options& options) {
    // Counted before the prediction, so a call that throws is counted too.
    ++calls_[role];
    return options ? model->prediction(input, *options) : model->prediction(input);
}

std::int64_t NemotronMultilingualChunkDecoder::select(const MLMultiArray& logits) {
    // The logits of step and of speculative all pass through here, so the bias and the blank index
    // are applied alike on both routes.
    return selectNemotronToken(logits, bias_, models_.tokenizer.get(), models_.config.blankIdx,
                               nemotronBiasLogEnabled() ? &std::cerr : nullptr);
}

// The result may be the shared encoderStepBuf, whose contents last only until the next frame is
// written into it. Callers therefore finish with one frame before asking for another.
Array NemotronMultilingualChunkDecoder::encoderStep(const Array& encoded, std::int64_t t) const {
    if (models_.encoderStepBuf && Buffers::fillEncoderStep(*models_.encoderStepBuf, *encoded, t))
        return models_.encoderStepBuf;
    // Reached without a buffer or when the fill was refused. A frame that does not exist then ends
    // in an exception here rather than in stale buffer contents.
    return Buffers::extractEncoderStep(*encoded, t);
}

// Shares its buffer between calls in the same way as encoderStep.
Array NemotronMultilingualChunkDecoder::projectedStep(const Array& encoderProj, std::int64_t t) const {
    if (models_.encoderProjStepBuf &&
        Buffers::fillEncoderProjStep(*models_.encoderProjStepBuf, *encoderProj, t))
        return models_.encoderProjStepBuf;
    return Buffers::extractEncoderProjStep(*encoderProj, t);
}

// Records one non-blank token and moves the decoder state on. hOut and cOut must come from the
// same model run that led to this id.
void NemotronMultilingualChunkDecoder::emit(std::int64_t id, std::int64_t frameInChunk, const Array& hOut,
                                            const Array& cOut) {
    const auto& tags = models_.config.langTagTokenIds;
    const bool tag = tags.count(id) != 0;
    newTokens.push_back(id);
    // Tags are reported to the bias as well, and before the next token is chosen.
    if (bias_) bias_->observe(id);
    // Tags go into newTokens but not into newTimings, so after a tag the two lists no longer match
    // index by index.
    if (!tag) {
        // With a frameBase of 14, frame 3 of the chunk starts at 17 * kFrameSeconds. Tokens of the
        // same frame share one start time.
        const double start = static_cast<double>(frameInChunk + frameBase_) * kFrameSeconds;
        std::string piece = models_.tokenizer ? models_.tokenizer->rawToken(id).value_or("") : "";
        newTimings.emplace_back(std::move(piece), static_cast<int>(id), start, start + kFrameSeconds, 1.0f);
    }
    // The three change together. hOut and cOut already account for the token fed into that run,
    // while the new id is consumed by the next one.
    token = saturated(id);
    h = hOut;
    c = cOut;
    // The first tag wins: once firstLanguage is set, here or through the constructor, later tags
    // do not replace it.
    if (tag && !firstLanguage && models_.tokenizer) {
        // The tag's piece as the tokenizer decodes it alone, its brackets removed.
        const std::int64_t one[] = {id};
        const auto decoded = models_.tokenizer->decode(one);
        // A detected language is wrapped in brackets again so that both branches go through the
        // same stripping. If the tag decodes to neither a language nor text, firstLanguage stays
        // unset and a later tag may fill it.
        if (decoded.detectedLanguage)
            firstLanguage =
                NemotronMultilingualTokenizer::stripAngleBrackets("<" + *decoded.detectedLanguage + ">");
        else if (!decoded.text.empty())
            firstLanguage = NemotronMultilingualTokenizer::stripAngleBrackets(decoded.text);
    }
}

// Runs the models once for the current token and state and returns the choice with the new state.
// It leaves token, h and c alone, so the caller can drop the result on a blank. The paths are
// tried in a fixed order: projected frame, built-in argmax, fused logits, separate decoder and
// joint.
NemotronMultilingualChunkDecoder::Step NemotronMultilingualChunkDecoder::step(const Array& encoderStep,
                                                                              const Array& projectedStep,
                                                                              bool freshTokenArrays,
                                                                              bool drain) {
    const PathMessages& messages = drain ? kDrainMessages : kFrameMessages;
    Array tokenInput, tokenLength;
    if (!freshTokenArrays && models_.tokenInputBuf) {
        // The buffer is overwritten in place at each step, so the prediction must be done with it
        // before the next step begins.
        models_.tokenInputBuf->data<std::int32_t>()[0] = token;
        tokenInput = models_.tokenInputBuf;
    } else {
        tokenInput = int32Array({1, 1}, token);
    }
    // A preallocated length buffer is used as it is; nothing here writes the 1 into it, so it must
    // already hold that value.
    tokenLength = !freshTokenArrays && models_.tokenLenBuf ? models_.tokenLenBuf : int32Array({1}, 1);
    std::map<std::string, MLFeatureValue> inputs{{"token", MLFeatureValue(tokenInput)},
                                                 {"token_length", MLFeatureValue(tokenLength)},
                                                 {"h_in", MLFeatureValue(h)},
                                                 {"c_in", MLFeatureValue(c)}};
    // Throws unless the chosen output and both state arrays are present, which is why the paths
    // below may dereference their output after this call.
    const auto stateOf = [&](const MLFeatureProvider& output, const Array& chosen, const char* message) {
        Step out;
        out.h = ModelOutputs::optionalArray(output, "h_out");
        out.c = ModelOutputs::optionalArray(output, "c_out");
        if (!chosen || !out.h || !out.c) throw ASRError::processingFailed(message);
        return out;
    };
    // A bias can act only on logits, and the argmax model returns a finished id. With a bias that
    // model is passed over if a path with logits exists; if none does, it is still used and the
    // bias does not influence the choice.
    const bool prefersLogits = bias_ && (models_.decoderJoint || (models_.decoder && models_.joint));
    // Needs the projected frame as well as the model; without one, the paths below are tried.
    if (models_.decoderJointNoEncProj && projectedStep) {
        inputs.emplace("encoder_proj", MLFeatureValue(projectedStep));
        const auto output = run("decoder_joint_noencproj", models_.decoderJointNoEncProj,
                                MLDictionaryFeatureProvider(std::move(inputs)),
                                models_.decoderJointNoEncProjPredictionOptions);
        const auto logits = ModelOutputs::optionalArray(*output, "logits");
        Step out = stateOf(*output, logits, messages.b3);
        out.token = select(*logits);
        return out;
    }
    if (models_.decoderJointArgmax && !prefersLogits) {
        inputs.emplace("encoder", MLFeatureValue(encoderStep));
        const auto output =
            run("decoder_joint_argmax", models_.decoderJointArgmax,
                MLDictionaryFeatureProvider(std::move(inputs)), models_.decoderJointArgmaxPredictionOptions);
        const auto id = ModelOutputs::optionalArray(*output, "token_id");
        // An empty token_id has no element 0 to read. A missing one is caught by stateOf on the
        // next line.
        if (id && id->count() < 1) throw ASRError::processingFailed(messages.b2);
        Step out = stateOf(*output, id, messages.b2);
        // An id stored in another element type is read through the generic accessor and converted.
        out.token = id->dataType() == MLMultiArrayDataType::int32 ? id->data<std::int32_t>()[0]
                                                                  : static_cast<std::int32_t>(id->value(0));
        return out;
    }
    if (models_.decoderJoint) {
        inputs.emplace("encoder", MLFeatureValue(encoderStep));
        const auto output =
            run("decoder_joint", models_.decoderJoint, MLDictionaryFeatureProvider(std::move(inputs)),
                models_.decoderJointPredictionOptions);
        const auto logits = ModelOutputs::optionalArray(*output, "logits");
        Step out = stateOf(*output, logits, messages.b1);
        out.token = select(*logits);
        return out;
    }
    if (models_.decoder && models_.joint) {
        const auto decoded = run("decoder", models_.decoder, MLDictionaryFeatureProvider(std::move(inputs)),
                                 models_.decoderPredictionOptions);
        const auto decoderOut = ModelOutputs::optionalArray(*decoded, "decoder_out");
        // The state comes from the decoder alone, as the joint returns nothing but logits, so it
        // is checked before the joint runs.
        Step out = stateOf(*decoded, decoderOut, messages.decoder);
        // The joint gets a single decoder step, so only step 0 is passed on even if the output
        // holds more.
        const auto sliced = Buffers::sliceDecoderOutput(*decoderOut);
        const auto joined = run("joint", models_.joint,
                                MLDictionaryFeatureProvider({{"encoder", MLFeatureValue(encoderStep)},
                                                             {"decoder", MLFeatureValue(sliced)}}),
                                models_.jointPredictionOptions);
        const auto logits = ModelOutputs::optionalArray(*joined, "logits");
        if (!logits) throw ASRError::processingFailed(messages.joint);
        out.token = select(*logits);
        return out;
    }
    // Also reached when the projected-frame model is the only one loaded but no projected frame
    // was supplied.
    throw ASRError::processingFailed(kNoDecodePath);
}

void NemotronMultilingualChunkDecoder::frameLoop(const Array& encoded, const Array& encoderProj,
                                                 std::int64_t frames) {
    const std::int64_t blank = models_.config.blankIdx;
    for (std::int64_t t = 0; t < frames; ++t) {
        const Array encoderFrame = encoderStep(encoded, t);
        // The projection is cut out only if the model that reads it is loaded; otherwise step gets
        // null and takes another path.
        const Array projected =
            encoderProj && models_.decoderJointNoEncProj ? projectedStep(encoderProj, t) : nullptr;
        // Looked up for each frame, and only the presence of the variable counts, not its value.
        const bool fresh = std::getenv("AURELON_DISABLE_TOKEN_PREALLOC") != nullptr;
        // The limit guarantees an end even if the model never answers blank for this frame.
        for (std::int64_t symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
            Step s = step(encoderFrame, projected, fresh, false);
            // s.h and s.c are dropped with the blank, so the next frame starts from the state
            // after the last real token.
            if (s.token == blank) break;
            emit(s.token, t, s.h, s.c);
        }
    }
}

// Collects the remaining tokens of a frame whose first token speculative has just emitted.
void NemotronMultilingualChunkDecoder::drain(const Array& encoded, const Array& encoderProj,
                                             std::int64_t frame) {
    const std::int64_t blank = models_.config.blankIdx;
    const Array encoderFrame = encoderStep(encoded, frame);
    // encoderProj is not tested for null as in frameLoop, because speculative has already read
    // from it.
    const Array projected = models_.decoderJointNoEncProj ? projectedStep(encoderProj, frame) : nullptr;
    // The token emitted before the drain counts towards the frame's limit, which leaves one fewer
    // here.
    for (std::int64_t drained = 0; drained < kMaxSymbolsPerFrame - 1; ++drained) {
        Step s = step(encoderFrame, projected, false, true);
        if (s.token == blank) return;
        emit(s.token, frame, s.h, s.c);
    }
}

// Relies on blanks leaving token, h and c unchanged: one decoder output then holds for a whole run
// of blank frames. The first non-blank ends that run, and the frames after it have to be scored
// again with the new state.
void NemotronMultilingualChunkDecoder::speculative(const Array& encoded, const Array& encoderProj,
                                                   std::int64_t frames) {
    // At least 1, so that each pass over the loop moves forward.
    const std::int64_t K = std::max<std::int64_t>(1, models_.jointNoEncProjBatchedK);
    const auto& projShape = encoderProj->shape();
    // The copy loops below read kProjectedWidth values from each of the given frames without
    // further checks, so the shape has to be settled here.
    if (projShape.size() != 3 || projShape[0] < 1 || projShape[2] != kProjectedWidth || projShape[1] < frames)
        throw ASRError::processingFailed("Speculative decoding needs encoder_proj [1, " +
                                         std::to_string(frames) + ", 640], got " +
                                         ModelOutputs::shapeText(projShape) + " beside encoded " +
                                         ModelOutputs::shapeText(encoded->shape()));
    const auto proj = encoderProj->dataType();
    if (proj != MLMultiArrayDataType::float32 && proj != MLMultiArrayDataType::float16)
        throw ASRError::processingFailed("Speculative decoding needs float encoder_proj");
    // The window is reused while K stays the same. A fresh one is contiguous float32, which the
    // row arithmetic below depends on.
    if (!window_ || window_->shape().size() != 3 || window_->shape()[1] != K)
        window_ = MLMultiArray::create({1, K, kProjectedWidth}, MLMultiArrayDataType::float32);
    // Comes after the checks, so a malformed projection is reported even for a chunk without
    // frames.
    if (frames < 1) return;
    const std::int64_t blank = models_.config.blankIdx;
    const std::int64_t frameStride = encoderProj->strides()[1], channelStride = encoderProj->strides()[2];
    float* windowData = window_->data<float>();

    std::int64_t t = 0;
    while (t < frames) {
        // The last window may be short: with 14 frames, K = 4 and nothing but blanks, windows
        // start at 0, 4, 8 and 12, and the last has n = 2.
        const std::int64_t n = std::min(frames - t, K);
        Array tokenInput = models_.tokenInputBuf;
        // As in step, the buffer is rewritten for each decoder run and must not be changed while a
        // prediction uses it.
        if (tokenInput)
            tokenInput->data<std::int32_t>()[0] = token;
        else
            tokenInput = int32Array({1, 1}, token);
        const Array tokenLength = models_.tokenLenBuf ? models_.tokenLenBuf : int32Array({1}, 1);
        // One decoder run serves all n rows, since they share the same token and state.
        const auto decoded = run("decoder", models_.decoder,
                                 MLDictionaryFeatureProvider({{"token", MLFeatureValue(tokenInput)},
                                                              {"token_length", MLFeatureValue(tokenLength)},
                                                              {"h_in", MLFeatureValue(h)},
                                                              {"c_in", MLFeatureValue(c)}}),
                                 models_.decoderPredictionOptions);
        const auto decoderOut = ModelOutputs::optionalArray(*decoded, "decoder_out");
        const auto hOut = ModelOutputs::optionalArray(*decoded, "h_out");
        const auto cOut = ModelOutputs::optionalArray(*decoded, "c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Speculative decoder failed");
        const auto sliced = Buffers::sliceDecoderOutput(*decoderOut);

        // Rows of real frames, then zeros.
        for (std::int64_t r = 0; r < K; ++r) {
            float* row = windowData + r * kProjectedWidth;
            // The window always goes to the model with K rows, so spare rows are cleared of frames
            // left from an earlier window. Their logits are not read.
            if (r >= n) {
                std::fill(row, row + kProjectedWidth, 0.0f);
                continue;
            }
            // Strides count elements, so this is the start of frame t + r in the source, with or
            // without padding.
            const std::int64_t base = (t + r) * frameStride;
            if (proj == MLMultiArrayDataType::float32) {
                const float* source = encoderProj->data<float>() + base;
                if (channelStride == 1)
                    std::copy(source, source + kProjectedWidth, row);
                else
                    for (std::int64_t j = 0; j < kProjectedWidth; ++j) row[j] = source[j * channelStride];
            } else {
                const std::uint16_t* source = encoderProj->data<std::uint16_t>() + base;
                for (std::int64_t j = 0; j < kProjectedWidth; ++j)
                    row[j] = platform::accelerate::halfBitsToFloat(source[j * channelStride]);
            }
        }
        const auto joined = run("joint_noencproj_batched", models_.jointNoEncProjBatched,
                                MLDictionaryFeatureProvider({{"encoder_proj", MLFeatureValue(window_)},
                                                             {"decoder", MLFeatureValue(sliced)}}),
                                models_.jointNoEncProjBatchedPredictionOptions);
        const auto logits = ModelOutputs::optionalArray(*joined, "logits");
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        const auto& shape = logits->shape();
        // Rows 0 to n - 1 and the last axis are read below, so a result with fewer rows than real
        // frames is refused.
        if (shape.size() != 4 || shape[1] < n || shape[3] < 1)
            throw ASRError::processingFailed("Speculative joint_noencproj_batched returned logits " +
                                             ModelOutputs::shapeText(shape) + " for " + std::to_string(n) +
                                             " frames");
        const auto& strides = logits->strides();
        std::int64_t hitRow = -1, choice = blank;
        for (std::int64_t r = 0; r < n; ++r) {
            // Row r read in place (first and third axes at 0).
            const auto row = MLMultiArray::view(logits, r * strides[1], {shape[3]}, {strides[3]});
            choice = select(*row);
            // The search stops at the first hit, because later rows were scored with a decoder
            // state that this token makes outdated.
            if (choice != blank) {
                hitRow = r;
                break;
            }
        }
        // Each window then adds to exactly one of the other two counters, so windowsTotal is their
        // sum.
        ++windowsTotal;
        if (hitRow < 0) {
            ++windowsAllBlank;
            // Advances by the real frames only, not by K, so a short last window ends exactly at
            // frames.
            t += n;
            continue;
        }
        ++windowsHit;
        // With t = 4 and a hit in row 2 this is frame 6. It is emitted and drained, and the next
        // window starts at frame 7 even if row 3 already covered it.
        const std::int64_t frame = t + hitRow;
        // Has to come before drain, whose first step reads the token, h and c set here.
        emit(choice, frame, hOut, cOut);
        drain(encoded, encoderProj, frame);
        t = frame + 1;
    }
}

}  // namespace aurelon
