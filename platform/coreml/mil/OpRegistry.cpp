/*
 * Walks a program's operations, nested blocks included, and lists the op types for which findOp
 * has no kernel. One list is passed through the whole walk, which keeps the order of first use and
 * drops repeats.
 */
#include "platform/coreml/mil/OpRegistry.h"

#include <algorithm>

#include "platform/coreml/mil/Kernel.h"

namespace platform::coreml::mil {

namespace {

void collect(const std::vector<Operation>& operations, std::vector<std::string>& missing) {
    for (const auto& op : operations) {
        // Names are compared as spelled, qualifier included.
        if (op.opType != "const" && findOp(op.opType) == nullptr &&
            std::find(missing.begin(), missing.end(), op.opType) == missing.end()) {
            missing.push_back(op.opType);
        }
        for (const auto& block : op.blocks) collect(block.operations, missing);
    }
}

}  // namespace

std::vector<std::string> unsupportedOps(const Program& program) {
    std::vector<std::string> missing;
    for (const auto& f : program.functions) collect(f.operations, missing);
    return missing;
}

}  // namespace platform::coreml::mil
