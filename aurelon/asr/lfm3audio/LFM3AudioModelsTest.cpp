// Loading a pack folder: what the set holds, with which compute units, what loads on first use, the
// refusals, the low-disk warning and which failures point to missing space.
#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/lfm3/ScriptedPack.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace lfm3 = testing::lfm3;
using Units = platform::coreml::MLComputeUnits;

// Replaces the free-space measurement for a scope.
class FreeDisk {
public:
    // The value is captured by copy and returned on each measurement. An empty optional means that
    // the space is unknown, not that the disk is full.
    explicit FreeDisk(std::optional<std::int64_t> bytes) {
        LFM3AudioConfig::setFreeDiskProbe([bytes] { return bytes; });
    }
    // Empties the single global probe; an earlier object's figure does not come back, so a scope
    // that needs one sets its own.
    ~FreeDisk() { LFM3AudioConfig::setFreeDiskProbe({}); }
};

// Gives each test its own temporary folder, a log capture and unknown free space. Tests write a
// scripted pack, may edit its configuration, and then load it, in that order, since loading reads
// the files as they are at that time.
class LFM3AudioModelsTest : public ::testing::Test {
protected:
    // Returns the folder to pass to load(). Two packs in one test need different names, or the
    // second is written over the first.
    fs::path write(const lfm3::PackContents& contents, const std::string& name = "pack") {
        const fs::path folder = tmp_ / name;
        lfm3::writePack(folder, contents);
        return folder;
    }
    // The pack's config.json, edited.
    static void editConfig(const fs::path& folder, const std::function<void(nlohmann::json&)>& edit) {
        const fs::path path = folder / "assets/config.json";
        // The whole file is parsed before it is opened again for writing, which truncates it.
        nlohmann::json config = nlohmann::json::parse(std::ifstream(path));
        edit(config);
        std::ofstream(path, std::ios::trunc) << config.dump(2);
    }
    // The stage keys, such as "0:decode". It reads names only and loads no deferred function.
    // std::get throws if the set holds another kind of language model.
    static std::set<std::string> keys(const LFM3AudioModels& models) {
        std::set<std::string> out;
        for (const auto& [key, model] :
             std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).stages)
            out.insert(key);
        return out;
    }

    testing::TemporaryDirectory tmp_{"lfm3-models"};
    testing::LogCapture logs_;
    // With the space unknown no low-disk warning is logged, so the log checks do not vary with the
    // machine's disk.
    FreeDisk unknownFree_{std::nullopt};
};

TEST_F(LFM3AudioModelsTest, LoadBuildsTheSetWithEachPartsUnitsAndCompilesAHeadPackage) {
    lfm3::PackContents contents;
    contents.layout.headAsPackage = true;
    const fs::path folder = write(contents);
    // Makes sure that only the package is there; with a compiled head present, the load would use
    // that and compile nothing.
    ASSERT_FALSE(fs::exists(folder / "coreml/LFM3-Head-int8b32.mlmodelc"));
    // In field order: language model, offline encoder, live encoder, depth decoder, codec. The
    // first three differ from each other, so a part that was given another part's units shows up
    // below.
    const LFM3AudioComputeUnits units{Units::cpuOnly, Units::all, Units::cpuAndGPU, Units::cpuOnly,
                                      Units::cpuOnly};
    // The Core AI folder does not exist, which shows that the argument is accepted without being
    // read.
    const auto models =
        LFM3AudioModels::load(folder, LFM3AudioBackend::coreML, tmp_ / "coreai", false, units);

    EXPECT_EQ(models.backend, LFM3AudioBackend::coreML);
    EXPECT_FALSE(models.includesSpeech);
    EXPECT_EQ(models.speech, nullptr);
    EXPECT_EQ(models.tokenizerURL, folder / "assets/tokenizer.json");
    EXPECT_EQ(models.embedding.vocab(), 125'040);
    EXPECT_EQ(models.embedding.hidden(), 2048);
    EXPECT_EQ(models.config.head.package, "LFM3-Head-int8b32.mlpackage");

    const auto& lm = std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel);
    // Two stages with four functions each make eight keys. Single steps and 64-row prefills load
    // at once; the 13-row and 16-row prefills wait for their first use.
    const std::set<std::string> expected{"0:decode",    "1:decode",    "0:prefill16", "1:prefill16",
                                         "0:prefill64", "1:prefill64", "0:prefill13", "1:prefill13"};
    EXPECT_EQ(keys(models), expected);
    for (const auto& [key, stage] : lm.stages) {
        SCOPED_TRACE(key);
        const bool deferred = key.ends_with("prefill13") || key.ends_with("prefill16");
        // Asked before model(), because that call is what loads a deferred function.
        EXPECT_EQ(stage.isDeferred(), deferred);
        // Going on to model() would load the function and log it, and the check below that no
        // backbone function has loaded late would fail.
        if (deferred) continue;
        const auto model = stage.model();
        EXPECT_EQ(model->configuration().computeUnits, Units::cpuOnly);
        // Cuts the index and the colon, so "1:prefill64" becomes "prefill64". This relies on stage
        // indices of one digit, as does key[0] below.
        EXPECT_EQ(model->configuration().functionName, key.substr(2));
        EXPECT_EQ(model->url(), folder / (key[0] == '0' ? "coreml/LFM3-A-C4160-int8b32.mlmodelc"
                                                        : "coreml/LFM3-B-C4160-int8b32.mlmodelc"));
    }
    // The head came from its package; the compiled copy is not kept in the pack.
    ASSERT_NE(lm.head, nullptr);
    EXPECT_EQ(lm.head->configuration().computeUnits, Units::cpuOnly);
    EXPECT_EQ(lm.head->modelDescription().inputDescriptionsByName.count("pp"), 1u);
    // Compiling must not write into the pack folder, or a later load would pick up that copy in
    // place of the package.
    EXPECT_FALSE(fs::exists(folder / "coreml/LFM3-Head-int8b32.mlmodelc"));

    ASSERT_EQ(models.encoder.size(), 3u);
    // Here `units` is the expected value for the row count and hides the outer variable. 12 rows
    // use the live encoder's units; 96 and 375 both use the offline encoder's.
    for (const auto& [rows, units] :
         {std::pair{std::int64_t{12}, Units::cpuAndGPU}, std::pair{std::int64_t{96}, Units::all},
          std::pair{std::int64_t{375}, Units::all}}) {
        const auto& model = models.encoder.at(rows);
        EXPECT_EQ(model->configuration().computeUnits, units) << rows;
        EXPECT_EQ(model->configuration().functionName, "n" + std::to_string(rows));
    }
    EXPECT_EQ(logs_.count("INFO LFM3AudioModels: Loaded LFM3-Audio-2B (coreml, speech: false)"), 1u);
    // Checked before the first deferred model() call below, so it proves that load() itself left
    // those functions alone.
    EXPECT_EQ(logs_.count("Loading backbone"), 0u);

    // Deferred functions load when first asked for, with the language model's units, and say so.
    const auto model = lm.stages.at("1:prefill16").model();
    EXPECT_EQ(model->configuration().functionName, "prefill16");
    EXPECT_EQ(model->configuration().computeUnits, Units::cpuOnly);
    EXPECT_EQ(
        logs_.count("INFO LFM3AudioModels: Loading backbone LFM3-B-C4160-int8b32 prefill16 on first use"),
        1u);
    lm.stages.at("0:prefill13").model();
    EXPECT_EQ(
        logs_.count("INFO LFM3AudioModels: Loading backbone LFM3-A-C4160-int8b32 prefill13 on first use"),
        1u);
}

TEST_F(LFM3AudioModelsTest, AFunctionNamedByTwoPlansIsLoadedOnce) {
    const fs::path folder = write({});
    // A second 64-row plan through the same stage 0 function, and a 16-row one through stage 0's 13.
    editConfig(folder, [](nlohmann::json& config) {
        // Position in "calls" is the stage index. "wide" therefore needs 0:prefill64 and 1:decode,
        // and "mixed16" needs 0:prefill13 and 1:prefill16. Both plans are added to both stages,
        // and every function they name already has a key.
        for (auto& stage : config["stages"]) {
            stage["functions"].push_back({{"name", "wide"},
                                          {"q", 64},
                                          {"span", 128},
                                          {"role", "prefill"},
                                          {"calls", {"prefill64", "decode"}}});
            stage["functions"].push_back(
                {{"name", "mixed16"}, {"q", 16}, {"role", "prefill"}, {"calls", {"prefill13", "prefill16"}}});
        }
    });
    const auto models = LFM3AudioModels::load(folder);
    // Still eight keys: they come from the functions that the plans call, so the plan names "wide"
    // and "mixed16" do not appear.
    EXPECT_EQ(keys(models),
              (std::set<std::string>{"0:decode", "1:decode", "0:prefill16", "1:prefill16", "0:prefill64",
                                     "1:prefill64", "0:prefill13", "1:prefill13"}));
}

// Damages one thing per case in a copy of a good pack and compares the full error text. A passing
// case thus shows which check refused the pack, not merely that loading failed.
TEST_F(LFM3AudioModelsTest, BadPacksAreRefused) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string error;
    };
    const std::string notFound = "LFM3-Audio model not found: ";
    // A lost file is reported as not found, with the path that was looked for; content that breaks
    // a rule is reported as invalid. The table size expected below is 125,040 rows x 2,048 values
    // x 2 bytes = 512,163,840 bytes.
    const Case cases[] = {
        {"no config", [](const fs::path& f) { fs::remove(f / "assets/config.json"); },
         notFound + "config.json"},
        {"three-entry shape",
         [](const fs::path& f) {
             // The extra 1 leaves the product unchanged, so the size of the table would still fit.
             // Only counting the entries catches this shape.
             editConfig(f, [](nlohmann::json& c) { c["embedding"]["shape"] = {125'040, 2048, 1}; });
         },
         "Invalid LFM3-Audio model: embedding shape"},
        // A size that cannot be computed, or a row count below one, is no shape either.
        {"shape whose size overflows",
         [](const fs::path& f) {
             editConfig(f, [](nlohmann::json& c) {
                 // 2^62 x 2^11 is 2^73, far beyond a signed 64-bit integer, so the size has to be
                 // guarded before it is multiplied out.
                 c["embedding"]["shape"] = {std::int64_t{1} << 62, 2048};
             });
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"negative shape",
         [](const fs::path& f) {
             // The two signs cancel: the product is the same 256,081,920 values as in the good
             // pack and would match the file size. Each entry has to be checked for its sign.
             editConfig(f, [](nlohmann::json& c) { c["embedding"]["shape"] = {-125'040, -2048}; });
         },
         "Invalid LFM3-Audio model: embedding shape"},
        {"table of another size",
         [](const fs::path& f) { fs::resize_file(f / "assets/embed_tokens.f16.bin", 4096); },
         "Invalid LFM3-Audio model: embed_tokens.f16.bin is 4096 bytes, expected 512163840"},
        {"no tokenizer", [](const fs::path& f) { fs::remove(f / "assets/tokenizer.json"); },
         notFound + "assets/tokenizer.json"},
        {"three calls on two stages",
         [](const fs::path& f) {
             editConfig(f, [](nlohmann::json& c) {
                 // Three calls have the indices 0, 1 and 2, while the last stage is 1, so the
                 // message names stage 2. The function names are valid, which leaves the number of
                 // calls as the only fault.
                 c["stages"][1]["functions"][0]["calls"] = {"decode", "decode", "decode"};
             });
         },
         "Invalid LFM3-Audio model: stage 2"},
        {"no second stage",
         [](const fs::path& f) { fs::remove_all(f / "coreml/LFM3-B-C4160-int8b32.mlmodelc"); },
         notFound + "coreml/LFM3-B-C4160-int8b32.mlmodelc"},
        {"no head", [](const fs::path& f) { fs::remove_all(f / "coreml/LFM3-Head-int8b32.mlmodelc"); },
         notFound + "coreml/LFM3-Head-int8b32.mlmodelc"},
        {"no encoder", [](const fs::path& f) { fs::remove_all(f / "coreml/AudioEncoder-fp16.mlmodelc"); },
         notFound + "coreml/AudioEncoder-fp16.mlmodelc"},
        {"a stage outside the pack",
         [](const fs::path& f) {
             // The refusal is about the name itself and not about a missing file, so a name that
             // leads out of the folder is turned down whether or not something exists there.
             editConfig(f,
                        [](nlohmann::json& c) { c["stages"][0]["package"] = "../../elsewhere.mlpackage"; });
         },
         "Invalid LFM3-Audio model: model name ../../elsewhere.mlpackage"},
    };
    // Written once and copied for each case, so damage done by one case cannot reach the next.
    const fs::path pristine = write({}, "pristine");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case a folder of its own under the test's temporary directory.
        const fs::path folder = tmp_ / ("case" + std::to_string(++n));
        fs::copy(pristine, folder, fs::copy_options::recursive);
        c.damage(folder);
        EXPECT_EQ(lfm3Failure([&] { LFM3AudioModels::load(folder); }), c.error);
    }
    // Uses the undamaged pack, so the backend alone is the reason for the refusal.
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioModels::load(pristine, LFM3AudioBackend::coreAI); }),
              "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML");
    // The line that reports a loaded set must not appear for a load that failed, including one
    // that failed late, such as on a missing encoder.
    EXPECT_EQ(logs_.count("Loaded LFM3-Audio-2B"), 0u);
}

// The warning needs two things: free space known to be below 30,000,000,000 bytes, and a language
// model, offline encoder or depth decoder that may run on the GPU. The live encoder and the codec
// do not count. The depth decoder counts even though these loads ask for no speech.
TEST_F(LFM3AudioModelsTest, ALowDiskWarningOnlyBeforeAGPULoad) {
    const std::string warning =
        " GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels into the Core ML cache, "
        "and "
        "below 30 GB free the system can purge them mid-load (load errors, or an MPSGraphTensorData abort on "
        "the "
        "first prediction). Free up disk space if that happens.";
    // A base with no GPU use at all, so in the cases built from it the changed part alone decides
    // whether the warning appears.
    const LFM3AudioComputeUnits ane{Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine,
                                    Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine,
                                    Units::cpuAndNeuralEngine};
    // Changes a copy, so the cases do not affect one another.
    auto with = [&](auto change) {
        auto units = ane;
        change(units);
        return units;
    };
    struct Case {
        std::string name;
        LFM3AudioComputeUnits units;
        std::optional<std::int64_t> free;
        std::string logged;  // "" for none
    };
    // Whole gigabytes are printed, cut and not rounded: 12,500,000,000 gives 12 and 29,999,999,999
    // gives 29. A measured 0 does warn, unlike an unknown figure. The threshold and unknown cases
    // use the default units, which include the GPU, so their silence comes from the disk figure.
    const Case cases[] = {
        {"language model on all units", with([](auto& u) { u.languageModel = Units::all; }), 12'500'000'000,
         "WARN LFM3AudioModels: Only 12" + warning},
        {"offline encoder on GPU", with([](auto& u) { u.offlineEncoder = Units::cpuAndGPU; }), 29'999'999'999,
         "WARN LFM3AudioModels: Only 29" + warning},
        {"depth decoder on GPU", with([](auto& u) { u.depthDecoder = Units::cpuAndGPU; }), 0,
         "WARN LFM3AudioModels: Only 0" + warning},
        {"exactly the threshold", LFM3AudioComputeUnits::defaultUnits(), 30'000'000'000, ""},
        {"free space unknown", LFM3AudioComputeUnits::defaultUnits(), std::nullopt, ""},
        {"GPU only for live encoder and codec",
         with([](auto& u) { u.liveEncoder = u.codec = Units::cpuAndGPU; }), 1'000'000'000, ""},
        {"neural engine", ane, 1'000'000'000, ""},
        {"CPU only",
         LFM3AudioComputeUnits{Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly,
                               Units::cpuOnly},
         1'000'000'000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreeDisk free(c.free);
        // Drops the previous case's lines, because the check below compares the whole log.
        logs_.clear();
        // The warning comes first; this load then fails for want of a pack.
        EXPECT_EQ(lfm3Failure([&] {
                      // The folder was never created, so the load stops at the configuration. The
                      // warning must therefore be logged before any file is read.
                      LFM3AudioModels::load(tmp_ / "empty", LFM3AudioBackend::coreML, {}, false, c.units);
                  }),
                  "LFM3-Audio model not found: config.json");
        if (c.logged.empty()) {
            EXPECT_EQ(logs_.count("GB free disk"), 0u);
        } else {
            // Compares every captured line, so a repeated warning or any other message fails as
            // well.
            EXPECT_EQ(logs_.lines(), std::vector<std::string>{c.logged});
        }
    }
}

// Covers the classifier twice: with errors built by hand, one for each form that the cause can
// take, and with errors from real loads of a head package.
TEST_F(LFM3AudioModelsTest, FailuresThatPointToMissingSpace) {
    using platform::coreml::MLModelError;
    // The outer error carries no error code, only the nested one does, so the classifier has to
    // look inside. std::throw_with_nested picks up the exception being handled and so must be
    // called within the catch block. The returned pointer keeps both errors alive.
    auto nested = [] {
        try {
            try {
                throw std::system_error(ENOSPC, std::generic_category(), "cannot write");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("load failed"));
            }
        } catch (...) {
            return std::current_exception();
        }
    };
    struct Case {
        std::string name;
        std::exception_ptr error;
        bool space;
    };
    // Taken from the C library and not spelled out, because the runtime's error carries only text
    // and the wording differs between platforms.
    const std::string noSpace = std::generic_category().message(ENOSPC);
    // The error class or code alone does not decide. Two runtime errors share the code io, but
    // only the one with the system's text for a full disk counts. Likewise a system error counts
    // for ENOSPC or EDQUOT and not for EACCES.
    const Case cases[] = {
        {"no space", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write")),
         true},
        {"over quota",
         std::make_exception_ptr(
             fs::filesystem_error("copy", std::error_code(EDQUOT, std::generic_category()))),
         true},
        {"runtime text",
         std::make_exception_ptr(MLModelError(MLModelError::Code::io, "cannot copy w: " + noSpace)), true},
        {"nested", nested(), true},
        {"permission", std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open")),
         false},
        {"damaged program",
         std::make_exception_ptr(MLModelError(MLModelError::Code::parameters, "model.mil:3:1")), false},
        {"missing file",
         std::make_exception_ptr(MLModelError(MLModelError::Code::io, "weights/weight.bin missing")), false},
        {"pack error", std::make_exception_ptr(LFM3AudioError::invalidModel("embedding shape")), false},
    };
    for (const auto& c : cases) EXPECT_EQ(LFM3AudioModels::pointsToMissingSpace(c.error), c.space) << c.name;

    // A package whose compiled form cannot be written, and one that cannot be read.
    lfm3::PackContents contents;
    // The compiled head is absent, so each loadHead() call below has to compile the package anew.
    contents.layout.headAsPackage = true;
    const fs::path folder = write(contents);
    std::ofstream(tmp_ / "not-a-folder") << "x";
    // Returns what loadModel threw, or a null pointer if it loaded, so the assertions that follow
    // also catch an unexpected success.
    auto loadHead = [&] {
        try {
            LFM3AudioModels::loadModel("LFM3-Head-int8b32", folder, std::nullopt, Units::cpuOnly);
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    {
        // The temporary directory is now a regular file, so the compiled package cannot be
        // written. The override ends with this block; if it stayed, the next load could fail on
        // the same write and not on the manifest.
        platform::foundation::ScopedDirectoryOverride temporary(
            platform::foundation::Directories::Kind::temporary, tmp_ / "not-a-folder");
        const auto unwritable = loadHead();
        ASSERT_TRUE(unwritable);
        // loadModel passes the runtime's error on unchanged; turning it into a low-space error is
        // left to downloadAndLoad, which also looks at the free space.
        EXPECT_THROW(std::rethrow_exception(unwritable), MLModelError);  // as the runtime reports it
        // The disk is not full here. A failed write of a compiled package counts as pointing to
        // missing space whatever stopped the write.
        EXPECT_TRUE(LFM3AudioModels::pointsToMissingSpace(unwritable));
    }
    // A lone brace is not complete JSON, so the package fails while it is being read. More space
    // would not help, so the answer must be false.
    std::ofstream(folder / "coreml/LFM3-Head-int8b32.mlpackage/Manifest.json", std::ios::trunc) << "{";
    const auto unreadable = loadHead();
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(LFM3AudioModels::pointsToMissingSpace(unreadable));
}

}  // namespace
}  // namespace aurelon
