/*
 * Loads a model into a prepared plan and runs predictions on it, singly, with a state, or as a
 * batch on the shared thread pool. Each form of prediction ends in run(), which locks the state if
 * the function has one, leases a workspace, binds the inputs, runs the plan and then moves the
 * results into arrays. State changes are written back as run() unwinds, before the lock is let go.
 * Helpers at the top convert tensors to the array types and refuse numbers an input cannot hold.
 */
#include "platform/coreml/MLModel.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/ArrayLayout.h"
#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/ModelBundle.h"
#include "platform/coreml/PredictionClock.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/coreml/mil/OpRegistry.h"
#include "platform/coreml/package/ModelPackage.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Identifiers.h"

namespace platform::coreml {

namespace fs = std::filesystem;

namespace {

// One total per thread. Batch items call run() directly, without a stopwatch, so a batch counts
// once, as the time its calling thread spent in predictions().
thread_local double predictionSeconds = 0;

// Adds the wall time of its scope to the calling thread's prediction clock.
class PredictionStopwatch {
public:
    PredictionStopwatch() = default;
    // Done in the destructor so that a prediction ending in an exception is counted as well.
    ~PredictionStopwatch() {
        predictionSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    PredictionStopwatch(const PredictionStopwatch&) = delete;
    PredictionStopwatch& operator=(const PredictionStopwatch&) = delete;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

[[noreturn]] void featureError(const std::string& message) {
    throw MLModelError(MLModelError::Code::featureType, message);
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

bool isFloatType(MLMultiArrayDataType type) {
    return type != MLMultiArrayDataType::int32;
}

// Writes a tensor into an array of the same shape, honouring the array's strides and type. A result
// declared fp16 (`half`) holds half-precision values: an op may have computed it in single precision
// (a float input passed through, an op keeping its input's type), and an array of wider floats gets
// the values rounded as a Float16 array would hold them.
void writeTensor(const mil::Tensor& t, MLMultiArray& out, bool half) {
    // Position in the tensor's packed, row-major data. It advances once per callback, so it pairs
    // with the right element only because forEachStorageOffset visits in logical order.
    std::int64_t k = 0;
    void* base = out.dataPointer();
    const bool contiguous = out.isContiguous();
    // Rounding goes through the 16-bit form and back: 0.1 in a result declared fp16 comes out as
    // 0.0999755859375, even in an array of wider floats.
    const auto value = [&](std::int64_t at) {
        const float v = t.isFloat() ? t.f()[at] : static_cast<float>(t.i()[at]);
        return half ? accelerate::halfBitsToFloat(accelerate::floatToHalfBits(v)) : v;
    };
    if (t.halfStored) {
        // 16-bit values the op wrote itself: copied as they are into half precision, widened otherwise.
        const auto* bits = static_cast<const std::uint16_t*>(t.data);
        const auto count = static_cast<std::size_t>(t.count());
        if (out.dataType() == MLMultiArrayDataType::float16 && contiguous) {
            // Skips an empty tensor and a copy onto itself; memmove also allows the two ranges to
            // overlap partly.
            if (count > 0 && base != t.data) std::memmove(base, bits, count * sizeof(std::uint16_t));
            return;
        }
        if (out.dataType() == MLMultiArrayDataType::float32 && contiguous) {
            accelerate::convertHalfToFloat(bits, static_cast<float*>(base), count);
            return;
        }
        forEachStorageOffset(out, [&](std::int64_t o) {
            const float v = accelerate::halfBitsToFloat(bits[k++]);
            switch (out.dataType()) {
                case MLMultiArrayDataType::float16:
                    // Stores the original bits, not v converted back. The index is k - 1 because
                    // reading v has already advanced k.
                    static_cast<std::uint16_t*>(base)[o] = bits[k - 1];
                    break;
                case MLMultiArrayDataType::float32:
                    static_cast<float*>(base)[o] = v;
                    break;
                case MLMultiArrayDataType::float64:
                    static_cast<double*>(base)[o] = v;
                    break;
                case MLMultiArrayDataType::int32:
                    static_cast<std::int32_t*>(base)[o] = mil::saturateToInt(v, mil::DType::int32);
                    break;
            }
        });
        return;
    }
    switch (out.dataType()) {
        case MLMultiArrayDataType::float16: {
            auto* dst = static_cast<std::uint16_t*>(base);
            // The flag for half precision is not consulted here, since storing into this type
            // rounds to half anyway.
            if (t.isFloat() && contiguous) {
                accelerate::convertFloatToHalf(t.f(), dst, static_cast<std::size_t>(t.count()));
                return;
            }
            forEachStorageOffset(out, [&](std::int64_t o) {
                const float v = t.isFloat() ? t.f()[k] : static_cast<float>(t.i()[k]);
                dst[o] = accelerate::floatToHalfBits(v);
                ++k;
            });
            return;
        }
        case MLMultiArrayDataType::float32: {
            auto* dst = static_cast<float*>(base);
            if (t.isFloat() && contiguous) {
                if (t.count() > 0 && dst != t.f())
                    std::memmove(dst, t.f(), static_cast<std::size_t>(t.count()) * 4);
                // Stays outside the copy's condition: values that already sit in the destination
                // must still be rounded in place.
                if (half) accelerate::vroundToHalf(dst, static_cast<std::size_t>(t.count()));
                return;
            }
            forEachStorageOffset(out, [&](std::int64_t o) { dst[o] = value(k++); });
            return;
        }
        case MLMultiArrayDataType::float64: {
            auto* dst = static_cast<double*>(base);
            // Has no block copy even for contiguous arrays, because the tensor's numbers are at
            // most 32 bits wide and each one must be widened.
            forEachStorageOffset(out, [&](std::int64_t o) { dst[o] = static_cast<double>(value(k++)); });
            return;
        }
        case MLMultiArrayDataType::int32: {
            auto* dst = static_cast<std::int32_t*>(base);
            if (!t.isFloat() && contiguous) {
                if (t.count() > 0 && dst != t.i())
                    std::memmove(dst, t.i(), static_cast<std::size_t>(t.count()) * 4);
                return;
            }
            forEachStorageOffset(out, [&](std::int64_t o) {
                // Floats are clamped into the integer's range, as a plain cast of a value outside
                // it is undefined in C++. Integers are copied as they are.
                dst[o] = t.isFloat() ? mil::saturateToInt(t.f()[k], mil::DType::int32) : t.i()[k];
                ++k;
            });
            return;
        }
    }
}

// The number a scalar feature gives an input of `type`. An integer input holds what its type holds,
// integers being kept in 32 bits at most: a number past that range (an Int64 feature of 2^40) or not
// a number would be clamped into another value, and the model would run on it as if it had been
// given, so it is refused.
double scalarNumber(const std::string& name, const MLFeatureValue& value, mil::DType type) {
    const bool whole = value.type() == MLFeatureType::int64;
    const double number = whole ? static_cast<double>(value.int64Value()) : value.doubleValue();
    // Float and bool inputs take the number unchecked; the range test below concerns the other
    // integer types.
    if (mil::isFloat(type) || type == mil::DType::bool_) return number;
    // Finiteness is tested first, so NaN and infinity are refused before any conversion. The
    // comparison uses the truncated number, so 3.7 is judged as 3, but the number itself is
    // returned with its fraction.
    if (std::isfinite(number) && mil::saturateToInt(number, type) == std::trunc(number)) return number;
    // An Int64 feature is printed from its integer, since the double may have lost its last
    // digits.
    featureError("input feature '" + name + "' value " +
                 (whole ? std::to_string(value.int64Value()) : mil::formatNumber(number)) +
                 " does not fit the model's " + mil::dtypeName(type) + " input");
}

bool overlaps(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    // Both ranges exclude their end, so neighbours do not overlap: 8 bytes at 100 and 8 bytes at
    // 108 fail the second test, 108 < 108. Integers are compared because ordering pointers into
    // unrelated objects is unspecified.
    return x < y + bBytes && y < x + aBytes;
}

}  // namespace

MLModel::MLModel(Passkey, fs::path bundle, MLModelConfiguration configuration, MLModelDescription description,
                 std::shared_ptr<const mil::FunctionPlan> plan)
    : bundle_(std::move(bundle)),
      configuration_(std::move(configuration)),
      description_(std::move(description)),
      plan_(std::move(plan)) {}

MLModel::~MLModel() = default;

// Only running out of memory is translated; an MLModelError from the steps inside passes through
// with its own code.
std::shared_ptr<MLModel> MLModel::load(const fs::path& bundle, const MLModelConfiguration& configuration) {
    try {
        return loadChecked(bundle, configuration);
    } catch (const std::bad_alloc&) {
        // A model may ask for more memory than there is (a huge constant, a padded or filled tensor);
        // that is a property of the model, reported like any other malformed content.
        throw MLModelError(MLModelError::Code::parameters,
                           "loading " + bundle.string() + " needs more memory than is available");
    }
}

std::shared_ptr<MLModel> MLModel::loadChecked(const fs::path& bundle,
                                              const MLModelConfiguration& configuration) {
    ModelBundle files = ModelBundle::read(bundle);
    // Every function's arguments are checked before any op is evaluated ahead of time.
    mil::checkArgumentTypes(files.program());
    const mil::Function& function = files.function(configuration.functionName);
    MLModelDescription description = files.describe(function);
    // MLComputePlan::load passes the same limits and precision choice. Keep the two calls alike,
    // or the formats it reports will differ from those predictions use. Limits that are not set go
    // in as 0.
    auto plan = mil::FunctionPlan::build(function, bundle, configuration.memoryBudgetBytes.value_or(0),
                                         configuration.maxLoopRounds.value_or(0),
                                         allowsReducedPrecision(configuration.computeUnits));
    return std::make_shared<MLModel>(Passkey{}, bundle, configuration, std::move(description),
                                     std::move(plan));
}

std::size_t MLModel::releaseIdleMemory() const {
    return plan_->releaseIdleMemory();
}

std::size_t MLModel::idleResidentBytes() const {
    return plan_->idleResidentBytes();
}

// The state belongs to the caller and is built from the same descriptions run() later looks up by
// name.
std::shared_ptr<MLState> MLModel::makeState() const {
    return std::make_shared<MLState>(description_.stateDescriptionsByName);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
    const PredictionStopwatch stopwatch;
    return run(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
    const PredictionStopwatch stopwatch;
    return run(input, &state, options);
}

// Results keep the order of the inputs, and an empty batch gives an empty vector. Items run
// without a state, so a function that has one makes the batch fail.
std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(
    const std::vector<std::shared_ptr<MLFeatureProvider>>& inputs, const MLPredictionOptions& options,
    std::stop_token stop) const {
    const PredictionStopwatch stopwatch;
    const std::size_t n = inputs.size();
    // Parallel items would write into the same arrays. A batch of one may still use backings.
    if (n > 1 && !options.outputBackings.empty()) {
        featureError("output backings cannot be shared by a batch of " + std::to_string(n) + " predictions");
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!inputs[k]) featureError("batch item " + std::to_string(k) + ": no feature provider");
    }
    // Both vectors have their full size before any task starts. Each task writes only its own
    // slot, so no lock is needed.
    std::vector<std::shared_ptr<MLFeatureProvider>> results(n);
    std::vector<std::exception_ptr> errors(n);
    std::atomic<bool> failed{false};
    {
        dispatch::TaskGroup<void> group(dispatch::ThreadPool::shared(), stop);
        for (std::size_t k = 0; k < n; ++k) {
            // Locals are captured by reference, which holds because waitAll() comes before they go
            // out of scope; k is copied because the loop changes it.
            group.spawn([&, k](std::stop_token childStop) {
                // Once one fails or the caller cancels, predictions not yet begun are skipped.
                if (failed.load(std::memory_order_relaxed) || childStop.stop_requested()) return;
                try {
                    results[k] = run(*inputs[k], nullptr, options);
                } catch (...) {
                    // Kept by index and not thrown out of the task, so that the message can later
                    // name the item.
                    errors[k] = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            });
        }
        group.waitAll();
    }
    // Reports the failure with the lowest index, not the earliest in time: if item 5 fails first
    // and item 2 also fails, the caller reads "batch item 2: ".
    for (std::size_t k = 0; k < n; ++k) {
        if (!errors[k]) continue;
        const std::string item = "batch item " + std::to_string(k) + ": ";
        try {
            std::rethrow_exception(errors[k]);
        } catch (const MLModelError& e) {
            throw MLModelError(e.code(), item + e.what());
        } catch (const dispatch::CancellationError&) {
            // Passed on unchanged, so the caller can still tell a cancelled batch from a failed
            // one.
            throw;
        } catch (const std::exception& e) {
            throw MLModelError(MLModelError::Code::generic, item + e.what());
        }
    }
    for (const auto& result : results) {
        // With no error recorded, an empty slot means its prediction was skipped after a stop
        // request. Results that did finish are discarded.
        if (!result) throw dispatch::CancellationError();
    }
    return results;
}

// The total is not reset by reading it, so a stretch of work is timed by subtracting two readings
// taken on the same thread.
double threadPredictionSeconds() {
    return predictionSeconds;
}

std::shared_ptr<MLFeatureProvider> MLModel::run(const MLFeatureProvider& input, MLState* state,
                                                const MLPredictionOptions& options) const {
    const auto& inputs = plan_->inputs();
    bool stateful = false;
    // A function needs a state as soon as one input is a state. If none is, a state passed in is
    // ignored and its mutex is left alone.
    for (const auto& in : inputs) stateful = stateful || in.isState;
    if (stateful && state == nullptr) {
        featureError("function '" + description_.functionName +
                     "' has state; predict with a state from makeState()");
    }
    // Declared before the lease and the commit guard, so it is destroyed after them: written
    // values reach the state's buffers while the lock is still held.
    std::unique_lock<std::mutex> stateLock;
    if (stateful) stateLock = std::unique_lock<std::mutex>(state->predictionMutex());

    auto lease = plan_->lease();
    mil::Workspace& ws = lease->workspace();
    // Arrays read by the program; kept alive until the outputs are written.
    std::vector<std::shared_ptr<MLMultiArray>> held;
    // The states' values as the program computes with them. Whatever the program wrote is carried
    // back into the states' buffers when it ends, also when it fails part way, so the two never differ.
    struct BoundState {
        const std::string* name;
        mil::StateStorage storage;
    };
    std::vector<BoundState> states;
    // There is room for every input, so adding a state never moves earlier ones. The storage
    // handed to bindState then stays where the commit guard later reads its written range.
    states.reserve(inputs.size());
    struct Commit {
        MLState* state;
        std::vector<BoundState>& bound;
        ~Commit() {
            // Without state inputs this list is empty, so a null state is never dereferenced. An
            // empty written range means nothing to carry back.
            for (const auto& b : bound) {
                if (b.storage.writtenBegin < b.storage.writtenEnd)
                    state->commit(*b.name, b.storage.writtenBegin, b.storage.writtenEnd);
            }
        }
    } commit{state, states};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        if (in.isState) {
            const auto& description = description_.stateDescriptionsByName.at(in.name);
            const MLState::Working working = state->working(in.name, in.halfInPlace);
            const auto& buffer = working.buffer;
            if (!buffer) featureError("the state has no buffer for state '" + in.name + "'");
            const auto& c = *description.stateConstraint;
            // The program works on a bare pointer to the values, so shape, type and layout must
            // match exactly. Unlike an input array, a state buffer may not have gaps between its
            // elements.
            if (buffer->shape() != c.bufferShape || buffer->dataType() != c.dataType ||
                !buffer->isContiguous()) {
                featureError("state '" + in.name + "' holds " + buffer->description() + " but function '" +
                             description_.functionName + "' needs " + dataTypeName(c.dataType) + " " +
                             shapeText(c.bufferShape));
            }
            mil::StateStorage storage;
            storage.data = working.values;
            storage.shape = mil::Shape::of(buffer->shape());
            storage.dtype = in.type.dtype;
            storage.half = working.half;
            states.push_back(BoundState{&in.name, storage});
            plan_->bindState(ws, i, states.back().storage);
            held.push_back(buffer);
            continue;
        }
        const MLFeatureDescription& description = description_.inputDescriptionsByName.at(in.name);
        const std::optional<MLFeatureValue> value = input.featureValue(in.name);
        // Also catches a value made from a null array, which is undefined. This lets the code
        // below use the array without a null check.
        if (!value || value->isUndefined())
            featureError("required input feature '" + in.name + "' was not provided");
        // Either kind of number is accepted for either kind of scalar input; scalarNumber() then
        // decides whether it fits.
        if (description.type == MLFeatureType::int64 || description.type == MLFeatureType::double_) {
            if (value->type() != MLFeatureType::int64 && value->type() != MLFeatureType::double_) {
                featureError(std::string("input feature '") + in.name + "' must be a number, not " +
                             featureTypeName(value->type()));
            }
            plan_->bindScalar(ws, i, scalarNumber(in.name, *value, in.type.dtype));
            continue;
        }
        if (value->type() != MLFeatureType::multiArray) {
            featureError(std::string("input feature '") + in.name + "' must be a MultiArray, not " +
                         featureTypeName(value->type()));
        }
        const auto& array = value->multiArrayValue();
        const auto& constraint = *description.multiArrayConstraint;
        // Float arrays of another width are let through, such as Float16 where Float32 is
        // declared, but integers and floats are not interchangeable.
        if (isFloatType(constraint.dataType) != isFloatType(array->dataType())) {
            featureError("input feature '" + in.name + "' must hold " + dataTypeName(constraint.dataType) +
                         " values, not " + dataTypeName(array->dataType()));
        }
        if (!constraint.allows(array->shape()) || array->rank() != in.type.shape.size()) {
            featureError("input feature '" + in.name + "' has shape " + shapeText(array->shape()) +
                         " but the model takes " + constraint.toString());
        }
        plan_->bindInput(ws, i, *array);
        held.push_back(array);
    }

    plan_->run(ws);

    // Storage the outputs go to; a computed value that still lives in one of them (an output that is an
    // input passed through) is copied aside first, so writing one output never corrupts another.
    std::vector<std::pair<const void*, std::size_t>> targets;
    for (const auto& [name, backing] : options.outputBackings) {
        if (backing) targets.emplace_back(backing->dataPointer(), backing->storageByteCount());
    }
    std::map<std::string, MLFeatureValue> results;
    const auto& outputs = plan_->outputs();
    std::vector<std::vector<std::uint8_t>> copies;
    std::vector<mil::Tensor> values;
    // All values are collected before any output is written. If output A still lies in the array
    // given as backing for B, writing B first would destroy A.
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        mil::Tensor t = plan_->output(ws, k);
        // An empty tensor may have no data pointer.
        if (t.data == nullptr && t.count() > 0) {
            throw MLModelError(MLModelError::Code::generic,
                               "output '" + outputs[k].name + "' was not computed");
        }
        // Bytes the value occupies now, not in its destination: a [2, 3] tensor takes 12 when
        // stored in half precision and 24 otherwise.
        const std::size_t storage = static_cast<std::size_t>(t.count()) * (t.halfStored ? 2 : 4);
        for (const auto& [address, bytes] : targets) {
            if (t.count() > 0 && overlaps(t.data, storage, address, bytes)) {
                // When copies grows, its inner vectors are moved and keep their heap buffers, so
                // pointers taken from earlier copies stay valid. One copy is enough, however many
                // targets the value overlaps.
                copies.emplace_back(static_cast<const std::uint8_t*>(t.data),
                                    static_cast<const std::uint8_t*>(t.data) + storage);
                t.data = copies.back().data();
                break;
            }
        }
        values.push_back(t);
    }
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const std::string& name = outputs[k].name;
        const mil::Tensor& t = values[k];
        const std::vector<std::int64_t> shape = t.shape.toVector();
        MLMultiArrayDataType type = arrayTypeFor(t.dtype);
        // The declared array type wins over the one derived from the tensor, which serves only
        // when no description gives a type.
        auto described = description_.outputDescriptionsByName.find(name);
        if (described != description_.outputDescriptionsByName.end() &&
            described->second.multiArrayConstraint) {
            type = described->second.multiArrayConstraint->dataType;
        }
        std::shared_ptr<MLMultiArray> array;
        auto backing = options.outputBackings.find(name);
        // A backing entry holding null counts as no backing.
        if (backing != options.outputBackings.end() && backing->second) {
            array = backing->second;
            // The shape must match exactly, while strides and float width may differ because
            // writeTensor() converts.
            if (array->shape() != shape) {
                featureError("output backing for '" + name + "' has shape " + shapeText(array->shape()) +
                             " but the output has " + shapeText(shape));
            }
            if (isFloatType(array->dataType()) != t.isFloat()) {
                featureError("output backing for '" + name + "' holds " + dataTypeName(array->dataType()) +
                             " but the output is " + dataTypeName(type));
            }
        } else if (void* taken = t.halfStored && type == MLMultiArrayDataType::float16
                                     ? plan_->takeOutputStorage(ws, k)
                                     : nullptr) {
            // Half-precision values in a buffer of their own: the buffer becomes the array.
            std::unique_ptr<void, void (*)(void*)> owned(taken, std::free);
            // No values are copied here: the array takes over the buffer and frees it with its
            // last owner. When no buffer can be taken, the branch below creates an array and fills
            // it.
            results[name] = MLFeatureValue(MLMultiArray::wrap(
                taken, shape, type, MLMultiArray::contiguousStrides(shape), [](void* bytes) { std::free(bytes); }));
            // Must follow the wrap. Until then a thrown exception frees the buffer through the
            // guard; afterwards the array owns it, and a second owner would free it twice.
            owned.release();
            continue;
        } else {
            array = MLMultiArray::create(shape, type);
        }
        // Rounding follows the output's declared type, since the tensor may have been computed in
        // another one.
        writeTensor(t, *array, outputs[k].type.dtype == mil::DType::fp16);
        results[name] = MLFeatureValue(array);
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(results));
}

fs::path MLModel::compileModel(const fs::path& package, const MLModelConfiguration& configuration) {
    // Read before the folder is named, so a malformed package leaves nothing on disk.
    const ModelPackage contents = ModelPackage::read(package, configuration.memoryBudgetBytes.value_or(0));
    const fs::path folder =
        foundation::Directories::temporary() / ("voxtil-compiled-" + foundation::makeUuidString());
    // The bundle sits inside a folder of its own, so two compilations of one package do not
    // collide. A package "Encoder.mlpackage" becomes "Encoder.mlmodelc" there, and on success
    // nothing here removes the folder.
    const fs::path bundle = folder / (package.stem().string() + ".mlmodelc");
    try {
        contents.writeBundle(bundle);
    } catch (...) {
        std::error_code ignored;
        // Removes a partly written bundle with its folder. The overload taking an error code keeps
        // a failed cleanup from replacing the exception being rethrown.
        fs::remove_all(folder, ignored);
        throw;
    }
    return bundle;
}

}  // namespace platform::coreml
