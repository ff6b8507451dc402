/*
 * Scans the ascending bucket list for the first fit: 129 frames give 256.
 */
#include "aurelon/asr/paraformer/ParaformerConfig.h"

namespace aurelon {

int ParaformerConfig::pickEncoderBucket(std::int64_t frames) {
    for (const int bucket : encoderBuckets)
        if (bucket >= frames) return bucket;
    return encoderBuckets.back();
}

}  // namespace aurelon
