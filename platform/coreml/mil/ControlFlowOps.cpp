// cond and while_loop. Their blocks are run by the function plan, which knows the blocks' steps; the
// registry entries mark them as known ops that take blocks.

#include "platform/coreml/mil/Kernel.h"

namespace platform::coreml::mil {

namespace {

void runByPlan(OpContext& c) {
    c.fail("runs its blocks through the function plan");
}

}  // namespace

void registerControlFlowOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"cond", runByPlan, {}, false, false, ControlFlow::cond, true});
    ops.push_back({"while_loop", runByPlan, {}, false, false, ControlFlow::whileLoop, true});
}

}  // namespace platform::coreml::mil
