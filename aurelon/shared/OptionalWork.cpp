/*
 * Counts the open scopes per thread, so nested ones end with the outermost.
 */
#include "aurelon/shared/OptionalWork.h"

namespace aurelon {
namespace {

thread_local int depth = 0;

}  // namespace

OptionalWork::OptionalWork() {
    ++depth;
}

OptionalWork::~OptionalWork() {
    --depth;
}

bool OptionalWork::active() {
    return depth > 0;
}

}  // namespace aurelon
