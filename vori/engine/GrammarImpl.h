#pragma once

// Only for the engine's sources that use the toolkit directly; they are compiled as C++17.

#include <fst/vector-fst.h>

#include "vori/engine/Grammar.h"

namespace vori::fst {

struct Grammar::Impl {
    ::fst::StdVectorFst fst;
};

}  // namespace vori::fst
