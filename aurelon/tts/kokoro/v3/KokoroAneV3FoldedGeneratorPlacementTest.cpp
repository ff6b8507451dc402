/*
 * Drives the generator's placement gate with invented compute plans and checks which packages it
 * accepts, what it remembers in a JSON cache and what it logs. The fixture puts compiled folders
 * into a temporary directory, registers them with a generator and hands the gate a plan source
 * that counts its calls, so a test can tell a fresh measurement from a remembered one. Each
 * measurement is stored under the package name with a key of byte count, operating system and
 * hardware; changing one of these causes a new measurement. The last test takes its plan from the
 * runtime instead and reads a real program.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/shared/SystemInfo.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGenerator.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
using Generator = KokoroAneV3FoldedGenerator;
using Operation = cm::MLComputePlan::Operation;

// Operations named after the device a fake plan puts them on ("none": no device usage).
std::vector<Operation> ops(const std::string& device, int count) {
    // The count must not be negative: the cast would turn -1 into an enormous length.
    return std::vector<Operation>(static_cast<std::size_t>(count), Operation{device, {}, {}});
}
// Takes the left side by value and appends to it, so a chain of sums grows one vector and leaves
// its operands unchanged.
std::vector<Operation> operator+(std::vector<Operation> a, const std::vector<Operation>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The CPU count comes before the GPU count here, while Generator::Placement has them the other way
// round: twelve CPU operations are Placement{0, 0, 12, 0, 0}.
std::vector<Operation> counts(int ane, int cpu, int gpu, int unplaced = 0) {
    return ops("ane", ane) + ops("cpu", cpu) + ops("gpu", gpu) + ops("none", unplaced);
}

// Wraps the operations as the body of a single main function and pairs the program with a lookup
// that reads the device out of the operator name.
Generator::ComputePlan fakePlan(const std::vector<Operation>& operations) {
    cm::MLComputePlan::Program program;
    program.functions["main"] = {"main", {}, {operations}};
    return {program, [](const Operation& operation) -> std::optional<cm::MLComputePlanDeviceUsage> {
                // One table serves the lookups of all fake plans. Names it does not hold, such as
                // "none", "while_loop" and "cond", yield no usage, and the gate then counts the
                // operation as unplaced.
                static const std::map<std::string, cm::MLComputeDevice> devices = {
                    {"ane", cm::MLComputeDevice::neuralEngine},
                    {"cpu", cm::MLComputeDevice::cpu},
                    {"gpu", cm::MLComputeDevice::gpu},
                    {"other", cm::MLComputeDevice::other}};
                const auto found = devices.find(operation.operatorName);
                if (found == devices.end()) return std::nullopt;
                // The device is given both as the preferred one and as the sole entry of the list
                // beside it.
                return cm::MLComputePlanDeviceUsage{found->second, {found->second}};
            }};
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder, no
// registered packages, no plans and a call count of zero.
class KokoroAneV3FoldedGeneratorPlacementTest : public ::testing::Test {
protected:
    // A compiled folder of 100 bytes for the bucket, in the generator the gate examines.
    fs::path addPackage(int bucket) {
        // The same name is the key under which setPlan files the plan; if the two spellings
        // drifted apart, plans.at would throw instead of answering.
        const fs::path compiled = folder.path() / (Generator::packageName(bucket) + ".mlmodelc");
        fs::create_directories(compiled / "weights");
        // 10 bytes here and 90 in the weights make the 100 that the cache key must report. A
        // second call for the same bucket truncates and rewrites both files, so the size stays
        // 100.
        std::ofstream(compiled / "coremldata.bin") << std::string(10, 'c');
        std::ofstream(compiled / "weights" / "weight.bin") << std::string(90, 'w');
        // Registered directly, without the loader, because these bytes are no real model.
        generator.compiledURLs[bucket] = compiled;
        return compiled;
    }
    // The gate with plans that answer per bucket and count their calls.
    void gate(std::stop_token stop = {}) {
        Generator::GateSystem system;
        // Without this the gate accepts every package and asks for no plan, as the test on missing
        // placement reports shows.
        system.reportsPlacement = true;
        system.plans = [this](const fs::path& compiled, const cm::MLModelConfiguration& configuration) {
            EXPECT_EQ(configuration.computeUnits, cm::MLComputeUnits::cpuAndNeuralEngine);
            // Counted before the plan is made, so a plan that throws counts as a call too.
            ++calls;
            return plans.at(compiled.filename().string())();
        };
        Generator::gate(generator, folder.path(), stop, system);
    }
    void setPlan(int bucket, const std::vector<Operation>& operations) {
        // The operations are captured by value because the plan is built later, when the gate asks
        // for it and the argument may be gone.
        plans[Generator::packageName(bucket) + ".mlmodelc"] = [operations] { return fakePlan(operations); };
    }
    // Turns the gate's outcome into text, so one comparison covers acceptance and the exact
    // refusal. Other exceptions, cancellation among them, pass through and fail the test.
    std::string refusal() {
        try {
            gate();
        } catch (const Generator::PlacementRefusal& error) {
            return error.what();
        }
        return "<accepted>";
    }
    fs::path cacheFile() const { return folder.path() / "placement-cache.json"; }
    // Parses the file anew on each call and so shows what the latest gate left there. Text that is
    // not JSON throws, which is why the tests on damaged text call the gate before using this.
    nlohmann::json cache() const { return nlohmann::json::parse(platform::foundation::readFile(cacheFile())); }
    void setCache(const nlohmann::json& json) { platform::foundation::writeFileAtomically(cacheFile(), json.dump()); }

    testing::TemporaryDirectory folder{"voxtil-fold-gate"};
    Generator generator;
    std::map<std::string, std::function<Generator::ComputePlan()>> plans;
    int calls = 0;
};

// The share is the Neural Engine count over the placed operations, with unplaced ones left out of
// both sides. In the third case 95 of 100 pass although 400 more have no device; with those in the
// divisor the share would be 19%. With nothing placed the share is 0.0%, a refusal and not a
// division by zero.
TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, AtLeast95PercentOfThePlacedOpsMustPreferTheNeuralEngine) {
    // Control-flow operations have no device of their own here; what they hold is counted.
    Operation loop{"while_loop", {}, {}};
    Operation branch{"cond", {}, {{ops("gpu", 1)}}};
    // Nesting is two deep: the loop's blocks hold three Neural Engine operations and a cond, whose
    // own block holds one GPU operation. The loop and the cond have no device, which gives the two
    // unplaced operations expected below.
    loop.blocks = {{ops("ane", 2)}, {ops("ane", 1) + std::vector<Operation>{branch}}};
    struct Case {
        std::vector<Operation> operations;
        std::string verdict;
    };
    // The last case adds one operation on another device and two on the CPU to the loop's three
    // and one: 3 of 7 placed operations are 42.857%, reported as 42.9%.
    const Case cases[] = {
        {counts(95, 4, 1), "<accepted>"},
        {counts(94, 5, 1), "KokoroGeneratorFold_140 places 94.0% of its ops on the Neural Engine (5 CPU, 1 GPU of 100), "
                           "below 95%"},
        {counts(95, 5, 0, 400), "<accepted>"},
        {counts(0, 0, 0, 7), "KokoroGeneratorFold_140 places 0.0% of its ops on the Neural Engine (0 CPU, 0 GPU of 0), "
                             "below 95%"},
        {counts(80, 15, 5), "KokoroGeneratorFold_140 places 80.0% of its ops on the Neural Engine (15 CPU, 5 GPU of "
                            "100), below 95%"},
        {ops("other", 1) + ops("cpu", 2) + std::vector<Operation>{loop},
         "KokoroGeneratorFold_140 places 42.9% of its ops on the Neural Engine (2 CPU, 1 GPU of 7), below 95%"},
    };
    addPackage(140);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        // The package's bytes do not change between cases, so a record left from the previous case
        // would match its key and the new plan would never be asked for.
        fs::remove(cacheFile());
        setPlan(140, c.operations);
        EXPECT_EQ(refusal(), c.verdict);
        // Refused or not, the measured counts are remembered.
        EXPECT_TRUE(cache().contains("KokoroGeneratorFold_140"));
    }
    // Holds the counts of the last case, since the file was removed before it ran.
    const auto remembered = cache()["KokoroGeneratorFold_140"]["placement"];
    EXPECT_EQ(remembered, (nlohmann::json{{"neuralEngine", 3}, {"gpu", 1}, {"cpu", 2}, {"other", 1}, {"unplaced", 2}}));
    // The other device is neither Neural Engine, CPU nor GPU but counts as placed.
    EXPECT_EQ(Generator::placement(folder.path() / "KokoroGeneratorFold_140.mlmodelc",
                                   cm::MLComputeUnits::cpuAndNeuralEngine, [](const fs::path&, const auto&) {
                                       // Placement lists Neural Engine, GPU, CPU, other and
                                       // unplaced in that order, so this plan gives 1, 0, 0, 1, 2.
                                       return fakePlan(counts(1, 0, 0, 2) + ops("other", 1));
                                   }),
              (Generator::Placement{1, 0, 0, 1, 2}));
}

// A plan can be lacking in two ways: making it throws, and the exception's text becomes the
// reason, or it arrives without a program, and the reason names the compiled folder. Neither
// yields counts, so unlike a package below 95% such a refusal leaves no cache file.
TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, APackageWithoutAPlanIsRefusedAndNothingWritten) {
    addPackage(140);
    plans["KokoroGeneratorFold_140.mlmodelc"] = []() -> Generator::ComputePlan {
        throw std::runtime_error("cannot read model.mil");
    };
    EXPECT_EQ(refusal(), "KokoroGeneratorFold_140 has no compute plan (cannot read model.mil)");
    plans["KokoroGeneratorFold_140.mlmodelc"] = [] { return Generator::ComputePlan{std::nullopt, nullptr}; };
    EXPECT_EQ(refusal(),
              "KokoroGeneratorFold_140 has no compute plan (KokoroGeneratorFold_140.mlmodelc is not an ML program)");
    EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, VerdictsAreRememberedForTheSameBytesSystemAndHardware) {
    addPackage(140);
    setPlan(140, counts(96, 4, 0));
    // Seeds a record for a package this generator does not hold, with a key that cannot match. The
    // gate must carry it over unchanged when it adds its own.
    setCache({{"KokoroGeneratorFold_999", {{"key", {{"bytes", 5}, {"operatingSystem", "elsewhere"}, {"hardware", "x"}}},
                                           {"placement", {{"neuralEngine", 1}, {"gpu", 2}, {"cpu", 3}, {"other", 4},
                                                          {"unplaced", 5}}}}}});
    const nlohmann::json other = cache()["KokoroGeneratorFold_999"];
    gate();
    EXPECT_EQ(calls, 1);
    const Generator::PlacementKey key = Generator::currentKey(generator.compiledURLs.at(140));
    EXPECT_EQ(key.bytes, 100);
    const nlohmann::json written = cache();
    EXPECT_EQ(written["KokoroGeneratorFold_999"], other);
    EXPECT_EQ(written["KokoroGeneratorFold_140"]["key"],
              (nlohmann::json{{"bytes", 100}, {"operatingSystem", key.operatingSystem}, {"hardware", key.hardware}}));
    // Pretty-printed, every object's members sorted by name.
    EXPECT_EQ(platform::foundation::readFile(cacheFile()), written.dump(2) + "\n");

    // Remembered: no plan, no write.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Backdated by an hour, so that a rewrite would show in the time stamp even on a file system
    // with coarse times.
    fs::last_write_time(cacheFile(), old);
    gate();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fs::last_write_time(cacheFile()), old);

    // A record whose bytes, system or hardware differ is measured again and replaced.
    for (const auto& [member, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"bytes", 99}, {"operatingSystem", key.operatingSystem + " "}, {"hardware", "Mac15,3"}}) {
        SCOPED_TRACE(member);
        nlohmann::json stale = cache();
        // Alters one member of the key at a time, so each of the three is shown to invalidate the
        // record by itself.
        stale["KokoroGeneratorFold_140"]["key"][member] = value;
        // Makes use of the stale counts visible: 96 of 1096 placed operations are 8.8%, so the
        // gate would refuse and throw. Measuring again restores the 4 CPU operations and with them
        // the earlier file content.
        stale["KokoroGeneratorFold_140"]["placement"]["cpu"] = 1000;
        setCache(stale);
        const int before = calls;
        gate();
        EXPECT_EQ(calls, before + 1);
        EXPECT_EQ(cache(), written);
    }
}

TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, TheHardwareIsTheModelNameElseTheMachine) {
    testing::TemporaryDirectory root("voxtil-fold-sysctl");
    fs::create_directories(root.path() / "hw");
    // The trailing newline must not end up in the key, which is expected to hold the bare name.
    std::ofstream(root.path() / "hw" / "model") << "Mac15,3\n";
    SystemInfo::setSysctlRootForTesting(root.path());
    const auto modelKey = Generator::currentKey(addPackage(140));
    // Opening with trunc and writing nothing leaves an empty model file, the case in which the
    // machine name takes over.
    std::ofstream(root.path() / "hw" / "model", std::ios::trunc);
    const auto emptyKey = Generator::currentKey(addPackage(140));
    // Both keys are computed by now, so the override is lifted before the expectations and does
    // not reach later tests.
    SystemInfo::setSysctlRootForTesting(std::nullopt);
    EXPECT_EQ(modelKey.hardware, "Mac15,3");
    EXPECT_EQ(emptyKey.hardware, platform::foundation::ProcessInfo::machine());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // when the text begins that way, npos otherwise.
    EXPECT_EQ(modelKey.operatingSystem.rfind("Linux " + platform::foundation::ProcessInfo::kernelRelease() + " ", 0), 0u)
        << modelKey.operatingSystem;

    // Hidden files count, links and folders do not; a folder that cannot be walked has none.
    std::ofstream(folder.path() / "KokoroGeneratorFold_140.mlmodelc" / ".hidden") << "12345";
    fs::create_symlink(folder.path() / "KokoroGeneratorFold_140.mlmodelc" / "coremldata.bin",
                       folder.path() / "KokoroGeneratorFold_140.mlmodelc" / "link");
    // 10 + 90 + 5 bytes; following the link would add the 10 of coremldata.bin a second time and
    // give 115.
    EXPECT_EQ(Generator::bundleBytes(folder.path() / "KokoroGeneratorFold_140.mlmodelc"), 105);
    EXPECT_EQ(Generator::bundleBytes(folder.path() / "missing"), 0);
}

TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, ADamagedCacheCountsAsEmptyAndIsReplaced) {
    addPackage(140);
    setPlan(140, counts(100, 0, 0));
    // Lacks the unplaced count, so one of the texts below is well-formed JSON whose record is
    // incomplete.
    const std::string record = R"({"key": {"bytes": 100, "operatingSystem": "a", "hardware": "b"},
        "placement": {"neuralEngine": 1, "gpu": 0, "cpu": 0, "other": 0}})";
    // The texts fail at different depths: one is cut off in the middle, one nests arrays 300 deep,
    // one is an array where an object is needed, one lacks a member and one holds its byte count
    // as a string.
    const std::string damaged[] = {
        "",
        R"({"KokoroGeneratorFold_999": {"key": )",
        std::string(300, '[') + std::string(300, ']'),
        "[1, 2]",
        R"({"KokoroGeneratorFold_999": )" + record + "}",
        R"({"KokoroGeneratorFold_999": {"key": {"bytes": "100", "operatingSystem": "a", "hardware": "b"},
            "placement": {"neuralEngine": 1, "gpu": 0, "cpu": 0, "other": 0, "unplaced": 0}}})",
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text.substr(0, 40));
        platform::foundation::writeFileAtomically(cacheFile(), text);
        EXPECT_TRUE(Generator::readPlacementCache(folder.path()).empty());
        const int before = calls;
        gate();
        EXPECT_EQ(calls, before + 1);
        // Just the new record remains: what stood in the damaged text is dropped, whereas an
        // intact record of another package is kept.
        EXPECT_EQ(cache().size(), 1u);
        EXPECT_TRUE(cache().contains("KokoroGeneratorFold_140"));
    }
    // Members the cache does not know are ignored.
    nlohmann::json extra = cache();
    extra["KokoroGeneratorFold_140"]["note"] = "kept aside";
    setCache(extra);
    EXPECT_EQ(Generator::readPlacementCache(folder.path()).size(), 1u);
}

TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, AFailedWriteIsLoggedAndTheVerdictStands) {
    addPackage(140);
    setPlan(140, counts(100, 0, 0));
    // A directory that is not empty stands where the file belongs, so neither opening nor renaming
    // can put a file there.
    fs::create_directories(cacheFile() / "occupied");
    testing::LogCapture log;
    EXPECT_NO_THROW(gate());
    // The expected text stops after the colon because the cause that follows depends on the
    // system.
    EXPECT_EQ(log.count("INFO KokoroAneV3FoldedGenerator: Could not remember the folded generator placement at " +
                       cacheFile().string() + ": "),
              1u);
    EXPECT_TRUE(fs::is_directory(cacheFile()));
}

TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, PlacementIsLoggedOnlyForExactlyOne) {
    addPackage(140);
    setPlan(140, counts(95, 4, 1, 2));
    // The order matters: the first two values log nothing but still fill the cache, so the first
    // gate under "1" finds a remembered placement. The value is not trimmed, so " 1" does not
    // switch the log on.
    for (const char* value : {" 1", "true", "1"}) {
        testing::ScopedEnvironment environment("AURELON_KOKORO_FOLD_PLACEMENT_LOG", value);
        testing::LogCapture log;
        gate();
        gate();
        const auto lines = log.lines();
        if (std::string(value) != "1") {
            EXPECT_TRUE(lines.empty()) << value;
            continue;
        }
        ASSERT_EQ(lines.size(), 2u);
        // Used as a regular expression, hence the escaped parenthesis. Only the source of the
        // counts and the seconds vary after it.
        const std::string prefix = "INFO KokoroAneV3FoldedGenerator: KokoroGeneratorFold_140 placement: 95 Neural "
                                   "Engine, 1 GPU, 4 CPU, 0 other, 2 unplaced ops \\(";
        // The first gate of this loop measured nothing new: the earlier ones remembered it.
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "remembered in [0-9]+\\.[0-9]{2} s\\)"))) << lines[0];
        // Without the cache the next gate has to measure, and its line says "plan" in place of
        // "remembered".
        fs::remove(cacheFile());
        testing::LogCapture measured;
        gate();
        ASSERT_EQ(measured.lines().size(), 1u);
        EXPECT_TRUE(std::regex_match(measured.lines()[0], std::regex(prefix + "plan in [0-9]+\\.[0-9]{2} s\\)")))
            << measured.lines()[0];
    }
}

// A stop request turns even an ordinary plan error into a cancellation: the 140 plan throws a
// runtime_error, which without the request would be a refusal for lack of a plan. The counts of
// bucket 100, measured before it, must still reach the file.
TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, CancellationIsNoRefusalAndKeepsWhatWasMeasured) {
    addPackage(100);
    addPackage(140);
    setPlan(100, counts(100, 0, 0));
    std::stop_source stop;
    plans["KokoroGeneratorFold_140.mlmodelc"] = [&]() -> Generator::ComputePlan {
        stop.request_stop();
        throw std::runtime_error("plan given up");
    };
    EXPECT_THROW(gate(stop.get_token()), platform::dispatch::CancellationError);
    EXPECT_TRUE(cache().contains("KokoroGeneratorFold_100"));
    EXPECT_FALSE(cache().contains("KokoroGeneratorFold_140"));

    // Here no stop is requested; the plan itself throws the cancellation, which must come through
    // as it is and not be reworded as a missing plan.
    plans["KokoroGeneratorFold_140.mlmodelc"] = []() -> Generator::ComputePlan {
        throw platform::dispatch::CancellationError();
    };
    EXPECT_THROW(gate(), platform::dispatch::CancellationError);
    // Asked to stop before: no plan is loaded at all.
    fs::remove(cacheFile());
    // The cache has just been removed, so an unchanged count means that no plan was asked for, not
    // that remembered counts made it needless.
    const int before = calls;
    EXPECT_THROW(gate(stop.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(calls, before);
}

TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, WithoutPackagesOrPlacementReportsNothingIsWritten) {
    // No compiled packages: the cache is read, never written.
    platform::foundation::writeFileAtomically(cacheFile(), "{damaged");
    gate();
    EXPECT_EQ(platform::foundation::readFile(cacheFile()), "{damaged");

    // A system that does not report placement (this one) accepts every package untouched.
    fs::remove(cacheFile());
    addPackage(140);
    EXPECT_FALSE(Generator::currentGateSystem().reportsPlacement);
    EXPECT_NO_THROW(Generator::gate(generator, folder.path()));
    // reportsPlacement keeps its default here. The plan would put 0% on the Neural Engine, so the
    // gate would throw if it looked at it.
    Generator::GateSystem refusing;
    refusing.plans = [&](const fs::path&, const cm::MLModelConfiguration&) {
        ++calls;
        return fakePlan(counts(0, 1, 0));
    };
    EXPECT_NO_THROW(Generator::gate(generator, folder.path(), {}, refusing));
    // Covers the whole test: the gate without packages asked for no plan either.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(cacheFile()));
}

// Checks the plan the runtime derives from a real program. The expected 12 are the four constants,
// the while_loop, the less in its condition, and gather, add, greater, cond, the add inside the
// cond and the final add in its body. Unlike in the fake plans, the loop and the cond have a
// device here, the CPU, and none is unplaced.
TEST_F(KokoroAneV3FoldedGeneratorPlacementTest, TheRuntimePlanCountsEveryNestedOpOnTheCpu) {
    testing::ProgramRunner runner(folder.path() / "runner");
    fs::create_directories(folder.path() / "runner");
    const std::string body = R"(
        tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
        tensor<int32, []> one = const()[name = string("one"), val = int32(1)];
        tensor<int32, []> size = const()[name = string("size"), val = int32(5)];
        tensor<fp32, []> fzero = const()[name = string("fzero"), val = fp32(0)];
        (tensor<int32, []> i_end, tensor<fp32, []> sum_end, tensor<int32, []> count) = while_loop(loop_vars = (zero, fzero, zero))[name = string("scan")] {
            (tensor<int32, []> i, tensor<fp32, []> s, tensor<int32, []> k) {
                tensor<bool, []> go = less(x = i, y = size)[name = string("go")];
            } -> (go);
            (tensor<int32, []> i2, tensor<fp32, []> s2, tensor<int32, []> k2) {
                tensor<fp32, []> item = gather(x = x, indices = i2, axis = 0)[name = string("item")];
                tensor<fp32, []> s_next = add(x = s2, y = item)[name = string("s_next")];
                tensor<bool, []> up = greater(x = s_next, y = fzero)[name = string("up")];
                tensor<int32, []> k_next = cond(pred = up)[name = string("maybe")] {
                    () {
                        tensor<int32, []> bumped = add(x = k2, y = one)[name = string("bumped")];
                    } -> (bumped);
                    () {
                    } -> (k2);
                };
                tensor<int32, []> i_next = add(x = i2, y = one)[name = string("i_next")];
            } -> (i_next, s_next, k_next);
        };)";
    const auto model = runner.load(body, {"count"}, {{"x", testing::makeArray({5}, {1, -3, 4, -1, -2})}});
    // No plan source is passed, so the default one reads the compiled model.
    EXPECT_EQ(Generator::placement(model->url(), cm::MLComputeUnits::cpuAndNeuralEngine),
              (Generator::Placement{0, 0, 12, 0, 0}));

    // The refusal names the package after this bucket number, not after the folder the runner
    // produced.
    generator.compiledURLs[140] = model->url();
    Generator::GateSystem system;
    system.reportsPlacement = true;
    try {
        Generator::gate(generator, folder.path(), {}, system);
        // Without this an accepting gate would leave the try block quietly and the test would
        // pass.
        ADD_FAILURE() << "accepted";
    } catch (const Generator::PlacementRefusal& error) {
        // The exception carries package and reason separately; its message in the other tests is
        // the two joined by a space.
        EXPECT_EQ(error.package(), "KokoroGeneratorFold_140");
        EXPECT_EQ(error.reason(), "places 0.0% of its ops on the Neural Engine (12 CPU, 0 GPU of 12), below 95%");
    }
}

}  // namespace
}  // namespace aurelon
