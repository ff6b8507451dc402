/*
 * Checks loading of local model folders and single inference steps against scripted bundles whose
 * outputs can be computed by hand. Most step tests write a folder with loadSet, build a partly
 * filled state and a chunk of tones with inputs, run one step, and compare the result with
 * expectRows or with another model set's output. Valid cache, FIFO and chunk rows are packed
 * without gaps, so the expected positions depend on the lengths in the state and on the number of
 * valid mel frames. The remaining tests cover the choice of output buffer type and the messages
 * given for incomplete folders.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3Models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/Nemotron3Hub.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLMultiArrayDataType;

// S is the number of speaker slots in a prediction row, D the number of values in an embedding
// row. The index arithmetic below relies on both matching the configurations.
constexpr std::int64_t S = 8, D = 512;

// 4 encoder rows of chunk (left 1, core 2, right 1), a FIFO of 3 and a cache of 16: 23 packed rows.
const Nemotron3Config kSmall(2, 1, 1, 3, 16, 2, "Small.mlmodelc", false);
// Has the same sizes as kSmall, which lets one state and one chunk feed both graphs in the
// comparison test.
const Nemotron3Config kSmallSplit(2, 1, 1, 3, 16, 2, "SmallSplit.mlmodelc", true);

// A logistic curve: a level equal to kNemotron3ActiveLevel gives 0.5, and the gain sets how
// steeply it rises around that point. The expected predictions are derived from this.
float activity(float level) {
    return 1.0f / (1.0f + std::exp(-td::kNemotron3Gain * (level - td::kNemotron3ActiveLevel)));
}

// Geometry and split flag are overwritten from the configuration, so the written bundle agrees
// with the one being loaded. Callers use the options for the other settings, such as output type
// or omitted outputs.
Nemotron3Models loadSet(const fs::path& folder, const Nemotron3Config& config,
                        td::Nemotron3BundleOptions options = {}) {
    options.geometry = td::geometryOf(config);
    options.split = config.splitGraph;
    td::writeNemotron3Folder(folder, config, options);
    return Nemotron3Models::load(config, folder, MLComputeUnits::cpuOnly);
}

// Cache row r names slot r, FIFO row r slot 5 + r; encoder row e of the chunk sounds slot e's tone.
struct Inputs {
    // Built for kSmall, so its buffers have that configuration's capacity; the lengths say how
    // many rows are in use.
    Nemotron3StreamingState state{kSmall};
    std::vector<float> chunk;
};

Inputs inputs() {
    Inputs in;
    // The lengths are below the capacities of 16 and 3 on purpose: a step that packed by capacity
    // would put the FIFO and chunk rows in the wrong places.
    in.state.spkcacheLength = 3;
    in.state.fifoLength = 2;
    for (std::int64_t r = 0; r < 3; ++r)
        for (std::int64_t s = 0; s < S; ++s)
            in.state.spkcache[static_cast<std::size_t>(r * D + s)] = s == r ? 6.0f : -10.0f;
    for (std::int64_t r = 0; r < 2; ++r)
        for (std::int64_t s = 0; s < S; ++s)
            in.state.fifo[static_cast<std::size_t>(r * D + s)] = s == 5 + r ? 6.0f : -10.0f;
    // The chunk's background is -16 where the cache and FIFO rows use -10, so a prediction also
    // tells which source its row came from.
    in.chunk.assign(static_cast<std::size_t>(kSmall.chunkMelFrames() * 128), -16.0f);
    // Eight mel frames make one encoder row, so frames 0 to 7 carry slot 0's tone, frames 8 to 15
    // slot 1's, and so on.
    for (std::int64_t m = 0; m < kSmall.chunkMelFrames(); ++m)
        in.chunk[static_cast<std::size_t>(m * 128 + testing::streaming::toneBand(static_cast<int>(m / 8)))] =
            6.0f;
    return in;
}

// The slot that speaks in each packed row (-1: none), for chunk rows valid up to `validChunkRows`.
std::vector<int> expectedSpeakers(std::int64_t validChunkRows) {
    std::vector<int> rows(23, -1);
    // Rows 0 to 2 come from the cache and rows 3 and 4 from the FIFO, whose rows name slots 5 and
    // 6. The chunk therefore starts at row 5, not at the combined capacity of 19.
    rows[0] = 0, rows[1] = 1, rows[2] = 2, rows[3] = 5, rows[4] = 6;
    for (std::int64_t e = 0; e < validChunkRows; ++e)
        rows[static_cast<std::size_t>(5 + e)] = static_cast<int>(e);
    return rows;
}

// Compares both resolutions with values derived from the speaker of each row. Rows from validRows
// on must be zero in both, so stale or masked content cannot pass. The size checks come first
// because the loops index by the fixed count of 23 rows.
void expectRows(const Nemotron3Models::Output& out, const std::vector<int>& speakers,
                std::int64_t validRows) {
    ASSERT_EQ(out.predictions.size(), 23u * S);
    ASSERT_EQ(out.highResPredictions.size(), 23u * 8 * S);
    for (std::int64_t r = 0; r < 23; ++r) {
        for (std::int64_t s = 0; s < S; ++s) {
            // Takes the speaking level for the row's own slot, otherwise the background of its
            // source: -10 for the five cache and FIFO rows, -16 for chunk rows.
            const float expected =
                r >= validRows
                    ? 0.0f
                    : activity(speakers[static_cast<std::size_t>(r)] == s ? 6.0f : (r < 5 ? -10.0f : -16.0f));
            ASSERT_NEAR(out.predictions[static_cast<std::size_t>(r * S + s)], expected, 1e-6)
                << r << " " << s;
            // The scripted graph lowers the eight fine steps of a row gradually, from the full
            // value at k = 0 to 25/32 of it at k = 7. Steps read in the wrong order would
            // therefore show up.
            for (std::int64_t k = 0; k < 8; ++k)
                ASSERT_NEAR(out.highResPredictions[static_cast<std::size_t>((r * 8 + k) * S + s)],
                            expected * (1.0f - static_cast<float>(k) / 32.0f), 1e-6);
        }
    }
}

TEST(Nemotron3ModelsTest, AMonolithicStepPacksCacheFifoAndChunkRows) {
    testing::TemporaryDirectory tmp("voxtil-nemotron3-models");
    auto models = loadSet(tmp.path(), kSmall);
    const auto in = inputs();
    // 17 valid mel frames: 3 valid encoder rows of 4.
    const auto out = models.run(in.chunk, 17, in.state, kSmall);
    EXPECT_EQ(out.chunkLength, 3);
    expectRows(out, expectedSpeakers(3), 8);
    // The chunk embeddings summarise each encoder row's bands: slot levels, then all 128 bands.
    ASSERT_EQ(out.chunkEmbeddings.size(), 4u * D);
    // Covers the fourth row as well, although 17 mel frames leave it out of the valid ones:
    // embeddings are returned for the whole chunk. Columns 0 to 7 hold slot levels and 8 to 135
    // the bands, so column 200 lies past both and is zero.
    for (std::int64_t e = 0; e < 4; ++e) {
        EXPECT_EQ(out.chunkEmbeddings[static_cast<std::size_t>(e * D + e)], 6.0f);
        EXPECT_EQ(out.chunkEmbeddings[static_cast<std::size_t>(e * D + (e + 1) % 8)], -16.0f);
        EXPECT_EQ(out.chunkEmbeddings[static_cast<std::size_t>(
                      e * D + 8 + testing::streaming::toneBand(static_cast<int>(e)))],
                  6.0f);
        EXPECT_EQ(out.chunkEmbeddings[static_cast<std::size_t>(e * D + 8 + 5)], -16.0f);
        EXPECT_EQ(out.chunkEmbeddings[static_cast<std::size_t>(e * D + 200)], 0.0f);
    }
    struct Case {
        std::int64_t melFrames, encoderFrames;
    };
    // A started group of eight mel frames counts as a whole encoder row: 0 gives 0, 9 gives 2 and
    // 32 gives 4.
    for (const auto c : {Case{0, 0}, Case{9, 2}, Case{32, 4}}) {
        SCOPED_TRACE(c.melFrames);
        EXPECT_EQ(models.run(in.chunk, c.melFrames, in.state, kSmall).chunkLength, c.encoderFrames);
    }
}

TEST(Nemotron3ModelsTest, ASplitStepPacksItsInputsAndAgreesWithTheMonolithicGraph) {
    testing::TemporaryDirectory tmp("voxtil-nemotron3-split");
    // The two sets go into separate subfolders so that neither overwrites the other's assets.
    auto monolithic = loadSet(tmp.path() / "m", kSmall);
    auto split = loadSet(tmp.path() / "s", kSmallSplit);
    ASSERT_TRUE(split.preEncodeProjection().has_value());
    EXPECT_FALSE(monolithic.preEncodeProjection().has_value());
    const auto in = inputs();
    const auto expected = monolithic.run(in.chunk, 17, in.state, kSmall);
    const auto out = split.runSplit(in.chunk, 17, in.state, kSmallSplit);
    EXPECT_EQ(out.chunkLength, 3);

    // "packed": 3 cache rows, 2 FIFO rows, 3 projected chunk rows, then zero rows.
    const auto& packed = *split.arrays().packedArray;
    // Reads the input array the split set still holds after its step, so this must come before
    // another run on the same set.
    const auto row = [&](std::int64_t r, std::int64_t c) {
        return static_cast<float>(packed.value({0, r, c}));
    };
    // A sample of columns: the first four are slot levels, loud in some rows and quiet in others,
    // and 100 lies in the band part of an embedding.
    for (std::int64_t c : {0, 1, 5, 6, 100}) {
        EXPECT_EQ(row(0, c), in.state.spkcache[static_cast<std::size_t>(c)]);
        EXPECT_EQ(row(2, c), in.state.spkcache[static_cast<std::size_t>(2 * D + c)]);
        EXPECT_EQ(row(3, c), in.state.fifo[static_cast<std::size_t>(c)]);
        EXPECT_EQ(row(4, c), in.state.fifo[static_cast<std::size_t>(D + c)]);
        for (std::int64_t e = 0; e < 3; ++e)
            EXPECT_NEAR(row(5 + e, c), expected.chunkEmbeddings[static_cast<std::size_t>(e * D + c)], 1e-5);
        for (std::int64_t r = 8; r < 23; ++r) EXPECT_EQ(row(r, c), 0.0f);
    }
    // The 3 cache, 2 FIFO and 3 chunk rows make 8 valid ones, with bias 0 and output mask 1. The
    // other 15 get a large negative but finite bias and mask 0. Both arrays have to switch at the
    // same row.
    for (std::int64_t r = 0; r < 23; ++r) {
        EXPECT_EQ(split.arrays().attnBiasArray->value({0, 0, 0, r}), r < 8 ? 0.0 : -30000.0);
        EXPECT_EQ(split.arrays().outputMaskArray->value({0, r, 0}), r < 8 ? 1.0 : 0.0);
    }
    // Scripted alike, both graphs predict the same rows and make the same embeddings.
    ASSERT_EQ(out.predictions.size(), expected.predictions.size());
    for (std::size_t i = 0; i < out.predictions.size(); ++i)
        ASSERT_NEAR(out.predictions[i], expected.predictions[i], 1e-5);
    for (std::size_t i = 0; i < out.highResPredictions.size(); ++i)
        ASSERT_NEAR(out.highResPredictions[i], expected.highResPredictions[i], 1e-5);
    ASSERT_EQ(out.chunkEmbeddings.size(), expected.chunkEmbeddings.size());
    for (std::size_t i = 0; i < out.chunkEmbeddings.size(); ++i)
        ASSERT_NEAR(out.chunkEmbeddings[i], expected.chunkEmbeddings[i], 1e-5);

    // The refusal depends on the loaded set and its configuration, not on the inputs, which ran
    // without trouble through the same set's run above.
    try {
        monolithic.runSplit(in.chunk, 17, in.state, kSmall);
        FAIL() << "a monolithic set ran a split step";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidState);
        EXPECT_STREQ(error.what(),
                     "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
    }
}

TEST(Nemotron3ModelsTest, OutputsReadTheSameThroughBuffersHalfFloatsAndWithout) {
    testing::TemporaryDirectory tmp("voxtil-nemotron3-readback");
    // Created before the sets are loaded, so the warning counts below cover the dense and
    // half-float steps too. A count of 1 then also shows that those steps had their buffers
    // accepted.
    testing::LogCapture log;
    const auto in = inputs();
    auto dense = loadSet(tmp.path() / "dense", kSmall);
    const auto expected = dense.run(in.chunk, 17, in.state, kSmall);
    // The buffers are padded to 16 values per row of 8: the readback skips the padding.
    EXPECT_TRUE(dense.usesOutputBackings());
    EXPECT_EQ(dense.arrays().predsBacking->strides()[1], 16);
    EXPECT_EQ(dense.arrays().predsBacking->dataType(), MLMultiArrayDataType::float32);

    td::Nemotron3BundleOptions half;
    half.fp16Outputs = true;
    auto fp16 = loadSet(tmp.path() / "half", kSmall, half);
    EXPECT_EQ(fp16.arrays().hiresBacking->dataType(), MLMultiArrayDataType::float16);
    const auto halfOut = fp16.run(in.chunk, 17, in.state, kSmall);
    // Just below 1, half floats are 1/2048 apart, so rounding a prediction costs at most about
    // 0.00024, well within this tolerance.
    for (std::size_t i = 0; i < expected.highResPredictions.size(); ++i)
        ASSERT_NEAR(halfOut.highResPredictions[i], expected.highResPredictions[i], 1e-3);
    // Embedding values reach a magnitude of 16, where half floats are 1/64 apart and rounding can
    // cost up to 0.0078. Hence the wider tolerance.
    for (std::size_t i = 0; i < expected.chunkEmbeddings.size(); ++i)
        ASSERT_NEAR(halfOut.chunkEmbeddings[i], expected.chunkEmbeddings[i], 1e-2);

    td::Nemotron3BundleOptions unbatched;
    unbatched.unbatchedOutputs = true;
    auto refusing = loadSet(tmp.path() / "unbatched", kSmall, unbatched);
    // The first step has its buffers refused and is repeated without them. The second must go
    // straight to running without buffers, which is why the warning may appear once and not twice.
    // The results are compared exactly, since both ways read the same float values.
    for (int step = 0; step < 2; ++step) {
        const auto out = refusing.run(in.chunk, 17, in.state, kSmall);
        EXPECT_EQ(out.predictions, expected.predictions);
        EXPECT_EQ(out.highResPredictions, expected.highResPredictions);
        EXPECT_EQ(out.chunkEmbeddings, expected.chunkEmbeddings);
    }
    EXPECT_FALSE(refusing.usesOutputBackings());
    EXPECT_EQ(log.count("WARN Nemotron3Models: Output backings rejected ("), 1u);
    EXPECT_EQ(log.count("); retrying without them"), 1u);

    td::Nemotron3BundleOptions noEmbeddings;
    // The set still loads without this output; its absence is reported when a step asks for it.
    noEmbeddings.omittedOutputs = {"chunk_pre_encode_embs"};
    auto missing = loadSet(tmp.path() / "missing", kSmall, noEmbeddings);
    try {
        missing.run(in.chunk, 17, in.state, kSmall);
        FAIL() << "a step without embeddings succeeded";
    } catch (const Nemotron3Error& error) {
        EXPECT_STREQ(error.what(),
                     "Nemotron 3 diarization inference failed: Missing chunk_pre_encode_embs output");
    }
}

// Three situations: an output that declares its type, one described without an array constraint,
// and one the description lacks entirely. The last two fall back to half floats.
TEST(Nemotron3ModelsTest, BuffersTakeTheDeclaredTypeOrHalfFloats) {
    platform::coreml::MLModelDescription description;
    platform::coreml::MLFeatureDescription declared;
    declared.multiArrayConstraint = platform::coreml::MLMultiArrayConstraint{};
    declared.multiArrayConstraint->dataType = MLMultiArrayDataType::float32;
    description.outputDescriptionsByName["speaker_preds"] = declared;
    description.outputDescriptionsByName["speaker_preds_10ms"] = platform::coreml::MLFeatureDescription{};
    EXPECT_EQ(Nemotron3Models::outputBufferType(description, "speaker_preds"), MLMultiArrayDataType::float32);
    EXPECT_EQ(Nemotron3Models::outputBufferType(description, "speaker_preds_10ms"),
              MLMultiArrayDataType::float16);
    EXPECT_EQ(Nemotron3Models::outputBufferType(description, "chunk_pre_encode_embs"),
              MLMultiArrayDataType::float16);
}

// Replaces the file's former contents. Binary mode keeps newline bytes within the floats from
// being translated on platforms that do so.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Nemotron3ModelsTest, BrokenFoldersFailWithTheirMessages) {
    testing::TemporaryDirectory tmp("voxtil-nemotron3-broken");
    // The damage functions capture these strings by reference, so they have to outlive the case
    // table.
    const auto silence = td::floatBytes(td::nemotron3SilenceEmbedding());
    const auto projection = td::floatBytes(td::nemotron3Projection());
    struct Case {
        const char* name;
        const Nemotron3Config* config;
        std::function<void(const fs::path&)> damage;
        std::string message;  // after the error's prefix, with "@" for the folder; empty: loads
    };
    // The sizes are chosen around whole floats. Cutting the silence to 2044 bytes leaves 511
    // values, which is refused, while two extra bytes make 2050, still 512 whole floats with an
    // ignored remainder. Dropping the first 4 bytes leaves the projection one value short.
    const Case cases[] = {
        {"short silence", &kSmall,
         [&](const fs::path& f) { writeBytes(f / "learnable_sil_emb.bin", silence.substr(0, 2044)); },
         "learnable_sil_emb.bin has 511 floats, expected 512"},
        {"two stray bytes", &kSmall,
         [&](const fs::path& f) { writeBytes(f / "learnable_sil_emb.bin", silence + "xy"); }, ""},
        {"no silence", &kSmall, [](const fs::path& f) { fs::remove(f / "learnable_sil_emb.bin"); },
         "Missing learnable_sil_emb.bin in @"},
        {"monolithic without projection", &kSmall,
         [](const fs::path& f) { fs::remove(f / "pre_encode_proj_t.bin"); }, ""},
        {"split without projection", &kSmallSplit,
         [](const fs::path& f) { fs::remove(f / "pre_encode_proj_t.bin"); },
         "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in @"},
        {"split with a short projection", &kSmallSplit,
         [&](const fs::path& f) { writeBytes(f / "pre_encode_proj_t.bin", projection.substr(4)); },
         "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in @"},
        {"no bundle", &kSmall, [](const fs::path& f) { fs::remove_all(f / "Small.mlmodelc"); },
         "Neither Small.mlmodelc nor its .mlpackage found at @"},
        {"package only", &kSmall,
         [](const fs::path& f) {
             // With the compiled bundle gone, the package of the same base name is the sole
             // source, so loading has to compile it.
             fs::remove_all(f / "Small.mlmodelc");
             td::Nemotron3BundleOptions options;
             options.geometry = td::geometryOf(kSmall);
             td::writeNemotron3Package(f / "Small.mlpackage", options);
         },
         ""},
        {"package only, program as text", &kSmall,
         [](const fs::path& f) {
             fs::remove_all(f / "Small.mlmodelc");
             td::Nemotron3BundleOptions options;
             options.geometry = td::geometryOf(kSmall);
             td::writeNemotron3Package(f / "Small.mlpackage", options,
                                       testing::BundleWriter::PackageForm::milText);
         },
         ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's damage from reaching the next.
        const fs::path folder = tmp.path() / std::to_string(index++);
        td::Nemotron3BundleOptions options;
        options.geometry = td::geometryOf(*c.config);
        options.split = c.config->splitGraph;
        td::writeNemotron3Folder(folder, *c.config, options);
        c.damage(folder);
        if (c.message.empty()) {
            const auto models = Nemotron3Models::load(*c.config, folder, MLComputeUnits::cpuOnly);
            EXPECT_EQ(models.silenceEmbedding(), td::nemotron3SilenceEmbedding());
            EXPECT_GE(models.compilationDuration(), 0.0);
            // Confirms that a set that loads despite its damage, including one compiled from a
            // package, still describes its fine-grained output.
            EXPECT_EQ(models.model()->modelDescription().outputDescriptionsByName.count("speaker_preds_10ms"),
                      1u);
            // A package is compiled elsewhere and not kept beside it.
            if (fs::exists(folder / "Small.mlpackage")) {
                EXPECT_FALSE(fs::exists(folder / "Small.mlmodelc"));
                // The model is in use while its compiled copy is already gone from disk, so
                // nothing later may rely on reading from this address.
                EXPECT_FALSE(fs::exists(models.model()->url()));
            }
            continue;
        }
        std::string expected = "Failed to load Nemotron 3 diarization model: " + c.message;
        // The folder is known at run time only, so its path is put in here. A message holds at
        // most one "@", and one replacement is enough.
        if (const auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, folder.string());
        try {
            Nemotron3Models::load(*c.config, folder, MLComputeUnits::cpuOnly);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const Nemotron3Error& error) {
            EXPECT_EQ(error.kind(), Nemotron3Error::Kind::modelLoadFailed);
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
}

}  // namespace
}  // namespace aurelon
