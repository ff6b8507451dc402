#pragma once

#include <memory>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class NemotronMultilingualTokenizer;

// One multilingual Nemotron model set, loaded and checked once and then read by any number of
// recognisers (StreamingNemotronMultilingualAsrManager::loadFromShared). Nothing in it changes after
// the preload: copies share the models and the tokenizer, and recognisers may run predictions on the
// same models at the same time. Everything a stream changes is per recogniser.
//
//   auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
//   StreamingNemotronMultilingualAsrManager left, right;
//   left.loadFromShared(shared);
//   right.loadFromShared(shared);
//
// A preloaded set always has a decode path (a fused model, or both bare models), and a batched joint
// only together with both bare models.
struct SharedNemotronMultilingualModels {
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    Model encoder;  // the single encoder; never null
    Model decoder;
    Model joint;
    Model decoderJoint;
    Model decoderJointArgmax;
    Model decoderJointNoEncProj;
    Model jointNoEncProjBatched;
    // Whether the encoder keeps a model state (each adopting recogniser then holds its own).
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    platform::coreml::MLModelConfiguration mlConfiguration;
};

}  // namespace aurelon
