/*
 * Rewrites a function in place so that linear layers share work: the scale and shift of a layer
 * norm move into the weights and biases of the layers reading it, and linear layers reading one
 * variable become a single product followed by a split. fuseProducts drives this through Rewrite,
 * which indexes the function once, queues new statements beside the old ones by position, and
 * replaces the statement list at the end. Folding has to come before joining, because joining
 * retires layers that folding would still edit. The returned FusedProducts names what was made and
 * how many rows each joined weight takes from each layer. packedSideBySide uses such row counts to
 * choose one storage format for a joined weight.
 */
#include "platform/coreml/mil/ProductFusion.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/coreml/mil/PackedWeights.h"
#include "platform/foundation/ProcessInfo.h"

namespace platform::coreml::mil {

namespace {

// On unless the environment says VOXTIL_PRODUCT_FUSIONS=off (for comparisons).
bool initialFusions() {
    const auto value = platform::foundation::ProcessInfo::environment("VOXTIL_PRODUCT_FUSIONS");
    // The match is exact: an unset variable, or any other spelling such as "OFF", leaves the
    // fusions on.
    return !value || *value != "off";
}

// Read from the environment once, at start-up; after that only setProductFusions changes it.
std::atomic<bool> fusionsEnabled{initialFusions()};

Value identifier(const std::string& name) {
    Value v;
    v.kind = Value::Kind::identifier;
    v.text = name;
    return v;
}

// Fills both the double and the integer form, because readers differ in which they look at:
// isSingle, for one, compares the double.
Value integer(std::int64_t n) {
    Value v;
    v.kind = Value::Kind::number;
    v.number = static_cast<double>(n);
    v.integer = n;
    v.isInteger = true;
    return v;
}

Value integers(const std::vector<std::int64_t>& values) {
    Value v;
    v.kind = Value::Kind::list;
    for (auto n : values) v.items.push_back(integer(n));
    return v;
}

Value tupleOf(const std::vector<std::string>& names) {
    Value v;
    v.kind = Value::Kind::tuple;
    for (const auto& name : names) v.items.push_back(identifier(name));
    return v;
}

Argument argument(const std::string& name, Value value) {
    Argument a;
    a.name = name;
    a.value = std::move(value);
    return a;
}

// The variable an argument names, or null (absent, or a literal).
const std::string* named(const Operation& op, const char* name) {
    const Argument* a = op.argument(name);
    return a && a->value.kind == Value::Kind::identifier ? &a->value.text : nullptr;
}

// Replaces the value where the argument already stands, or appends the argument. The append is how
// a layer without a bias gains one in foldInto.
void setArgument(Operation& op, const std::string& name, Value value) {
    for (auto& a : op.arguments) {
        if (a.name == name) {
            a.value = std::move(value);
            return;
        }
    }
    op.arguments.push_back(argument(name, std::move(value)));
}

// A name that is absent leaves the operation as it was, so a norm with only one of gamma and beta
// needs no special case.
void dropArgument(Operation& op, const std::string& name) {
    op.arguments.erase(std::remove_if(op.arguments.begin(), op.arguments.end(),
                                      [&](const Argument& a) { return a.name == name; }),
                       op.arguments.end());
}

Type tensorType(DType dtype, std::vector<std::int64_t> shape) {
    Type t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    return t;
}

// One read of a value: the statement of the function it happens in (itself or the one whose nested
// block holds it), the op and the argument; a null op for a result of a block or of the function.
struct Read {
    // Equals the number of statements for a result of the function, which is past the end. Code
    // must therefore see that op is not null before it indexes the statements with top.
    std::size_t top = 0;
    // Points into the function's own statements or their blocks. Comparing it with the address of
    // statement top tells a read by that statement from one nested inside it.
    const Operation* op = nullptr;
    std::string argument;
};

// The index describes the function as it stood at construction and is not refreshed when layers
// are edited. Names created since then are found through the made maps instead. Positions and Read
// pointers stay valid because the statement list keeps its size and order until finish.
class Rewrite {
public:
    // The sizes of before_ and removed_ come from ops_, so ops_ has to stay declared ahead of
    // them: members are initialised in declaration order.
    explicit Rewrite(Function& f) : f_(f), ops_(f.operations), before_(ops_.size()), removed_(ops_.size()) {
        for (const auto& [name, type] : f.inputs) used_.insert(name);
        for (std::size_t i = 0; i < ops_.size(); ++i) {
            for (const auto& out : ops_[i].outputs) {
                used_.insert(out.first);
                definedAt_[out.first] = i;
            }
            walk(ops_[i], i);
        }
        // A result of the function counts as a read with no operation. The fold checks reject such
        // a read, so a norm whose output the function returns keeps its gamma and beta.
        for (const auto& name : f.outputs) readers_[name].push_back(Read{ops_.size(), nullptr, ""});
    }

    void foldLayerNorms();
    void fuseSharedInputs();
    void foldInto(std::size_t at, const std::string* gamma, const std::string* beta, std::int64_t k);
    FusedProducts finish();

private:
    // Records the reads of one statement and, by recursion, of its nested blocks. top stays that
    // of the outermost statement, however deep the read is.
    void walk(const Operation& op, std::size_t top) {
        for (const Argument& a : op.arguments) {
            auto note = [&](const Value& v) {
                if (v.kind == Value::Kind::identifier) readers_[v.text].push_back(Read{top, &op, a.name});
            };
            if (a.value.kind == Value::Kind::tuple) {
                for (const Value& item : a.value.items) note(item);
            } else {
                note(a.value);
            }
        }
        for (const Block& block : op.blocks) {
            for (const auto& [name, type] : block.inputs) {
                used_.insert(name);
                // Lookups go by name and ignore scope. A weight or bias whose name a block also
                // defines is ambiguous, and the checks on inBlocks_ turn it down.
                inBlocks_.insert(name);
            }
            for (const auto& name : block.outputs) readers_[name].push_back(Read{top, nullptr, ""});
            for (const Operation& inner : block.operations) {
                for (const auto& out : inner.outputs) {
                    used_.insert(out.first);
                    inBlocks_.insert(out.first);
                }
                walk(inner, top);
            }
        }
    }

    // Tries base, then base_1, base_2 and so on. The name is reserved at once, so two statements
    // queued one after the other cannot receive the same one.
    std::string fresh(const std::string& base) {
        std::string name = base;
        for (int k = 1; used_.count(name); ++k) name = base + "_" + std::to_string(k);
        used_.insert(name);
        return name;
    }

    // The const statement of the function that defines `name`, or null.
    const Operation* constant(const std::string& name) const {
        auto at = definedAt_.find(name);
        if (at == definedAt_.end() || ops_[at->second].opType != "const" ||
            ops_[at->second].outputs.size() != 1)
            return nullptr;
        return &ops_[at->second];
    }
    // The type of a constant or of a value the rewrite made from constants.
    std::optional<Type> constantType(const std::string& name) const {
        // Made names have to be looked up here, since definedAt_ knows just the statements that
        // were there at construction.
        if (auto made = madeTypes_.find(name); made != madeTypes_.end()) return made->second;
        if (const Operation* c = constant(name)) return c->outputs[0].second;
        return std::nullopt;
    }
    // The const statements a constant (or a made value) comes from.
    std::vector<std::string> sources(const std::string& name) const {
        // The stored list is already flat, because make expands sources when it records them. A
        // name that was not made comes back unchecked, and the caller has to confirm that it is a
        // constant.
        if (auto made = madeSources_.find(name); made != madeSources_.end()) return made->second;
        return {name};
    }
    // The reference stays good while layers are edited, as readers_ is filled by the constructor
    // and not changed afterwards.
    const std::vector<Read>& readers(const std::string& name) const {
        static const std::vector<Read> none;
        auto found = readers_.find(name);
        return found == readers_.end() ? none : found->second;
    }
    // A static float matrix [n, k] large enough to be packed.
    static bool packableMatrix(const Type& t) {
        return t.isTensor() && t.hasStaticShape() && t.shape.size() == 2 && isFloat(t.dtype) &&
               t.shape[0] > 0 && t.shape[1] > 0 && t.shape[0] * t.shape[1] >= kSmallestPackedWeight;
    }
    static bool vectorOf(const Type& t, std::int64_t length) {
        return t.isTensor() && t.hasStaticShape() && t.shape.size() == 1 && t.shape[0] == length &&
               isFloat(t.dtype);
    }
    // The literal a value gives (itself, or the value of the const statement it names), without a
    // typed wrapper; null when it names anything else.
    const Value* literal(const Value& given) const {
        const Value* v = &given;
        if (v->kind == Value::Kind::identifier) {
            const Operation* c = constant(v->text);
            if (!c || !c->attributes.count("val")) return nullptr;
            v = &c->attributes.at("val");
        }
        while (v->kind == Value::Kind::typed && v->items.size() == 1) v = &v->items[0];
        return v;
    }
    // Whether the whole-number list a literal (or a constant) gives is exactly {value}.
    bool isSingle(const Value& given, std::int64_t value, std::int64_t alternative) const {
        const Value* v = literal(given);
        // A bare number is accepted like a list of one item, and either of the two values will do:
        // for a rank of 3, foldLayerNorms passes -1 and 2, two spellings of the last axis.
        if (v && v->kind == Value::Kind::list && v->items.size() == 1) v = &v->items[0];
        if (!v || v->kind != Value::Kind::number) return false;
        return v->number == static_cast<double>(value) || v->number == static_cast<double>(alternative);
    }
    // Whether `op` swaps the last two axes of a rank-3 value (perm [0, 2, 1], negative axes allowed).
    bool swapsLastAxes(const Operation& op) const {
        const Argument* perm = op.argument("perm");
        const Value* v = perm ? literal(perm->value) : nullptr;
        if (!v || v->kind != Value::Kind::list || v->items.size() != 3) return false;
        for (int k = 0; k < 3; ++k) {
            const Value& axis = v->items[static_cast<std::size_t>(k)];
            if (axis.kind != Value::Kind::number) return false;
            // Negative axes count from the end of three: [0, -1, -2] becomes [0, 2, 1] and passes.
            const double a = axis.number < 0 ? axis.number + 3 : axis.number;
            if (a != (k == 0 ? 0 : 3 - k)) return false;
        }
        return true;
    }
    // The pointwise one-dimensional convolution that reads a norm's result through a transpose of its
    // last two axes (`use`), when the norm's gamma and beta can go into its weight and bias: the
    // transpose and the convolution are the only readers on the way, the weight [n, k, 1] is a dense
    // constant only the convolution reads, there is one group and no padding (a padded position would
    // see beta), and the bias is a constant (or absent). Null otherwise.
    const Operation* pointwiseThroughTranspose(const Read& use, std::int64_t k) const {
        const Operation* transpose = use.op;
        // The null test comes first because top may lie past the end for a result of the function.
        // The address test then rejects a transpose inside a nested block.
        if (!transpose || transpose != &ops_[use.top] || transpose->opType != "transpose" ||
            use.argument != "x" || transpose->outputs.size() != 1 || !swapsLastAxes(*transpose))
            return nullptr;
        const auto& uses = readers(transpose->outputs[0].first);
        // A second reader of the transposed values would still expect gamma and beta in them. A
        // function result is counted here too.
        if (uses.size() != 1) return nullptr;
        const Operation* conv = uses[0].op;
        if (!conv || conv != &ops_[uses[0].top] || conv->opType != "conv" || uses[0].argument != "x" ||
            conv->outputs.size() != 1 || !conv->blocks.empty())
            return nullptr;
        const std::string* weight = named(*conv, "weight");
        const Operation* w = weight ? constant(*weight) : nullptr;
        if (!w) return nullptr;
        const Type& wType = w->outputs[0].second;
        if (!wType.isTensor() || !wType.hasStaticShape() || wType.shape.size() != 3 ||
            !isFloat(wType.dtype) || wType.shape[1] != k || wType.shape[2] != 1 || wType.shape[0] <= 0 ||
            wType.shape[0] * k < kSmallestPackedWeight || readers(*weight).size() != 1 ||
            inBlocks_.count(*weight))
            return nullptr;
        // An absent groups or pad_type passes; one that is present has to resolve to a literal, or
        // the fold is refused.
        if (const Argument* groups = conv->argument("groups")) {
            const Value* v = literal(groups->value);
            if (!v || v->kind != Value::Kind::number || v->number != 1) return nullptr;
        }
        if (const Argument* padType = conv->argument("pad_type")) {
            const Value* v = literal(padType->value);
            // With a kernel of one, "same" pads nothing whatever the stride.
            if (!v || v->kind != Value::Kind::string || (v->text != "valid" && v->text != "same"))
                return nullptr;
        }
        if (conv->argument("bias")) {
            // A bias written as a literal has no name to refer to and is refused, just like one
            // that is computed.
            const std::string* bias = named(*conv, "bias");
            const Operation* b = bias ? constant(*bias) : nullptr;
            if (!b || !vectorOf(b->outputs[0].second, wType.shape[0]) || inBlocks_.count(*bias))
                return nullptr;
        }
        return conv;
    }
    // Queues op to run just before statement at and records its type and origins. Later calls for
    // the same place land after earlier ones, so a statement has to be made after those whose
    // results it reads.
    void make(std::size_t at, Operation op, const std::vector<std::string>& from) {
        const std::string& name = op.outputs[0].first;
        madeTypes_[name] = op.outputs[0].second;
        std::vector<std::string> all;
        for (const auto& source : from) {
            // Expanding the sources here keeps the record down to original constants, which
            // fuseSharedInputs then checks and moves.
            for (auto& s : sources(source)) all.push_back(s);
        }
        madeSources_[name] = std::move(all);
        result_.made.insert(name);
        op.location = ops_[at].location;
        before_[at].push_back(std::move(op));
    }

    Function& f_;
    std::vector<Operation>& ops_;
    std::vector<std::vector<Operation>> before_;  // statements to put before each statement
    // Marked statements stay in the list, so positions remain valid, and finish leaves them out.
    std::vector<bool> removed_;
    std::unordered_set<std::string> used_, inBlocks_;
    // Covers statements of the function itself; names defined inside blocks go to inBlocks_.
    std::unordered_map<std::string, std::size_t> definedAt_;
    std::unordered_map<std::string, std::vector<Read>> readers_;
    std::unordered_map<std::string, Type> madeTypes_;
    std::unordered_map<std::string, std::vector<std::string>> madeSources_;
    // Per made weight: the linear layer that reads it (the only one).
    std::unordered_map<std::string, std::size_t> madeWeightReader_;
    FusedProducts result_;
};

// A norm yields gamma * z + beta, which a linear layer can absorb. With gamma 2, beta 1, weight 3
// and bias 4, 3(2z + 1) + 4 = 6z + 7, so the weight becomes 6 and the bias 7. It is all or nothing
// for each norm: once gamma and beta are gone, a reader that had not taken them in would see the
// wrong values.
void Rewrite::foldLayerNorms() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        Operation& norm = ops_[i];
        if (norm.opType != "layer_norm" || norm.outputs.size() != 1 || !norm.blocks.empty()) continue;
        const auto& [out, outType] = norm.outputs[0];
        if (!outType.isTensor() || outType.shape.empty() || !isFloat(outType.dtype)) continue;
        const auto rank = static_cast<std::int64_t>(outType.shape.size());
        const std::int64_t k = outType.shape.back();
        const Argument* axes = norm.argument("axes");
        // Normalising over the last axis alone gives gamma and beta one entry per column of the
        // reading weight. An unknown last dimension, held as a negative size, is refused as well.
        if (k <= 0 || !axes || !isSingle(axes->value, -1, rank - 1)) continue;
        const std::string* gamma = named(norm, "gamma");
        const std::string* beta = named(norm, "beta");
        // Skips a norm whose gamma or beta is a literal, since new statements refer to them by
        // name, and one that has neither and so nothing to fold.
        if ((norm.argument("gamma") && !gamma) || (norm.argument("beta") && !beta) || (!gamma && !beta))
            continue;
        auto parameter = [&](const std::string* name) {
            if (!name) return true;
            const Operation* c = constant(*name);
            return c && vectorOf(c->outputs[0].second, k) && !inBlocks_.count(*name);
        };
        if (!parameter(gamma) || !parameter(beta)) continue;
        // Every reader is a linear layer of the function taking the normalised values as x, with a
        // dense constant weight only it reads and a constant bias (or none), or a pointwise
        // convolution reading them through a transpose (pointwiseThroughTranspose).
        const auto& uses = readers(out);
        // Without this start value a norm that nobody reads would pass the loop untested.
        bool foldable = !uses.empty();
        for (const Read& use : uses) {
            const Operation* layer = use.op;
            if (rank == 3 && pointwiseThroughTranspose(use, k)) continue;
            if (!layer || layer != &ops_[use.top] || layer->opType != "linear" || use.argument != "x" ||
                layer->outputs.size() != 1) {
                // One unsuitable reader is enough to leave the whole norm alone. A layer that
                // takes the result as something other than x also ends here.
                foldable = false;
                break;
            }
            const std::string* weight = named(*layer, "weight");
            const Operation* w = weight ? constant(*weight) : nullptr;
            const std::string* bias = named(*layer, "bias");
            // The weight has to have k columns to match the entries of gamma, and the bias one
            // entry per row of the weight.
            foldable = w && packableMatrix(w->outputs[0].second) && w->outputs[0].second.shape[1] == k &&
                       readers(*weight).size() == 1 && !inBlocks_.count(*weight) &&
                       (!layer->argument("bias") ||
                        (bias && constant(*bias) &&
                         vectorOf(constant(*bias)->outputs[0].second, w->outputs[0].second.shape[0])));
            if (!foldable) break;
        }
        if (!foldable) continue;
        // Editing starts only now that every reader has passed, so a refused norm leaves no
        // half-folded layers behind.
        for (const Read& use : uses) {
            // For a convolution the read belongs to the transpose, so the place to edit is looked
            // up from the convolution's own output; use.top would name the transpose.
            const Operation* conv = rank == 3 ? pointwiseThroughTranspose(use, k) : nullptr;
            foldInto(conv ? definedAt_.at(conv->outputs[0].first) : use.top, gamma, beta, k);
        }
        // gamma and beta point into these arguments, so they may be dropped only after the last
        // foldInto. The constants themselves remain for the new statements to read.
        dropArgument(norm, "gamma");
        dropArgument(norm, "beta");
    }
}

// W' = W diag(gamma) and b' = b + W beta for the layer at `at`: a linear layer's weight [n, k], or a
// pointwise convolution's [n, k, 1] (gamma then multiplies it as a column [k, 1], and beta meets it
// as [n, k]).
void Rewrite::foldInto(std::size_t at, const std::string* gamma, const std::string* beta, std::int64_t k) {
    Operation& layer = ops_[at];
    // Copied, not referenced: the layer's weight argument is overwritten at the end, while the old
    // name is needed until then. The callers have checked that it names a constant.
    const std::string weight = *named(layer, "weight");
    const Type wType = constant(weight)->outputs[0].second;
    const std::int64_t n = wType.shape[0];
    const bool convolution = wType.shape.size() == 3;
    auto reshaped = [&](const std::string& from, const Type& type, std::vector<std::int64_t> shape) {
        Operation reshape;
        reshape.opType = "reshape";
        const std::string name = fresh(from + "_reshaped");
        reshape.outputs.emplace_back(name, tensorType(type.dtype, shape));
        reshape.arguments = {argument("x", identifier(from)), argument("shape", integers(shape))};
        make(at, std::move(reshape), {from});
        return name;
    };
    std::string scaled = weight;
    if (gamma) {
        Operation mul;
        mul.opType = "mul";
        scaled = fresh(weight + "_scaled");
        mul.outputs.emplace_back(scaled, wType);
        // The reshape has to be queued before the product that reads it. Broadcasting then scales
        // columns: [[1, 2], [3, 4]] with gamma [10, 100] gives [[10, 200], [30, 400]].
        const std::string by = convolution ? reshaped(*gamma, *constantType(*gamma), {k, 1}) : *gamma;
        mul.arguments = {argument("x", identifier(weight)), argument("y", identifier(by))};
        make(at, std::move(mul), {weight, *gamma});
        // readers_ has no entry for a made weight, so fuseSharedInputs takes its single reader
        // from here.
        madeWeightReader_[scaled] = at;
        // One segment of n rows for now; if the layer is joined with others, this entry gives way
        // to that of the joined weight.
        result_.weights[scaled] = {n};
    }
    if (beta) {
        // b' = W beta + b: a linear layer applied to beta.
        Operation shift;
        shift.opType = "linear";
        const std::string* bias = named(layer, "bias");
        // A bias named b gives b_shifted; a layer with output y and no bias gives y_bias_shifted.
        const std::string biasName = fresh((bias ? *bias : layer.outputs[0].first + "_bias") + "_shifted");
        shift.outputs.emplace_back(biasName, tensorType(wType.dtype, {n}));
        const std::string matrix = convolution ? reshaped(weight, wType, {n, k}) : weight;
        // Multiplies beta by the unscaled weight, because the norm adds beta after applying gamma.
        // With weight [[1, 2], [3, 4]], beta [1, 1] and bias [5, 5] the result is [3, 7] + [5, 5]
        // = [8, 12].
        shift.arguments = {argument("x", identifier(*beta)), argument("weight", identifier(matrix))};
        std::vector<std::string> from{weight, *beta};
        if (bias) {
            shift.arguments.push_back(argument("bias", identifier(*bias)));
            from.push_back(*bias);
        }
        make(at, std::move(shift), from);
        setArgument(layer, "bias", identifier(biasName));
    }
    setArgument(layer, "weight", identifier(scaled));
}

// First collects the layers that could take part, by input, and then builds at most one product
// per input. Layers edited by foldInto qualify too, through the types and readers recorded for
// made names.
void Rewrite::fuseSharedInputs() {
    // Linear layers of the function by the variable they read.
    std::map<std::string, std::vector<std::size_t>> byInput;
    // Keeps inputs in the order of their first suitable layer, where the map would go by name.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        const Operation& layer = ops_[i];
        if (layer.opType != "linear" || layer.outputs.size() != 1 || !layer.blocks.empty()) continue;
        const std::string* x = named(layer, "x");
        const std::string* weight = named(layer, "weight");
        // Exactly x, weight and perhaps bias: the joined product is built from these alone, so any
        // further argument would be lost.
        if (!x || !weight || layer.arguments.size() != (layer.argument("bias") ? 3u : 2u)) continue;
        if (layer.argument("bias") && !named(layer, "bias")) continue;
        const auto wType = constantType(*weight);
        if (!wType || !packableMatrix(*wType) || inBlocks_.count(*weight)) continue;
        // The weight is read by this layer only.
        if (auto made = madeWeightReader_.find(*weight); made != madeWeightReader_.end()) {
            // A made weight is accepted for the layer it was made for; its absence from readers_
            // says nothing about who reads it.
            if (made->second != i) continue;
        } else if (readers(*weight).size() != 1) {
            continue;
        }
        if (const std::string* bias = named(layer, "bias")) {
            const auto bType = constantType(*bias);
            if (!bType || !vectorOf(*bType, wType->shape[0]) || inBlocks_.count(*bias)) continue;
        }
        const Type& outType = layer.outputs[0].second;
        if (!outType.isTensor() || outType.shape.empty()) continue;
        if (!byInput.count(*x)) order.push_back(*x);
        byInput[*x].push_back(i);
    }
    for (const std::string& x : order) {
        const auto& candidates = byInput[x];
        if (candidates.size() < 2) continue;
        // Members agree on the inner dimension, the weights' and results' element types, the results'
        // leading dimensions, and whether there are biases.
        std::vector<std::size_t> group;
        const Operation& first = ops_[candidates[0]];
        const Type firstWeight = *constantType(*named(first, "weight"));
        const Type& firstOut = first.outputs[0].second;
        // Each candidate is compared with the first one, not with the others. Those that differ
        // from it keep their own product, even if they agree among themselves.
        for (std::size_t i : candidates) {
            const Operation& layer = ops_[i];
            const Type w = *constantType(*named(layer, "weight"));
            const Type& o = layer.outputs[0].second;
            // The ranks are compared first so that the element comparison cannot run past the
            // shorter shape. The last dimension may be unknown, but if it is known it has to equal
            // the weight's rows.
            const bool sameLeading = o.shape.size() == firstOut.shape.size() &&
                                     std::equal(o.shape.begin(), o.shape.end() - 1, firstOut.shape.begin()) &&
                                     (o.shape.back() < 0 || o.shape.back() == w.shape[0]);
            if (w.shape[1] == firstWeight.shape[1] && w.dtype == firstWeight.dtype &&
                o.dtype == firstOut.dtype && sameLeading &&
                (layer.argument("bias") != nullptr) == (first.argument("bias") != nullptr))
                group.push_back(i);
        }
        if (group.size() < 2) continue;
        // Candidates were gathered in statement order, so this is the earliest member. The shared
        // input is defined before it, and the other results merely become available sooner than
        // their readers need them.
        const std::size_t at = group.front();
        // Every constant the product needs is defined before its place; const statements defined
        // later move there (they read nothing).
        std::vector<std::string> needed;
        for (std::size_t i : group) {
            for (const char* name : {"weight", "bias"}) {
                if (const std::string* v = named(ops_[i], name)) {
                    for (auto& s : sources(*v)) needed.push_back(s);
                }
            }
        }
        bool placeable = true;
        std::vector<std::size_t> hoist;
        for (const auto& name : needed) {
            auto def = definedAt_.find(name);
            // (A constant an earlier product moved is left where it went: not reused here.)
            if (def == definedAt_.end() || ops_[def->second].opType != "const" || inBlocks_.count(name) ||
                removed_[def->second]) {
                placeable = false;
                break;
            }
            // Only constants defined after the product's place have to move, and one that several
            // layers share is listed once. With the product at 4 and constants at 2, 6 and 8,
            // those at 6 and 8 move.
            if (def->second > at && std::find(hoist.begin(), hoist.end(), def->second) == hoist.end())
                hoist.push_back(def->second);
        }
        if (!placeable) continue;
        std::sort(hoist.begin(), hoist.end());
        std::vector<Operation> placed;
        for (std::size_t h : hoist) {
            placed.push_back(ops_[h]);
            // The copy in placed takes over, so the old statement has to go or the name would be
            // defined twice.
            removed_[h] = true;
        }
        // Statements queued by foldInto follow the moved constants, since they may read them.
        for (auto& op : before_[at]) placed.push_back(std::move(op));
        before_[at].clear();
        // The other members' queued statements move forward as well, because the concatenation
        // reads their results. The constants they use are among those in needed, so they are
        // defined by now.
        for (std::size_t i : group) {
            if (i == at) continue;
            for (auto& op : before_[i]) placed.push_back(std::move(op));
            before_[i].clear();
        }
        // The weights side by side, the biases likewise, one product, and a split into the layers'
        // results.
        std::vector<std::string> weights, biases, outputs;
        std::vector<std::int64_t> columns;
        // Outputs q, k and v give q_k_v for the product and q_k_v_weight for the joined weight,
        // with a number added if the name is taken.
        std::string joined;
        for (std::size_t i : group) {
            weights.push_back(*named(ops_[i], "weight"));
            if (const std::string* b = named(ops_[i], "bias")) biases.push_back(*b);
            outputs.push_back(ops_[i].outputs[0].first);
            // The rows of each weight, which are also the width of that layer's result. Weights
            // [64, k] and [32, k] join to [96, k], and the product is split into 64 and 32.
            columns.push_back(constantType(weights.back())->shape[0]);
            joined += (joined.empty() ? "" : "_") + outputs.back();
        }
        std::int64_t total = 0;
        for (auto c : columns) total += c;
        const SourceLocation where = ops_[at].location;
        // Stacks parts along the rows. It keeps the same records as make but appends to placed,
        // because the statement has to come after those already gathered there.
        auto concat = [&](const std::vector<std::string>& parts, const std::string& name, Type type) {
            Operation op;
            op.opType = "concat";
            op.outputs.emplace_back(name, std::move(type));
            op.arguments = {argument("values", tupleOf(parts)), argument("axis", integer(0))};
            op.location = where;
            madeTypes_[name] = op.outputs[0].second;
            std::vector<std::string> from;
            for (const auto& p : parts) {
                for (auto& s : sources(p)) from.push_back(s);
            }
            madeSources_[name] = std::move(from);
            result_.made.insert(name);
            placed.push_back(std::move(op));
        };
        const std::string weight = fresh(joined + "_weight");
        concat(weights, weight, tensorType(firstWeight.dtype, {total, firstWeight.shape[1]}));
        // The parts are no longer read by layers of their own, so the joined weight, with its row
        // counts in group order, takes their place in the result.
        for (const auto& w : weights) result_.weights.erase(w);
        result_.weights[weight] = columns;
        std::string bias;
        // The group agrees on having biases or not, so this list is either empty or as long as the
        // group.
        if (!biases.empty()) {
            bias = fresh(joined + "_bias");
            concat(biases, bias, tensorType(constantType(biases[0])->dtype, {total}));
        }
        Operation product;
        product.opType = "linear";
        const std::string productName = fresh(joined);
        Type productType = firstOut;
        productType.shape.back() = total;
        product.outputs.emplace_back(productName, productType);
        product.arguments = {argument("x", identifier(x)), argument("weight", identifier(weight))};
        if (!bias.empty()) product.arguments.push_back(argument("bias", identifier(bias)));
        product.location = where;
        placed.push_back(std::move(product));
        Operation split;
        split.opType = "split";
        // The split defines the old result names with their old types, so later readers need no
        // change. Their order has to match that of columns.
        for (std::size_t i : group) split.outputs.push_back(ops_[i].outputs[0]);
        split.arguments = {argument("x", identifier(productName)), argument("split_sizes", integers(columns)),
                           argument("axis", integer(-1))};
        split.location = where;
        placed.push_back(std::move(split));
        for (std::size_t i : group) removed_[i] = true;
        // Stored at the place of the first member, which is itself marked removed; finish still
        // emits what is queued before a removed statement.
        before_[at] = std::move(placed);
        result_.products[productName] = outputs;
    }
}

FusedProducts Rewrite::finish() {
    // Each edit of a layer comes with a made name, so an empty set means the function is unchanged
    // and can be left as it is.
    if (result_.made.empty()) return {};
    std::vector<Operation> rewritten;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        for (auto& op : before_[i]) rewritten.push_back(std::move(op));
        if (!removed_[i]) rewritten.push_back(std::move(ops_[i]));
    }
    // Statements have been moved out and the Read pointers no longer hold after this, so finish is
    // the last call on a Rewrite.
    f_.operations = std::move(rewritten);
    return std::move(result_);
}

// Whether the function has a layer norm, or two linear layers reading one variable: programs without
// either are left as they are, without the rewrite's bookkeeping.
bool mayFuse(const Function& f) {
    std::vector<const std::string*> inputs;
    for (const Operation& op : f.operations) {
        if (op.opType == "layer_norm") return true;
        if (op.opType != "linear") continue;
        const std::string* x = named(op, "x");
        if (!x) continue;
        for (const std::string* seen : inputs) {
            // Comparing names is enough here; whether the two layers can really be joined is
            // decided in fuseSharedInputs.
            if (*seen == *x) return true;
        }
        inputs.push_back(x);
    }
    return false;
}

}  // namespace

void setProductFusions(bool enabled) {
    // Relaxed order is enough because no other data is published through the flag. It affects
    // later calls of fuseProducts, not functions already rewritten.
    fusionsEnabled.store(enabled, std::memory_order_relaxed);
}

bool productFusions() {
    return fusionsEnabled.load(std::memory_order_relaxed);
}

FusedProducts fuseProducts(Function& function) {
    // An empty result also means the function was not touched, whether the fusions are off or
    // packed matrices are unavailable.
    if (!productFusions() || !accelerate::PackedMatrix::available()) return {};
    if (!mayFuse(function)) return {};
    Rewrite rewrite(function);
    // Folding leaves the layers reading the norm's output under the same name, so two layers that
    // absorbed one norm can still be joined by the next step.
    rewrite.foldLayerNorms();
    rewrite.fuseSharedInputs();
    return rewrite.finish();
}

std::shared_ptr<const accelerate::PackedMatrix> packedSideBySide(const std::string& identity,
                                                                 const Tensor& weight, std::int64_t k,
                                                                 std::int64_t n,
                                                                 const std::vector<std::int64_t>& segments,
                                                                 bool reducedAllowed) {
    using Precision = accelerate::PackedMatrix::Precision;
    const ReducedProducts mode = reducedProducts();
    // With fewer than two segments, or when the format is not left to the automatic choice, there
    // is nothing to reconcile and the weight is packed as a single matrix.
    if (segments.size() < 2 || !reducedAllowed || mode != ReducedProducts::automatic ||
        weight.data == nullptr || !weight.isFloat())
        return packedWeight(identity, weight, k, n, true, reducedAllowed);
    // Each part as the rule would judge it alone; a format's rank grows with its exactness.
    auto rank = [](Precision p) { return p == Precision::int8 ? 0 : p == Precision::bfloat16 ? 1 : 2; };
    int chosen = -1;
    bool agree = true;
    std::int64_t row = 0;
    // Expects the segments to add up to n rows, in the order in which they were joined.
    for (const std::int64_t rows : segments) {
        Tensor part;
        part.dtype = weight.dtype;
        part.shape = Shape{rows, k};
        // A view into the joined weight, not a copy. With k = 128 and segments 64 and 32, the
        // second part starts 64 * 128 = 8192 floats in. The const is cast away to fit the field.
        part.data = const_cast<float*>(weight.f() + row * k);
        row += rows;
        const auto alone = packedWeight("", part, k, rows, true, true);
        // If one part cannot be packed on its own, the whole weight is packed with reduced formats
        // ruled out.
        if (!alone) return packedWeight(identity, weight, k, n, true, false);
        const int r = rank(alone->precision());
        agree = agree && (chosen < 0 || r == chosen);
        // The most exact format wins, so no part is stored more coarsely than it would be alone:
        // int8 beside bfloat16 gives bfloat16 for both, and agree turns false.
        chosen = chosen < 0 ? r : std::max(chosen, r);
    }
    // One part that needs more than the reduced formats keeps the whole weight out of them.
    if (chosen == 2) return packedWeight(identity, weight, k, n, true, false);
    const Precision format = chosen == 0 ? Precision::int8 : Precision::bfloat16;
    // Shape, format and whether parts were widened go into the key, so packings that differ in
    // these are not shared. Identity w with k = 128, n = 96 and agreeing int8 parts gives
    // "w|rows128x96|side by side int8".
    const std::string key = identity.empty()
                                ? std::string{}
                                : identity + "|rows" + std::to_string(k) + "x" + std::to_string(n) +
                                      (agree ? "|side by side " : "|side by side, widened ") +
                                      (chosen == 0 ? "int8" : "bf16");
    return sharedPacked(key, [&]() -> std::shared_ptr<const accelerate::PackedMatrix> {
        return accelerate::PackedMatrix::pack(weight.f(), k, n, k, true, format);
    });
}

}  // namespace platform::coreml::mil
