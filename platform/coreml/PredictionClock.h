#pragma once

namespace platform::coreml {

// Wall seconds the calling thread has spent inside MLModel predictions (single, stateful and
// batches) since it started, errors included. A caller reads it before and after a call of its own to
// set the work it does around the models apart from the predictions inside the call.
double threadPredictionSeconds();

}  // namespace platform::coreml
