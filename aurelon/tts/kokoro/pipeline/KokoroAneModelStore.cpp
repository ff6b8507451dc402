/*
 * Loads, shares and drops the Core ML models, vocabulary and voice packs behind Kokoro synthesis,
 * for the legacy seven-stage chain and for the version-3 pipeline. Slow work runs on worker
 * threads or in the caller outside `mutex_`, and its result is committed under the lock.
 * Concurrent callers join one load through a SharedOutcome, where a caller's own stop ends its
 * wait and a clean-up stops the load itself. loadIfNeeded() comes first; the accessors throw
 * modelNotLoaded until it has committed, and again after cleanup(). A generation counter keeps
 * results begun before a clean-up from being cached after it.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneFrontEndLoaders.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGeneratorEnvironment.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/DecimalText.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::dispatch::CancellationError;
using platform::dispatch::checkCancellation;
using Clock = std::chrono::steady_clock;

// The result of one background load, awaited by any number of callers.
template <class T>
class KokoroAneModelStore::SharedOutcome {
public:
    // The value is stored before `done_` is set, both under the lock, so a waiter that sees
    // `done_` also sees the value. The notification follows outside the lock, so a woken thread
    // does not run straight into it.
    void succeed(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            done_ = true;
        }
        changed_.notify_all();
    }
    // Counterpart of succeed(). One of the two has to be reached on every path of a load, or its
    // waiters sleep until their own stop.
    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            done_ = true;
        }
        changed_.notify_all();
    }
    // The value, or the load's error; a stop request on `stop` ends the wait with CancellationError.
    T wait(const std::stop_token& stop) {
        // The wait needs condition_variable_any, whose overload takes a stop token and wakes on
        // it. It returns the predicate's last value, so a result that is already there wins over a
        // stop requested at the same time.
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return done_; })) throw CancellationError();
        if (error_) std::rethrow_exception(error_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool done_ = false;
    // Default-constructed until succeed(), and copied out to each waiter, so T must allow both.
    T value_{};
    std::exception_ptr error_;
};

// The shared load of the stage models; cleanup() stops it through `stop`.
struct KokoroAneModelStore::Load {
    std::stop_source stop;
    // The bool carries no information: the models are committed to the store, and waiters need
    // only the end or the error.
    SharedOutcome<bool> outcome;
};

// A background open of one model (the float32 vocoder).
struct KokoroAneModelStore::ModelLoad {
    std::stop_source stop;
    SharedOutcome<Model> outcome;
};

// `finished` is shared with the thread's body, which sets it as its last step. startWorker() reads
// it to find threads it can join without a real wait.
struct KokoroAneModelStore::Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
};

namespace {

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Serves as the model name in the modelNotLoaded errors of the version-3 paths.
const std::string kV3 = "ANE-v3";
const std::string kBaseAlbert = "KokoroAlbert";

// The length test comes first, so a text shorter than the prefix is simply no match: "Albert" does
// not start with "Albert_", but "Albert_64" does.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// For the log: {64, 128} gives "[64, 128]" and an empty list "[]".
std::string bucketList(const std::vector<int>& buckets) {
    std::string text = "[";
    for (std::size_t k = 0; k < buckets.size(); ++k) text += (k ? ", " : "") + std::to_string(buckets[k]);
    return text + "]";
}

// The runtime's style row: the timbre half, then the prosodic half.
std::vector<float> styleRow(std::span<const float> styleS, std::span<const float> styleTimbre) {
    // The parameters come in the opposite order to the row, so swapping them at a call would
    // compile and exchange the two halves.
    std::vector<float> row;
    row.reserve(styleS.size() + styleTimbre.size());
    row.insert(row.end(), styleTimbre.begin(), styleTimbre.end());
    row.insert(row.end(), styleS.begin(), styleS.end());
    return row;
}

}  // namespace

// The front ends are built from members, not from the parameters that were moved away, so those
// members must be declared before `frontEnds_`. The folder callback captures `this` and asks at
// call time, which lets the front ends see a folder that a later load sets.
KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory,
                                         KokoroAneComputeUnits computeUnits, KokoroAneVariant variant,
                                         KokoroAneVersion version, KokoroAneVocoderPrecision vocoderPrecision,
                                         bool foldedGenerator, Options options)
    : logger_(AppLogger::defaultSubsystem, "KokoroAneModelStore"),
      version_(version),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      vocoderPrecision_(vocoderPrecision),
      foldedGenerator_(foldedGenerator),
      openModel_(options.openModel ? std::move(options.openModel)
                                   : ModelOpener(&KokoroAneModelStore::openModel)),
      // Without a caller's factory, version 3 runs the release pipeline over the pinned assets.
      v3Factory_(options.v3Factory ? std::move(options.v3Factory) : std::make_shared<KokoroAneV3Factory>()),
      downloadClock_(options.downloadClock),
      frontEnds_(std::make_unique<KokoroAneFrontEndLoaders>(
          variant_, directory_, [this] { return repoDirectory(); }, std::move(options.converters),
          downloadClock_, logger_)) {}

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory,
                                         KokoroAneComputeUnits computeUnits, KokoroAneVariant variant,
                                         KokoroAneVersion version, KokoroAneVocoderPrecision vocoderPrecision,
                                         bool foldedGenerator)
    : KokoroAneModelStore(std::move(directory), computeUnits, variant, version, vocoderPrecision,
                          foldedGenerator, Options{}) {}

// cleanup() requests the stops first, so the joins need not wait for full downloads. The list is
// moved out under the lock and joined after its release, because a worker that is ending takes
// `mutex_` itself and would deadlock against a join made under it.
KokoroAneModelStore::~KokoroAneModelStore() {
    cleanup();
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // The jthreads join as the list goes; every one was asked to stop by cleanup().
}

// Returns a reference to a long-lived name. Only the vocoder's name depends on the precision; the
// other stages have one bundle each.
const std::string& KokoroAneModelStore::bundleName(KokoroAneStage stage,
                                                   KokoroAneVocoderPrecision vocoderPrecision) {
    using Names = ModelNames::KokoroAne;
    switch (stage.value()) {
        case KokoroAneStage::albert:
            return Names::albert;
        case KokoroAneStage::postAlbert:
            return Names::postAlbert;
        case KokoroAneStage::alignment:
            return Names::alignment;
        case KokoroAneStage::prosody:
            return Names::prosody;
        case KokoroAneStage::noise:
            return Names::noise;
        case KokoroAneStage::vocoder:
            return vocoderPrecision.bundleName();
        case KokoroAneStage::tail:
            return Names::tail;
    }
    // Reached for a stage value outside the seven cases, so that the function still returns a
    // valid reference.
    return Names::albert;
}

// The default opener, used when the options bring none.
KokoroAneModelStore::Model KokoroAneModelStore::openModel(const std::string& name, const fs::path& folder,
                                                          MLComputeUnits units) {
    const fs::path bundle = folder / name;
    std::error_code error;
    // symlink_status looks at the entry itself without following a link, and the error_code
    // overload does not throw. A missing bundle therefore ends in modelNotLoaded with its name
    // instead of a file-system error.
    if (!fs::exists(fs::symlink_status(bundle, error))) throw KokoroAneError::modelNotLoaded(name);
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return platform::coreml::MLModel::load(bundle, configuration);
}

// Takes `mutex_`, which is not recursive, so it must not be called with the lock held. Empty
// before the first commit and after a clean-up.
std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// The caller holds `mutex_`. Both versions need the vocabulary; beyond it version 3 needs its
// pipeline and the legacy chain needs every stage model, so one empty slot makes the store
// unloaded.
bool KokoroAneModelStore::isLoadedLocked() const {
    if (!vocab_) return false;
    if (version_ == KokoroAneVersion::v3) return v3Pipeline_ != nullptr;
    for (const Model& model : models_)
        if (!model) return false;
    return true;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoadedLocked();
}

// Starts a thread and, on the way, collects those that have ended, so the list does not grow with
// the number of loads. The body must catch its own exceptions: one that leaves a thread terminates
// the process.
void KokoroAneModelStore::startWorker(std::function<void()> body) {
    std::list<Worker> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // The successor is taken before the splice, which moves the node into `done`;
            // advancing from it afterwards would walk the wrong list.
            const auto next = std::next(it);
            if (it->finished->load()) done.splice(done.end(), workers_, it);
            it = next;
        }
        // The thread is created and listed under one lock, so the destructor cannot miss a running
        // worker that has been started here.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{finished, std::jthread([finished, body = std::move(body)] {
                                      body();
                                      finished->store(true);
                                  })});
    }
    // `done` joins threads that have nothing left to do, outside the lock.
}

// Makes the store loaded, or waits for the load that is already doing so. The first caller creates
// the Load and its worker, later ones find the handle and join. `stop` ends this caller's wait
// alone; the load goes on for the others and stops at a clean-up.
void KokoroAneModelStore::loadIfNeeded(std::stop_token stop) {
    std::shared_ptr<Load> load;
    bool created = false;
    {
        std::lock_guard lock(mutex_);
        // A load that has committed may still be fetching its default voice: join it rather than
        // fetching the voice beside it. Once it has ended, a loaded store is loaded, whatever became
        // of that voice: a synthesis fetches the voice it uses, so a default voice that failed does
        // not fail the others'.
        if (loadingTask_) {
            load = loadingTask_;
        } else if (isLoadedLocked()) {
            return;
        } else {
            load = std::make_shared<Load>();
            // Published under the same lock as the check above, so two first callers cannot both
            // start a load.
            loadingTask_ = load;
            created = true;
        }
    }
    if (!created) {
        logger_.debug("Joining the Kokoro model load in flight");
    } else {
        startWorker([this, load] {
            std::exception_ptr error;
            try {
                loadModels(load->stop.get_token());
            } catch (...) {
                // Kept instead of delivered at once, because the handle has to be removed before
                // the outcome is announced.
                error = std::current_exception();
            }
            // The handle goes before the waiters wake, so a caller that saw the end loads afresh.
            {
                std::lock_guard lock(mutex_);
                if (loadingTask_ == load) loadingTask_.reset();
            }
            if (error)
                load->outcome.fail(error);
            else
                load->outcome.succeed(true);
        });
    }
    // Waits without `mutex_`, which the worker needs for its commit. Creator and joiners get the
    // load's error in the same way.
    load->outcome.wait(stop);
}

// Runs on the load's worker. Download, model opens and vocabulary all work on locals, so a failure
// or a stop before the commit leaves the store as it was.
void KokoroAneModelStore::loadModels(std::stop_token stop) {
    logger_.info(vocoderPrecision_.loadDescription(computeUnits_.vocoder));
    const bool mayRunFloat32 = vocoderPrecision_.mayRunFloat32(computeUnits_.vocoder);
    if (version_ == KokoroAneVersion::v3) {
        loadV3(stop, mayRunFloat32);
        return;
    }

    // An automatic precision that may run float32 has that bundle downloaded now, but the bundle
    // is opened later, by the first pass that needs it.
    std::set<std::string> extras;
    if (mayRunFloat32) extras.insert(ModelNames::KokoroAne::vocoderFloat32);
    const fs::path repo =
        KokoroAneResourceDownloader::ensureModels(variant_, directory_, extras, {}, downloadClock_, stop);
    logger_.info("Loading 7 KokoroAne CoreML models from " + repo.string() + "...");

    const auto start = Clock::now();
    std::array<Model, 7> loaded;
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        // Stopping between opens spares a cancelled load the rest of them.
        checkCancellation(stop);
        const std::string& name = bundleName(stage, vocoderPrecision_);
        const auto opened = Clock::now();
        // The stage's value is also its index in the array, and model() reads by the same index.
        loaded[static_cast<std::size_t>(stage.value())] = openModel_(name, repo, computeUnits_.units(stage));
        logger_.info("  loaded " + name + " in " +
                     platform::foundation::fixedDecimal(millisecondsSince(opened), 1) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " +
                 platform::foundation::fixedDecimal(millisecondsSince(start) / 1000, 2) + "s");

    KokoroAneVocab vocab =
        KokoroAneVocab::load(repo / ModelNames::KokoroAne::vocab, KokoroAneConstants::tokenCount);
    logger_.info("Loaded vocab (" + std::to_string(vocab.map().size()) + " entries)");

    {
        // Checked under the lock, so a clean-up either comes after the commit or prevents it.
        std::lock_guard lock(mutex_);
        checkCancellation(stop);
        // Models, vocabulary and folder change together under one lock, so another thread does not
        // see a loaded store without its folder.
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = repo;
    }
    // The store counts as loaded even when the default voice fails: this load's callers see the
    // error, and the voice is fetched again when a synthesis asks for it.
    voicePack(variant_.defaultVoice(), stop);
}

// Serves a cached pack or loads one outside the lock. Two first calls for the same voice may both
// load it; the later one replaces the earlier in the cache.
KokoroAneVoicePack KokoroAneModelStore::voicePack(const std::string& voice, std::stop_token stop) {
    fs::path repo;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (const auto cached = voicePacks_.find(voice); cached != voicePacks_.end()) return cached->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        repo = *repoDirectory_;
        // Read together with the folder. If a clean-up raises it from 4 to 5 during the download,
        // the caller still receives its pack, but the pack does not enter the emptied cache.
        generation = generation_;
    }
    // Only a version-3 load sets the folder of a version-3 store, and only with a factory.
    KokoroAneVoicePack pack = KokoroAneVoicePack::load(
        version_ == KokoroAneVersion::v3 && v3Factory_
            ? v3Factory_->assets().ensureVoice(voice, variant_, repo, stop)
            : KokoroAneResourceDownloader::ensureVoicePack(voice, repo, variant_, stop));
    {
        std::lock_guard lock(mutex_);
        if (generation == generation_) voicePacks_.insert_or_assign(voice, pack);
    }
    logger_.info("Loaded voice pack '" + voice + "'");
    return pack;
}

// Returns a copy of the handle taken under the lock. The error names the stage's own bundle,
// whatever precision the store uses.
KokoroAneModelStore::Model KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    const Model& model = models_[static_cast<std::size_t>(stage.value())];
    if (!model) throw KokoroAneError::modelNotLoaded(std::string(stage.bundleName()));
    return model;
}

// Returns a copy, so a later clean-up does not change the vocabulary a caller is working with.
KokoroAneVocab KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded(ModelNames::KokoroAne::vocab);
    return *vocab_;
}

// Empty until a pass has chosen a vocoder, and again after a clean-up.
std::optional<KokoroAneVocoderPrecision> KokoroAneModelStore::lastVocoderPrecision() const {
    std::lock_guard lock(mutex_);
    return lastVocoderPrecision_;
}

bool KokoroAneModelStore::isVocoderFloat32Loaded() const {
    std::lock_guard lock(mutex_);
    return vocoderFloat32_ != nullptr;
}

// Chooses the vocoder for one pass. A fixed precision uses the model opened by the load; automatic
// asks usesFloat32 with the pass's frame count and goes to the float32 model where it says so.
KokoroAneModelStore::Model KokoroAneModelStore::vocoderModel(int acousticFrames, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        // The choice is recorded before the model is fetched, so lastVocoderPrecision() reports it
        // even when the fetch then fails. For automatic it stores the concrete precision, not
        // "automatic".
        const bool float32 = vocoderPrecision_.usesFloat32(computeUnits_.vocoder, acousticFrames);
        lastVocoderPrecision_ = vocoderPrecision_ == KokoroAneVocoderPrecision::automatic
                                    ? KokoroAneVocoderPrecision(float32 ? KokoroAneVocoderPrecision::float32
                                                                        : KokoroAneVocoderPrecision::float16)
                                    : vocoderPrecision_;
        // A fixed precision runs the vocoder stage the load opened (the float32 bundle for float32).
        if (vocoderPrecision_ != KokoroAneVocoderPrecision::automatic || !float32) {
            const Model& vocoder = models_[KokoroAneStage::vocoder];
            if (!vocoder) throw KokoroAneError::modelNotLoaded(ModelNames::KokoroAne::vocoder);
            return vocoder;
        }
        // The cached float32 model is returned here; otherwise the lock has to be released first,
        // since ensureVocoderFloat32() takes it again.
        if (vocoderFloat32_) return vocoderFloat32_;
    }
    return ensureVocoderFloat32(acousticFrames, stop);
}

// Opens the float32 vocoder once for however many callers ask. The creator starts the background
// task, the others join it, and whoever wakes commits the same model.
KokoroAneModelStore::Model KokoroAneModelStore::ensureVocoderFloat32(int acousticFrames,
                                                                     std::stop_token stop) {
    std::shared_ptr<ModelLoad> task;
    fs::path repoDir;
    bool created = false;
    {
        std::lock_guard lock(mutex_);
        // Looked up again because the lock was free since vocoderModel() checked, and another
        // caller may have finished in between.
        if (vocoderFloat32_) return vocoderFloat32_;
        if (!repoDirectory_ || !isLoadedLocked())
            throw KokoroAneError::modelNotLoaded(ModelNames::KokoroAne::vocoderFloat32);
        task = vocoderFloat32Task_;
        if (!task) {
            task = std::make_shared<ModelLoad>();
            vocoderFloat32Task_ = task;
            // Copied out for the creator alone; a joiner leaves `repoDir` empty and does not use
            // it.
            repoDir = *repoDirectory_;
            created = true;
        }
    }
    if (created)
        startVocoderFloat32Task(task, repoDir, acousticFrames);
    else
        logger_.debug("Joining the " + ModelNames::KokoroAne::vocoderFloat32 + " load in flight");
    Model model = awaitSharedLoad(task, vocoderFloat32Task_, ModelNames::KokoroAne::vocoderFloat32, stop);
    // The lock was free during the wait, so the state is tested afresh: a store cleaned up
    // meanwhile must not get a vocoder without its other models.
    std::lock_guard lock(mutex_);
    clearSharedLoad(task, vocoderFloat32Task_);
    if (!isLoadedLocked()) throw KokoroAneError::modelNotLoaded(ModelNames::KokoroAne::vocoderFloat32);
    vocoderFloat32_ = model;
    return model;
}

// The caller holds `mutex_`. Safe to repeat: the first of several waiters clears the handle and
// the rest find it empty or replaced.
void KokoroAneModelStore::clearSharedLoad(const std::shared_ptr<ModelLoad>& task,
                                          std::shared_ptr<ModelLoad>& handle) {
    // Only this same task: one started after a clean-up belongs to later callers.
    if (handle == task) handle.reset();
}

// Waits for a shared load and sorts its failures. On success the handle is left for the caller to
// clear together with its commit; on failure it is cleared here, so the next request starts a new
// load instead of meeting the old error. A cancellation is passed on only if this caller asked for
// it.
KokoroAneModelStore::Model KokoroAneModelStore::awaitSharedLoad(const std::shared_ptr<ModelLoad>& task,
                                                                std::shared_ptr<ModelLoad>& handle,
                                                                const std::string& name, std::stop_token stop) {
    try {
        return task->outcome.wait(stop);
    } catch (const CancellationError&) {
        std::lock_guard lock(mutex_);
        clearSharedLoad(task, handle);
        // The shared load was cancelled by a clean-up, not this caller: the model is gone.
        if (!stop.stop_requested()) throw KokoroAneError::modelNotLoaded(name);
        throw;
    } catch (...) {
        std::lock_guard lock(mutex_);
        clearSharedLoad(task, handle);
        throw;
    }
}

// Opens the model and, if that fails, checks the download again and tries once more. A second
// failure goes to the waiters.
void KokoroAneModelStore::startVocoderFloat32Task(const std::shared_ptr<ModelLoad>& task,
                                                  const fs::path& repoDir, int acousticFrames) {
    // The task works on copies and never touches the store, which may be cleaned up meanwhile.
    startWorker([task, repoDir, acousticFrames, logger = logger_, open = openModel_, variant = variant_,
                 directory = directory_, units = computeUnits_.vocoder, clock = downloadClock_] {
        const std::string& name = ModelNames::KokoroAne::vocoderFloat32;
        const std::stop_token stop = task->stop.get_token();
        try {
            const auto start = Clock::now();
            Model model;
            // The inner block covers the first attempt alone, so an error from the repeat lands in
            // the outer handler and is not tried a third time.
            try {
                checkCancellation(stop);
                model = open(name, repoDir, units);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                logger.warning(name + " failed to load (" + errorDescription(std::current_exception()) +
                               "); re-checking the download");
                const fs::path folder =
                    KokoroAneResourceDownloader::ensureModels(variant, directory, {name}, {}, clock, stop);
                checkCancellation(stop);
                model = open(name, folder, units);
            }
            // Catches a stop that came while the model was opening, so that waiters get the
            // cancellation rather than a model nobody wants.
            checkCancellation(stop);
            // Counts from before the first attempt, so a repeated download is part of the reported
            // time.
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            logger.info("Loaded " + name + " (fp32) in " + std::to_string(elapsed) + " ms for a " +
                        std::to_string(acousticFrames) + "-frame pass: from " +
                        std::to_string(KokoroAneVocoderPrecision::float32Frames) +
                        " acoustic frames the fp16 Vocoder corrupts the opening on the Core ML CPU path");
            task->outcome.succeed(std::move(model));
        } catch (...) {
            // Reached from both attempts and from a stop, so the waiters are released in each
            // case.
            task->outcome.fail(std::current_exception());
        }
    });
}

// Returns the store to its unloaded state and requests the stop of running loads without waiting
// for them. A load may follow at once; the threads are joined by startWorker() or by the
// destructor.
void KokoroAneModelStore::cleanup() {
    // Done before `mutex_` is taken, so the store's lock is not held while the front ends take
    // theirs.
    frontEnds_->clear();
    std::lock_guard lock(mutex_);
    // The load's own worker clears the handle when it ends; callers arriving meanwhile join it and
    // receive its cancellation.
    if (loadingTask_) loadingTask_->stop.request_stop();
    // Unlike the main load, this handle is dropped at once: the task does not touch the store, so
    // a new one can start beside the one that is ending. Its waiters hold their own reference and
    // still receive the outcome.
    if (vocoderFloat32Task_) {
        vocoderFloat32Task_->stop.request_stop();
        vocoderFloat32Task_.reset();
    }
    if (baseAlbertTask_) {
        baseAlbertTask_->stop.request_stop();
        baseAlbertTask_.reset();
    }
    v3Pipeline_.reset();
    prewarmed_ = false;
    vocoderFloat32_.reset();
    lastVocoderPrecision_.reset();
    vocab_.reset();
    repoDirectory_.reset();
    models_ = {};
    voicePacks_.clear();
    // Marks what began earlier as outdated; voicePack() and prewarm() compare it before they
    // write.
    ++generation_;
    // The array blocks kept for the next chunk go with the models.
    KokoroAneArrays::releaseCachedMemory();
}

// Version 3's counterpart of the legacy load. The default voice is loaded before the commit here,
// so its failure fails the whole load and leaves the store unloaded, whereas a legacy store stays
// loaded without it.
void KokoroAneModelStore::loadV3(const std::stop_token& stop, bool mayRunFloat32) {
    using Units = platform::coreml::MLComputeUnits;
    // Both checks come before anything is fetched.
    if (platform::foundation::ProcessInfo::operatingSystemVersion().majorVersion < 15)
        throw KokoroAneError::inputProcessingFailed("ANE-v3 requires macOS 15 / iOS 18 or newer");
    if (computeUnits_.prosody == Units::cpuAndGPU || computeUnits_.prosody == Units::all)
        throw KokoroAneError::inputProcessingFailed(
            "ANE-v3 cannot run Prosody on the GPU: its RNN aborts the process in MPSGraph");
    if (!v3Factory_) throw KokoroAneError::modelNotLoaded(kV3);
    KokoroAneV3Assets& assets = v3Factory_->assets();
    const fs::path cache = assets.cacheDirectory(variant_, directory_);

    // The folder of the fold packages, if there may be one. The environment variable wins for the
    // variants admitted here; without it Japanese gets none and the others use the "fold" folder
    // in the cache. Mandarin is excluded beforehand, even with the variable set.
    std::optional<fs::path> fold;
    if (foldedGenerator_ && KokoroAneV3FoldedGeneratorEnvironment::isEnabledByEnvironment() &&
        variant_ != KokoroAneVariant::mandarin) {
        const auto chosen = platform::foundation::ProcessInfo::environment("AURELON_KOKORO_FOLD_DIR");
        if (chosen && !chosen->empty())
            fold = fs::path(*chosen);
        else if (variant_ != KokoroAneVariant::japanese)
            fold = cache / "fold";
    }
    // A folder alone does not decide: the compute units count too. The result steers both what is
    // downloaded and whether the pipeline is given the folder.
    const bool useFold = KokoroAneV3Pipeline::usesFoldedGenerator(computeUnits_, fold);
    const bool fastVocoder = computeUnits_.tail == Units::cpuAndGPU;
    const fs::path release = assets.ensure(variant_, directory_, fastVocoder, useFold, mayRunFloat32, stop);

    KokoroAneVocab vocab =
        KokoroAneVocab::load(release / ModelNames::KokoroAne::vocab, KokoroAneConstants::tokenCount);
    const std::string voice = variant_.defaultVoice();
    // Loaded directly, because voicePack() would throw while the folder is not yet committed.
    KokoroAneVoicePack pack = KokoroAneVoicePack::load(assets.ensureVoice(voice, variant_, release, stop));
    // Spares a cancelled load the building of the pipeline.
    checkCancellation(stop);
    std::shared_ptr<KokoroAneV3Pipeline> pipeline = v3Factory_->makePipeline(
        {release / "base", release / "fast", release / "decoder", useFold ? fold : std::nullopt},
        computeUnits_, vocoderPrecision_);
    if (!pipeline) throw KokoroAneError::modelNotLoaded(kV3);
    if (useFold) {
        const std::vector<int> buckets = pipeline->decoderBuckets();
        // Asking for the fold is not the same as having it: the pipeline reports whether it is
        // active, and without buckets the log says off.
        if (pipeline->isFoldedGeneratorActive() && !buckets.empty())
            logger_.info("ANE-v3 folded generator on: buckets " + bucketList(buckets) + " from " +
                         fold->string() + ", loaded on first use");
        else
            logger_.info("ANE-v3 folded generator off: no fold packages, base chain on the Metal-free route");
    }

    // Checked under the lock, so a clean-up either comes after the commit or prevents it.
    std::lock_guard lock(mutex_);
    checkCancellation(stop);
    // Pipeline, vocabulary, voice and folder appear together, after the last point at which a stop
    // can throw.
    v3Pipeline_ = std::move(pipeline);
    vocab_ = std::move(vocab);
    voicePacks_.insert_or_assign(voice, std::move(pack));
    repoDirectory_ = release;
}

// Runs the encoder half on the pipeline of the moment. Inputs beyond the largest static bucket
// need the base Albert model, which is loaded on demand. With buckets {64, 128}, 100 ids are
// encoded directly, while 200 first wait for the base model.
KokoroAneV3Pipeline::Encoded KokoroAneModelStore::encodeV3(std::span<const std::int32_t> inputIds,
                                                           std::span<const float> styleS,
                                                           std::span<const float> styleTimbre, float speed,
                                                           std::span<const KokoroAnePauses::Span> pauses,
                                                           std::stop_token stop) {
    // One wait for the base Albert model at most: a pipeline replaced meanwhile (clean-up and a new
    // load) would otherwise send this call round again and again.
    bool waited = false;
    while (true) {
        std::shared_ptr<KokoroAneV3Pipeline> pipeline;
        {
            std::lock_guard lock(mutex_);
            pipeline = v3Pipeline_;
        }
        if (!pipeline) throw KokoroAneError::modelNotLoaded(kV3);
        // The last bucket is taken as the largest, so the list has to be ascending. An empty list
        // or a negative bucket counts as 0, which sends any non-empty input to the base model.
        const std::vector<int> buckets = pipeline->albertBuckets();
        const std::size_t largest =
            buckets.empty() ? 0 : static_cast<std::size_t>(std::max(buckets.back(), 0));
        if (inputIds.size() > largest && !pipeline->baseAlbert()) {
            // The second round found a pipeline still without the model, which happens when
            // another one took its place during the wait. Failing here keeps the loop to two
            // rounds.
            if (waited) throw KokoroAneError::modelNotLoaded(kV3);
            ensureBaseAlbert(stop);
            waited = true;
            continue;
        }
        const std::vector<float> style = styleRow(styleS, styleTimbre);
        return pipeline->encode(inputIds, style, speed, pauses, stop);
    }
}

// Runs the decoder half and turns the pass into a result. The pipeline is copied under the lock
// and used outside it, so a clean-up can proceed during a long decode.
KokoroAneSynthesisResult KokoroAneModelStore::decodeV3(const KokoroAneV3Pipeline::Encoded& encoded,
                                                       std::stop_token stop) {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        pipeline = v3Pipeline_;
    }
    if (!pipeline) throw KokoroAneError::modelNotLoaded(kV3);
    KokoroAneV3Pipeline::Result pass = pipeline->decode(encoded, stop);
    {
        // Recorded after the pass, because in version 3 the pipeline itself reports the precision
        // it used.
        std::lock_guard lock(mutex_);
        lastVocoderPrecision_ = pass.vocoderPrecision;
    }
    return KokoroAneSynthesisResult(std::move(pass.samples), 24'000,
                                    static_cast<int>(encoded.inputIds.size()), pass.acousticFrames,
                                    stageTimings(pass.stageMilliseconds), encoded.inputIds,
                                    std::move(pass.durations), std::nullopt, "", pass.usedFastVocoder);
}

// Both halves read the pipeline separately, so a clean-up between them makes the decode throw
// modelNotLoaded.
KokoroAneSynthesisResult KokoroAneModelStore::synthesizeV3(std::span<const std::int32_t> inputIds,
                                                           std::span<const float> styleS,
                                                           std::span<const float> styleTimbre, float speed,
                                                           std::span<const KokoroAnePauses::Span> pauses,
                                                           std::stop_token stop) {
    return decodeV3(encodeV3(inputIds, styleS, styleTimbre, speed, pauses, stop), stop);
}

// Empty when no pipeline is loaded or it has no decoder buckets; otherwise the last bucket, which
// relies on ascending order.
std::optional<int> KokoroAneModelStore::v3LargestDecoderBucket() const {
    const auto buckets = v3DecoderBuckets();
    if (buckets.empty()) return std::nullopt;
    return buckets.back();
}

// The longest input that encodeV3() accepts without the base Albert model; 0 when nothing is
// loaded or there are no buckets.
int KokoroAneModelStore::v3MaxStaticTokens() const {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        pipeline = v3Pipeline_;
    }
    if (!pipeline) return 0;
    const auto buckets = pipeline->albertBuckets();
    return buckets.empty() ? 0 : buckets.back();
}

std::vector<int> KokoroAneModelStore::v3DecoderBuckets() const {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        pipeline = v3Pipeline_;
    }
    return pipeline ? pipeline->decoderBuckets() : std::vector<int>{};
}

bool KokoroAneModelStore::isFoldedGeneratorActive() const {
    std::lock_guard lock(mutex_);
    return v3Pipeline_ && v3Pipeline_->isFoldedGeneratorActive();
}

bool KokoroAneModelStore::isBaseAlbertLoaded() const {
    std::lock_guard lock(mutex_);
    return v3Pipeline_ && v3Pipeline_->baseAlbert() != nullptr;
}

bool KokoroAneModelStore::isPrewarmed() const {
    std::lock_guard lock(mutex_);
    return prewarmed_;
}

// Runs the pipeline once ahead of real use, with one run at a time. It returns empty timings for
// the legacy version and when the store is warm already.
KokoroAneV3Pipeline::StageMilliseconds KokoroAneModelStore::prewarm(std::stop_token stop) {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(mutex_);
        if (version_ == KokoroAneVersion::legacy) return {};
        if (prewarming_) {
            logger_.debug("v3 prewarm already running; waiting for it");
            // The wait releases `mutex_`. Afterwards the state is read again: a successful run
            // returns below at `prewarmed_`, while a failed one lets this caller carry on and try
            // itself.
            if (!prewarmEnded_.wait(lock, stop, [&] { return !prewarming_; })) throw CancellationError();
        }
        if (prewarmed_) return {};
        pipeline = v3Pipeline_;
        generation = generation_;
        if (!pipeline) throw KokoroAneError::modelNotLoaded(kV3);
        // Set only after the checks that can throw, because from here on the guard below is what
        // clears it.
        prewarming_ = true;
    }
    // Ends the run for the waiters, warmed or not (a failed run leaves the next caller to try).
    struct Running {
        // Its destructor runs on errors as well as on success. Without it a throwing prewarm would
        // leave `prewarming_` set and later callers waiting.
        KokoroAneModelStore& store;
        ~Running() {
            {
                std::lock_guard lock(store.mutex_);
                store.prewarming_ = false;
            }
            store.prewarmEnded_.notify_all();
        }
    } running{*this};
    const KokoroAneVoicePack::Style style = voicePack(variant_.defaultVoice()).slice(31);
    KokoroAneV3Pipeline::StageMilliseconds milliseconds =
        pipeline->prewarm(styleRow(style.styleS, style.styleTimbre), stop);
    // Declared after `running`, so it is destroyed first and the mutex is free when that
    // destructor locks it again. Waiters therefore also find `prewarmed_` set by the time they are
    // woken.
    std::lock_guard lock(mutex_);
    // A clean-up meanwhile dropped the pipeline that was warmed.
    if (generation == generation_) prewarmed_ = true;
    return milliseconds;
}

// Returns at once and leaves two workers behind: one opens the model, the other waits for it and
// installs it. Does nothing without a pipeline, with the model installed or with a load under way.
void KokoroAneModelStore::startLoadingBaseAlbert() {
    std::shared_ptr<ModelLoad> task;
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (!v3Pipeline_ || v3Pipeline_->baseAlbert() || baseAlbertTask_) return;
        task = std::make_shared<ModelLoad>();
        // Published before its worker starts, so ensureBaseAlbert() in the second worker, or in a
        // synthesis, joins this task instead of creating another.
        baseAlbertTask_ = task;
        folder = v3Pipeline_->baseDirectory();
    }
    startBaseAlbertTask(task, folder);
    startWorker([this] {
        try {
            // Called without a stop, so awaitSharedLoad() turns a clean-up's cancellation into
            // modelNotLoaded. That is why a clean-up arrives in the catch-all and has to be told
            // apart there.
            ensureBaseAlbert();
        } catch (const CancellationError&) {
        } catch (...) {
            const std::string description = errorDescription(std::current_exception());
            bool cleanedUp = false;
            {
                std::lock_guard lock(mutex_);
                // A missing pipeline means the store was emptied, so the failure is expected and
                // logged as information rather than as a warning.
                cleanedUp = v3Pipeline_ == nullptr;
            }
            if (cleanedUp)
                logger_.info("v3 base Albert background load ended: the store was cleaned up");
            else
                logger_.warning("v3 base Albert background load failed: " + description);
        }
    });
}

// Returns once the pipeline has its base Albert model, joining a load in flight or starting one.
// Throws modelNotLoaded without a pipeline, or when a clean-up ends the load.
void KokoroAneModelStore::ensureBaseAlbert(std::stop_token stop) {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    std::shared_ptr<ModelLoad> task;
    fs::path folder;
    bool created = false;
    {
        std::lock_guard lock(mutex_);
        pipeline = v3Pipeline_;
        if (!pipeline) throw KokoroAneError::modelNotLoaded(kV3);
        if (pipeline->baseAlbert()) return;
        task = baseAlbertTask_;
        if (!task) {
            task = std::make_shared<ModelLoad>();
            baseAlbertTask_ = task;
            folder = pipeline->baseDirectory();
            created = true;
        }
    }
    if (created) startBaseAlbertTask(task, folder);
    Model model = awaitSharedLoad(task, baseAlbertTask_, kV3, stop);
    // Installed into the pipeline read above, even when a clean-up dropped it meanwhile.
    pipeline->installBaseAlbert(std::move(model));
    // The handle goes only after the installation, so a caller arriving in between finds either
    // the task or the installed model and starts no second load.
    std::lock_guard lock(mutex_);
    clearSharedLoad(task, baseAlbertTask_);
}

// Same scheme as the float32 vocoder: one attempt, then a check of the assets and a second
// attempt, with the outcome filled on each path.
void KokoroAneModelStore::startBaseAlbertTask(const std::shared_ptr<ModelLoad>& task,
                                              const fs::path& folder) {
    // The task works on copies and never touches the store.
    startWorker([task, folder, factory = v3Factory_, logger = logger_, variant = variant_,
                 directory = directory_, units = computeUnits_.albert,
                 fastVocoder = computeUnits_.tail == platform::coreml::MLComputeUnits::cpuAndGPU] {
        const std::stop_token stop = task->stop.get_token();
        try {
            if (!factory) throw KokoroAneError::modelNotLoaded(kV3);
            const auto start = Clock::now();
            Model model;
            try {
                checkCancellation(stop);
                model = factory->loadModel(folder, kBaseAlbert, units, true);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                logger.warning("v3 base Albert failed to load (" +
                               errorDescription(std::current_exception()) +
                               "); re-checking the pinned assets");
                // Fold and float32 assets are left out, as only the base model is wanted. The
                // returned folder is not used: the second attempt opens the one taken from the
                // pipeline.
                factory->assets().ensure(variant, directory, fastVocoder, false, false, stop);
                checkCancellation(stop);
                task->outcome.succeed(factory->loadModel(folder, kBaseAlbert, units, true));
                return;
            }
            checkCancellation(stop);
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            logger.info("Loaded the v3 base Albert in " + std::to_string(elapsed) + " ms");
            task->outcome.succeed(std::move(model));
        } catch (...) {
            task->outcome.fail(std::current_exception());
        }
    });
}

// Maps the pipeline's named times to the fixed fields of the result. Stages that come in several
// bucket sizes are summed: Albert_64 at 3 ms and Albert at 2 ms give 5 ms.
KokoroAneStageTimings KokoroAneModelStore::stageTimings(
    const KokoroAneV3Pipeline::StageMilliseconds& milliseconds) {
    // A stage that did not run has no entry and counts as 0; find() is needed because the map is
    // const.
    const auto at = [&](const char* key) {
        const auto found = milliseconds.find(key);
        return found == milliseconds.end() ? 0.0 : found->second;
    };
    KokoroAneStageTimings timings;
    for (const auto& [key, value] : milliseconds) {
        if (key == "Albert" || startsWith(key, "Albert_")) timings.albert += value;
        if (startsWith(key, "Decoder_")) timings.decoder += value;
    }
    timings.postAlbert = at("PostAlbert");
    timings.alignment = at("Alignment");
    timings.prosody = at("Prosody");
    timings.noise = at("Noise");
    // The time to load a vocoder is charged to the vocoder stage, so the fields still cover it.
    timings.vocoder = at("Vocoder") + at("VocoderLoad");
    timings.tail = at("Tail");
    timings.nativeSource = at("NativeSource");
    // Adds to the sum the loop has built; a plain assignment would lose the Decoder_ entries.
    timings.decoder += at("BucketLoad");
    // The generator has no entry of its own; its time is the sum of these four, where the parts of
    // a route that was not taken add 0.
    timings.generator = at("SourceGenerator") + at("FoldedInputs") + at("FoldedGenerator") + at("FoldedTail");
    return timings;
}

}  // namespace aurelon
