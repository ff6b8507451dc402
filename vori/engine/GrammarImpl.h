#pragma once

// Only for the engine's sources that use the toolkit directly; they are compiled as C++17.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fst/vector-fst.h>

#include "vori/engine/Grammar.h"

namespace vori::fst {

// The grammar laid out for the engine's search: per state its arcs in one array, those that read
// nothing first and then those that read a byte, sorted by that byte; and a rank per state in which
// every arc reading nothing leads to a higher rank, so that the search can settle the states of one
// input position in a single ordered pass.
//
// A run of states that each have one way in and one way on, by an arc that reads nothing (the text
// a grammar writes for a tag, byte by byte), is one arc here that writes all of it: the search then
// visits one state where the machine has a state per written byte.
struct SearchTables {
    struct Arc {
        std::int32_t next = 0;
        float weight = 0.0f;
        std::uint32_t ilabel = 0;
        std::uint32_t output = 0;  // offset of the written bytes in `outputs`
        std::uint32_t output_length =
            0;  // labels written, one byte each (labels above 255 keep their low byte)
    };
    std::string outputs;
    std::int32_t start = -1;
    std::vector<float> final;                  // +infinity: not final
    std::vector<std::uint32_t> first_arc;      // per state, and one past the last state
    std::vector<std::uint32_t> first_reading;  // per state: the first arc that reads a byte
    std::vector<Arc> arcs;
    std::vector<std::int32_t> rank;
    // False when arcs that read nothing form a cycle; the engine then composes with the toolkit.
    bool ranked = true;

    static SearchTables build(const ::fst::StdVectorFst& fst);
};

struct Grammar::Impl {
    ::fst::StdVectorFst fst;

    // Built on first use (or by the loader), dropped whenever the machine changes.
    const SearchTables& tables() const;
    // Only while no search runs: building a grammar by hand and searching it at once is not allowed.
    void changed() {
        published_.store(nullptr);
        owned_.reset();
    }

private:
    mutable std::mutex build_mutex_;
    mutable std::unique_ptr<const SearchTables> owned_;
    mutable std::atomic<const SearchTables*> published_{nullptr};
};

}  // namespace vori::fst
