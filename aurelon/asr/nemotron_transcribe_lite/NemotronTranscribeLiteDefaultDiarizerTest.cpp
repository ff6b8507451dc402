/*
 * Runs speaker-attributed transcription with no diarizer passed to the manager, so the built-in
 * Nemotron 3 one has to fetch its model set from the test hub. The fixture publishes that set,
 * writes a recogniser whose CTC head speaks a fixed script, and points the data home at a
 * temporary directory. The tests then check which slot each word gets, where the download lands,
 * that a second call needs no hub, and how a damaged file is reported.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteDiarizer.h"
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteManager.h"
#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"
#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/foundation/Directories.h"
#include "testing/diarizer/Nemotron3Hub.h"
#include "testing/diarizer/SortformerAudio.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron_lite/NemotronLiteModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
namespace tl = testing::nemotron_lite;
using platform::coreml::MLComputeUnits;

// The recogniser's own diarizer: the Nemotron 3 whole-recording set, fetched from the hub into the
// default models root on first use.
class NemotronTranscribeLiteDefaultDiarizerTest : public testing::HubTest {
protected:
    NemotronTranscribeLiteDefaultDiarizerTest() {
        // The repository must be on disk before the hub is told to serve it. The script index is a
        // CTC step of 0.04 s, so step 30 is 30 x 0.04 = 1.2 s.
        td::writeNemotron3Repository(published.path(), Nemotron3Config::offline());
        td::serveNemotron3OnHub(hub, published.path());
        std::vector<std::int32_t> script(1200, tl::kBlank);
        script[4] = 300;   // 0.16 s
        script[30] = 301;  // 1.2 s
        script[60] = 302;  // 2.4 s
        tl::writeModelSet(lite.path(), {.ctc = tl::CtcMode::script, .script = script});
    }

    testing::TemporaryDirectory published{"voxtil-lite-nemotron3-published"};
    testing::TemporaryDirectory lite{"voxtil-lite-set"};
    testing::TemporaryDirectory dataHome{"voxtil-lite-data-home"};
    // Takes the path of dataHome, so it must be declared after it. Members are destroyed in
    // reverse order, which ends the override while the directory still exists.
    platform::foundation::ScopedDirectoryOverride home{platform::foundation::Directories::Kind::dataHome,
                                                       dataHome.path()};
};

TEST_F(NemotronTranscribeLiteDefaultDiarizerTest, WordsTakeTheSlotsOfTheDownloadedDiarizer) {
    NemotronTranscribeLiteManager manager(
        NemotronTranscribeLiteModels::load(lite.path(), MLComputeUnits::cpuOnly));
    // Slot 6 talks for the first 2.2 s, slot 1 from then on.
    const auto audio = td::speakerAudio(4.5, {{0.0, 2.2, 6}, {2.2, 4.5, 1}});
    const auto result = manager.transcribeWithSpeakers(audio, MLComputeUnits::cpuOnly);
    ASSERT_EQ(result.words.size(), 3u);
    // The words at 0.16 s and 1.2 s lie in the stretch of slot 6; the one at 2.4 s comes after the
    // change at 2.2 s.
    EXPECT_EQ(result.words[0].speaker, 6);
    EXPECT_EQ(result.words[1].speaker, 6);
    EXPECT_EQ(result.words[2].speaker, 1);
    ASSERT_TRUE(result.timings.diarizerSeconds);

    const fs::path folder =
        dataHome.path() / "Aurelon" / "Models" / Repo(Repo::nemotron3Diarization).folderName();
    EXPECT_TRUE(fs::exists(folder / "monolithic/v2/Nemotron3Diarizer_offline.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / ".aurelon-nemotron3-weights"));
    EXPECT_FALSE(hub.requests("/resolve/").empty());

    // The next call finds the set in place and asks nothing of the hub.
    hub.clearRequests();
    // The diarizer keeps no models between calls, so this call loads them again, from the folder
    // checked above.
    EXPECT_EQ(manager.transcribeWithSpeakers(audio, MLComputeUnits::cpuOnly).words, result.words);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(NemotronTranscribeLiteDefaultDiarizerTest, ABrokenDownloadSurfacesAsTheDiarizersError) {
    // Replaces one published file with 2044 bytes, which is 511 floats of 4 bytes, one short of
    // the 512 the loader expects.
    hub.addFile(Repo(Repo::nemotron3Diarization).remotePath(), "learnable_sil_emb.bin",
                std::string(2044, '\0'));
    NemotronTranscribeLiteManager manager(
        NemotronTranscribeLiteModels::load(lite.path(), MLComputeUnits::cpuOnly));
    try {
        // Three seconds are long enough to transcribe, so the error that comes out is the
        // diarizer's, rethrown when the manager collects its result.
        manager.transcribeWithSpeakers(td::speakerAudio(3.0, {}), MLComputeUnits::cpuOnly);
        FAIL() << "no error";
    } catch (const Nemotron3Error& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, "
                     "expected 512");
    }
}

}  // namespace
}  // namespace aurelon
