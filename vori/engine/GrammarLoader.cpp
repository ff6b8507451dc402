#include "vori/engine/GrammarLoader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <streambuf>
#include <utility>
#include <vector>

#include <zlib.h>

#include "vori/engine/GrammarImpl.h"

namespace vori {
namespace {

const char* messageFor(GrammarError::Kind kind) {
    switch (kind) {
        case GrammarError::Kind::invalidGzip:
            return "bundled grammar is valid gzip";
        case GrammarError::Kind::invalidBinary:
            return "bundled grammar is valid OpenFST binary";
    }
    return "bundled grammar is valid OpenFST binary";
}

}  // namespace

GrammarError::GrammarError(Kind kind) : std::runtime_error(messageFor(kind)), kind_(kind) {}

namespace fst {
namespace {

constexpr std::int32_t kFstMagic = 2125659606;
constexpr std::size_t kChunk = 32 * 1024;
// Far above any grammar we ship (the largest inflates to about 33 MB); stops a damaged member from
// inflating without end.
constexpr std::size_t kMaxInflated = std::size_t(1) << 30;

// Reads the little-endian fields of the binary in place, without trusting any count it finds.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    template <typename T>
    bool read(T& value) {
        if (bytes_.size() - pos_ < sizeof(T)) return false;
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

    bool readString(std::string& out) {
        std::int32_t length = 0;
        if (!read(length) || length < 0 || static_cast<std::size_t>(length) > remaining()) return false;
        out.assign(bytes_.data() + pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return true;
    }

    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Checks the header and that every count and every target state fits the data, so that the
// toolkit's reader never reserves memory for a damaged count and no arc points outside the machine.
bool validate(std::string_view bytes) {
    Reader in(bytes);
    std::int32_t magic = 0;
    std::string fstType;
    std::string arcType;
    std::int32_t version = 0;
    std::int32_t flags = 0;
    std::uint64_t properties = 0;
    std::int64_t start = 0;
    std::int64_t numStates = 0;
    std::int64_t numArcs = 0;
    if (!in.read(magic) || magic != kFstMagic) return false;
    if (!in.readString(fstType) || fstType != "vector") return false;
    if (!in.readString(arcType) || arcType != "standard") return false;
    if (!in.read(version) || version < 2) return false;
    if (!in.read(flags) || (flags & 3) != 0) return false;  // grammars carry no symbol tables
    if (!in.read(properties) || !in.read(start) || !in.read(numStates) || !in.read(numArcs)) return false;
    if (numStates < 0 || numArcs < 0) return false;
    constexpr std::size_t kStateBytes = sizeof(float) + sizeof(std::int64_t);
    constexpr std::size_t kArcBytes = 3 * sizeof(std::int32_t) + sizeof(float);
    if (static_cast<std::uint64_t>(numStates) > in.remaining() / kStateBytes) return false;
    if (start < -1 || start >= numStates || (start == -1 && numStates > 0)) return false;
    for (std::int64_t state = 0; state < numStates; ++state) {
        float finalWeight = 0;
        std::int64_t arcs = 0;
        if (!in.read(finalWeight) || !in.read(arcs)) return false;
        if (arcs < 0 || static_cast<std::uint64_t>(arcs) > in.remaining() / kArcBytes) return false;
        for (std::int64_t i = 0; i < arcs; ++i) {
            std::int32_t ilabel = 0;
            std::int32_t olabel = 0;
            float weight = 0;
            std::int32_t next = 0;
            in.read(ilabel);
            in.read(olabel);
            in.read(weight);
            in.read(next);
            if (ilabel < 0 || olabel < 0 || next < 0 || next >= numStates) return false;
        }
    }
    return true;
}

// Whether every cheapest path of the machine is defined, so that running it ends: no weight is
// NaN or minus infinity, and no cycle of arcs that read no input costs less than nothing. Composed
// with a text, only such arcs can form cycles; a negative one has no cheapest way round, and the
// toolkit's epsilon removal would relax it for ever. Cycles are found per strongly connected part
// of the input-epsilon arcs, and only a part holding a negative arc is searched for a negative cycle.
bool runnable(const ::fst::StdVectorFst& machine) {
    using StateId = ::fst::StdArc::StateId;
    constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
    const auto unusable = [&](float weight) { return std::isnan(weight) || weight == kMinusInfinity; };
    const auto numStates = static_cast<std::size_t>(machine.NumStates());

    // The input-epsilon arcs, grouped by state.
    struct Edge {
        StateId to;
        float weight;
    };
    std::vector<std::size_t> first(numStates + 1, 0);
    std::vector<Edge> edges;
    bool anyNegative = false;
    for (StateId state = 0; state < machine.NumStates(); ++state) {
        if (unusable(machine.Final(state).Value())) return false;
        first[static_cast<std::size_t>(state)] = edges.size();
        for (::fst::ArcIterator<::fst::StdVectorFst> arcs(machine, state); !arcs.Done(); arcs.Next()) {
            const auto& arc = arcs.Value();
            const float weight = arc.weight.Value();
            if (unusable(weight)) return false;
            if (arc.ilabel != 0) continue;
            edges.push_back({arc.nextstate, weight});
            anyNegative = anyNegative || weight < 0;
        }
    }
    first[numStates] = edges.size();
    if (!anyNegative) return true;

    // Strongly connected parts (Tarjan's method with an explicit stack): part[s] numbers them.
    constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> index(numStates, kUnseen), low(numStates, 0), part(numStates, kUnseen);
    std::vector<bool> onStack(numStates, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // (state, next edge to look at)
    std::size_t counter = 0, parts = 0;
    for (std::size_t root = 0; root < numStates; ++root) {
        if (index[root] != kUnseen) continue;
        calls.emplace_back(root, first[root]);
        index[root] = low[root] = counter++;
        stack.push_back(root);
        onStack[root] = true;
        while (!calls.empty()) {
            auto& [state, next] = calls.back();
            if (next < first[state + 1]) {
                const auto to = static_cast<std::size_t>(edges[next++].to);
                if (index[to] == kUnseen) {
                    index[to] = low[to] = counter++;
                    stack.push_back(to);
                    onStack[to] = true;
                    calls.emplace_back(to, first[to]);
                } else if (onStack[to]) {
                    low[state] = std::min(low[state], index[to]);
                }
                continue;
            }
            const std::size_t done = state;
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            if (low[done] != index[done]) continue;
            for (;;) {
                const std::size_t member = stack.back();
                stack.pop_back();
                onStack[member] = false;
                part[member] = parts;
                if (member == done) break;
            }
            ++parts;
        }
    }

    // The states of each part that holds a negative arc between two of its own states.
    std::vector<bool> searched(parts, false);
    for (std::size_t state = 0; state < numStates; ++state) {
        for (std::size_t e = first[state]; e < first[state + 1]; ++e) {
            const auto to = static_cast<std::size_t>(edges[e].to);
            if (edges[e].weight < 0 && part[to] == part[state]) searched[part[state]] = true;
        }
    }
    std::vector<std::vector<std::size_t>> members(parts);
    for (std::size_t state = 0; state < numStates; ++state)
        if (searched[part[state]]) members[part[state]].push_back(state);

    // Bellman-Ford inside each such part, every state starting at 0: still improving after as many
    // rounds as the part has states means a negative cycle.
    std::vector<double> distance(numStates, 0.0);
    for (std::size_t p = 0; p < parts; ++p) {
        if (!searched[p]) continue;
        const auto& states = members[p];
        bool improved = true;
        for (std::size_t round = 0; improved; ++round) {
            if (round == states.size()) return false;
            improved = false;
            for (const std::size_t state : states) {
                for (std::size_t e = first[state]; e < first[state + 1]; ++e) {
                    const auto to = static_cast<std::size_t>(edges[e].to);
                    if (part[to] != p) continue;
                    const double candidate = distance[state] + edges[e].weight;
                    if (candidate < distance[to]) {
                        distance[to] = candidate;
                        improved = true;
                    }
                }
            }
        }
    }
    return true;
}

class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::string_view bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

}  // namespace

std::string inflate_gzip(const unsigned char* data, std::size_t length) {
    if (data == nullptr || length == 0 || length > std::numeric_limits<uInt>::max()) {
        throw GrammarError::invalidGzip();
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw GrammarError::invalidGzip();
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(length);
    std::string out;
    unsigned char buffer[kChunk];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = buffer;
        stream.avail_out = kChunk;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        out.append(reinterpret_cast<const char*>(buffer), kChunk - stream.avail_out);
        if (out.size() > kMaxInflated) break;
        // No progress with input left over means the member is cut short.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) throw GrammarError::invalidGzip();
    return out;
}

std::shared_ptr<const Grammar> parse_grammar(std::string_view bytes) {
    if (!validate(bytes)) throw GrammarError::invalidBinary();
    MemoryBuffer buffer(bytes);
    std::istream stream(&buffer);
    ::fst::FstReadOptions options("<embedded grammar>");
    std::unique_ptr<::fst::StdVectorFst> read;
    try {
        read.reset(::fst::StdVectorFst::Read(stream, options));
    } catch (const std::exception&) {
        throw GrammarError::invalidBinary();
    }
    if (!read || read->Properties(::fst::kError, false)) throw GrammarError::invalidBinary();
    // The header's property bits are only what the writer claimed, and the toolkit trusts bits it
    // holds as known (aborting the process where its own findings contradict them): forget them, so
    // that every property is computed from the machine itself.
    read->SetProperties(0, ::fst::kTrinaryProperties);
    // A machine that cannot be run to an end is as unusable as a damaged one.
    if (!runnable(*read)) throw GrammarError::invalidBinary();
    // Settle every property now: composition asks for them on each run, and a grammar shared by
    // many threads should be only read from here on.
    read->Properties(::fst::kFstProperties, true);
    auto grammar = std::make_shared<Grammar>();
    grammar->impl().fst = std::move(*read);
    grammar->impl().tables();  // the search tables are part of loading, not of the first search
    return grammar;
}

std::shared_ptr<const Grammar> load_gz(const unsigned char* data, std::size_t length) {
    const std::string bytes = inflate_gzip(data, length);
    return parse_grammar(bytes);
}

}  // namespace fst
}  // namespace vori
