#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/mil/Kernel.h"
#include "platform/coreml/mil/Program.h"
#include "platform/coreml/mil/Tensor.h"

namespace platform::coreml::mil {

class ConstantStorage;
struct Workspace;

// Whether plans built from now on compute on half-precision states in place where their ops allow it
// (the default), or always on single-precision copies (for comparing the two).
void setHalfStatesInPlace(bool inPlace);
bool halfStatesInPlace();

// One function of a program made ready to run: variables resolved to value slots, constants built
// (weights converted once), constant subexpressions evaluated, and activations assigned to a small
// set of reusable buffers by lifetime. A plan is immutable after build and may run many predictions
// at once; each prediction leases a workspace (its buffers) from the plan's pool and gives it back,
// so buffers are reused from one prediction to the next.
class FunctionPlan {
public:
    // `maxTensorBytes` above 0 bounds every tensor the plan makes (at load and in predictions) by
    // bytes instead of the default element limit, and the growth of loop variables instead of
    // kDefaultLoopGrowthBytes. `maxLoopRounds` above 0 bounds the rounds the loops of one prediction
    // run together instead of kDefaultMaxLoopRounds.
    // `reducedPrecision`: the model allows large products in a reduced number format (see
    // PackedWeights.h); false keeps every product in single precision.
    static std::shared_ptr<const FunctionPlan> build(const Function& function,
                                                     const std::filesystem::path& bundleDirectory,
                                                     std::int64_t maxTensorBytes = 0,
                                                     std::int64_t maxLoopRounds = 0,
                                                     bool reducedPrecision = false);
    ~FunctionPlan();

    struct Input {
        std::string name;
        Type type;
        int value = -1;
        bool isState = false;
        // A half-precision state every reader of which takes half-precision storage: predictions may
        // bind its own 16-bit buffer (StateStorage::half) instead of a single-precision copy.
        bool halfInPlace = false;
    };
    struct Output {
        std::string name;
        Type type;
        int value = -1;
        // An fp16 result its op writes in half-precision storage, in a workspace buffer of its own (no
        // single-precision copy of it is ever made): the buffer, which takeOutputStorage() hands over.
        int halfBuffer = -1;
    };
    const std::vector<Input>& inputs() const { return inputs_; }
    const std::vector<Output>& outputs() const { return outputs_; }
    const Function& function() const { return function_; }
    std::size_t stepCount() const { return steps_.size(); }
    // Runs of steps taken batch by batch (an attention head's scores, softmax and context at a time).
    std::size_t batchwiseRunCount() const {
        std::size_t runs = 0;
        for (const auto& step : steps_) runs += step.batchwise > 1 ? 1 : 0;
        return runs;
    }
    std::size_t bufferCount() const { return bufferHints_.size(); }
    // Bytes a prediction's workspace buffers take for the values whose shapes the program states
    // (values that are views of others take none).
    std::size_t bufferBytes() const;
    // Where a constant's values live (null for a value that is not a constant); shared weights have
    // one address across plans.
    const void* constantData(const std::string& name) const;
    // Bytes of constant memory the plan holds (dense constants and packed weights; shared memory
    // counts in every plan that holds it).
    std::size_t constantBytes() const;
    // The number format of each product with a packed weight, by the name of the op's first output
    // (ops in nested blocks too).
    const std::map<std::string, accelerate::PackedMatrix::Precision>& productPrecisions() const {
        return productPrecisions_;
    }
    // Workspaces idle in the pool.
    std::size_t pooledWorkspaces() const;
    // Gives the pages of the idle workspaces' buffers back to the system, keeping the buffers: the
    // next prediction that leases one faults its pages in again. Workspaces leased by predictions
    // running meanwhile are untouched. Returns the bytes given back.
    std::size_t releaseIdleMemory() const;
    // Bytes of the idle workspaces' buffers that are resident.
    std::size_t idleResidentBytes() const;

    // A workspace for one prediction, returned to the pool when the lease ends.
    class Lease {
    public:
        Lease(const FunctionPlan& plan, std::unique_ptr<Workspace> workspace);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Workspace& workspace() { return *workspace_; }

    private:
        const FunctionPlan& plan_;
        std::unique_ptr<Workspace> workspace_;
    };
    std::unique_ptr<Lease> lease() const;

    // Binds input `index` to an array (zero-copy when its layout and type allow; converted otherwise).
    // The caller has checked the array against the model description.
    void bindInput(Workspace& ws, std::size_t index, const MLMultiArray& array) const;
    void bindScalar(Workspace& ws, std::size_t index, double value) const;
    // The state must outlive the run; the ops that write it note what they wrote in it.
    void bindState(Workspace& ws, std::size_t index, StateStorage& state) const;
    void run(Workspace& ws) const;
    const Tensor& output(Workspace& ws, std::size_t index) const;
    // The memory of output `index` when it is half-precision storage in a buffer of its own (see
    // Output::halfBuffer) starting at the output's first value: the caller owns it from now on and
    // frees it with std::free, and the workspace allocates the buffer again on its next use. Null
    // otherwise.
    void* takeOutputStorage(Workspace& ws, std::size_t index) const;

private:
    std::int64_t maxTensorBytes_ = 0;
    bool reducedPrecision_ = false;
    std::map<std::string, accelerate::PackedMatrix::Precision> productPrecisions_;
    std::int64_t maxLoopRounds_ = kDefaultMaxLoopRounds;
    enum class Control { none, cond, whileLoop };
    struct Step;
    // The plan of a nested block: where its inputs go, its steps, and the values it returns.
    struct BlockPlan {
        std::vector<int> inputs;
        std::vector<Step> steps;
        std::vector<int> outputs;
    };
    struct Step {
        const OpDefinition* def = nullptr;
        const Operation* op = nullptr;
        std::vector<ArgBinding> args;
        std::vector<int> outputs;
        Control control = Control::none;
        std::vector<BlockPlan> blocks;
        std::vector<int> captured;  // values from outside the blocks that the blocks read
        std::vector<int> carried;   // while_loop: two buffers per loop variable, used in turn
        Fusion fusion;              // element-wise ops merged into this step
        std::shared_ptr<const std::vector<std::int32_t>> gatherTable;  // what fusion.gatherTable points into
        std::shared_ptr<const std::vector<std::int32_t>>
            columnRanges;  // what fusion.columnRanges points into
        std::uint32_t halfOutputs = 0;  // outputs the op writes in half-precision storage (by bit)
        // On the first step of a run of steps taken batch by batch (runBatches): how many there are.
        std::uint8_t batchwise = 0;
        // On the same step: each batch's rows may be taken in parts too, every step's rows reading only
        // the same rows of the values the run makes.
        bool batchRows = false;
        // On the same step: the values only the run's own steps read (scores and weights), which a
        // thread taking several batches keeps at the place of its first (OpContext::keepBatchesAt).
        std::vector<int> batchKept;
        // The step a depthwise convolution took in (Fusion::producerOp points into it).
        struct Producer {
            const Operation* op = nullptr;
            std::vector<ArgBinding> args;
            Fusion fusion;
        };
        std::shared_ptr<const Producer> producer;
    };
    enum class ValueKind { input, constant, computed };
    struct ValueInfo {
        std::string name;
        ValueKind kind = ValueKind::computed;
        int buffer = -1;       // workspace buffer of a computed value that owns storage
        bool inBlock = false;  // computed inside a nested block: its buffer is its own
        bool halfStorage = false;  // written in half-precision storage into a buffer of its own
    };
    struct Builder;

    FunctionPlan() = default;
    void assignBuffers(const std::vector<int>& aliasSource);
    void giveBack(std::unique_ptr<Workspace> ws) const;
    template <class F>
    std::size_t overIdleWorkspaces(F&& f) const;
    void runSteps(Workspace& ws, const std::vector<Step>& steps) const;
    void runStep(Workspace& ws, const Step& step) const;
    void runBatches(Workspace& ws, const Step* steps, std::size_t count) const;
    void runCond(Workspace& ws, const Step& step) const;
    void runWhile(Workspace& ws, const Step& step) const;

    Function function_;
    std::vector<Input> inputs_;
    std::vector<Output> outputs_;
    std::vector<ValueInfo> values_;
    std::vector<Tensor> initialValues_;
    std::vector<Step> steps_;
    std::vector<std::size_t> bufferHints_;
    std::vector<int> bufferOf_;  // per value: its workspace buffer, or -1
    std::vector<std::shared_ptr<ConstantStorage>> constants_;
    std::vector<std::shared_ptr<const accelerate::PackedMatrix>> packed_;

    // Idle workspaces, each slot taken and filled with one atomic exchange: a decoder loop predicts
    // hundreds of times per window, and threads predicting side by side on one model would otherwise
    // queue on a lock for every one. More workspaces than slots are freed when given back.
    static constexpr std::size_t kIdleSlots = 32;
    mutable std::array<std::atomic<Workspace*>, kIdleSlots> idle_{};
};

}  // namespace platform::coreml::mil
