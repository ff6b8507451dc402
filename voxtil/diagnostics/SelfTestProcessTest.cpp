// The diagnostic modes as a developer runs them: the built executable as a process of its own, in a
// private home, against servers on 127.0.0.1 that the test starts.

#include <gtest/gtest.h>


#include "testing/app/ModeProcessTestSupport.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hub/LocalHub.h"
#include "testing/llama/TinyLlama.h"
#include "testing/openai/OpenAIServer.h"
#include "testing/parakeet/ParakeetHub.h"
#include "voxtil/cleanup/HubCleanupModelStore.h"
#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {
namespace {

using modetest::ModeProcess;
using modetest::withoutTimes;
using Lines = std::vector<std::string>;

TEST(SelfTestProcessTest, PolishTestRunsItsScriptAgainstTheGivenAddress) {
    testing::OpenAIServer server;
    ModeProcess process;
    // The mode must work without a keyring, because it brings its own placeholder key.
    process.withoutKeyring();
    const auto outcome = process.run({"--polishtest", server.baseURL()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto& samples = SelfTest::sampleTexts();
    // Output is split at line breaks here, so a sample's in and out parts are two entries, where
    // the in-process test sees one printed string.
    EXPECT_EQ(withoutTimes(outcome.lines()),
              (Lines{"warm_ms=#", "pieces=2 words=[34, 30] first_piece_stable_when_text_grows=true",
                     "all_pieces_in_parallel_ms=#", "ms=# in:  " + samples[0], "       out: " + samples[0],
                     "ms=# in:  " + samples[1], "       out: " + testing::OpenAIServer::polished(samples[1]),
                     "ms=# in:  " + samples[2], "       out: " + samples[2], "ms=# in:  " + samples[3],
                     "       out: " + samples[3]}));
    for (const auto& request : server.requests("/chat/completions"))
        EXPECT_EQ(request.header("Authorization"), "Bearer demo-tok");
}

TEST(SelfTestProcessTest, CasesModesFailOnAnUnreadableFileOrWithoutAKey) {
    ModeProcess process;
    process.withoutKeyring();
    // The number in place of a string id is what makes this file unreadable.
    const auto unreadable = process.home().write("bad.json", R"([{"id": 1, "text": "x"}])");
    const auto good = process.home().write("cases.json", R"([{"id": "a", "text": "hello there"}])");
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // Two rows fix the order of checks. An unreadable file is named even though the key is absent
    // too, and likewise when the model path leads nowhere. The last row leaves out the model
    // argument and so shows the default path in the support directory.
    const Case cases[] = {
        {{"--polishcases", unreadable.string()}, "could not read the cases file\n"},
        {{"--polishcases", (process.home() / "missing.json").string()}, "could not read the cases file\n"},
        {{"--polishcases", good.string()}, "no API key stored\n"},
        {{"--polishbench"}, "no API key stored\n"},
        {{"--localtest", unreadable.string(), "/nowhere/model.gguf"}, "could not read the cases file\n"},
        {{"--localtest", good.string(), "/nowhere/model.gguf"}, "could not load the model at /nowhere/model.gguf\n"},
        {{"--localtest", good.string()},
         "could not load the model at " + (process.supportDirectory() / "Models" / "cleanup-1-q8_0.gguf").string() +
             "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const auto outcome = process.run(c.arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        // The reason is on standard error, where a failing command says why; standard output stays clean.
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(SelfTestProcessTest, LocalTestCleansEveryCaseWithTheGivenModel) {
    // A process with a home of its own, so the model and cases written below do not touch the
    // developer's files.
    ModeProcess process;
    // After the prompt's final ":" this model says " Hello there." and stops.
    const std::string wordStart = "\u2581";
    testing::TinyLlama::Spec spec;
    spec.words = {"text", "Hello", "there"};
    // Each entry names the token that follows another, so the reply is a fixed chain: Hello,
    // there, a full stop, then the end token. The mark in front of a word is the SentencePiece
    // sign for a preceding space.
    spec.successors = {
        {":", wordStart + "Hello"}, {wordStart + "Hello", wordStart + "there"}, {wordStart + "there", "."}, {".", "</s>"}};
    const auto model = process.home() / "tiny.gguf";
    testing::TinyLlama::write(model, spec);
    // The model replies with the same words to each text. They pass for the greeting and are
    // rejected for the second case, which shows the checks at work. The blank text is still a case
    // and is rejected as well, while the entry without an id is skipped.
    const auto cases = process.home().write("cases.json", R"([
        {"id": "greeting", "text": "hello there"},
        {"id": "other", "text": "good morning everyone"},
        {"text": "no id"},
        {"id": "blank", "text": "  \n  "}
    ])");

    const auto outcome = process.run({"--localtest", cases.string(), model.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const Lines lines = outcome.lines();
    // One heading, two lines for each of the three measured cases, and the summary.
    ASSERT_EQ(lines.size(), 8u) << outcome.out;
    // The summary is left out here because its memory figure differs from run to run and is
    // checked by range below.
    EXPECT_EQ(withoutTimes(Lines(lines.begin(), lines.end() - 1)),
              (Lines{"===== on-device, in the app: load_and_warm_ms=#", "[greeting] ms median=# max=#",
                     "    out: Hello there.", "[other] ms median=# max=#",
                     "    out: (rejected by the checks, text kept as spoken)", "[blank] ms median=# max=#",
                     "    out: (rejected by the checks, text kept as spoken)"}));
    // The cases other and blank are rejected, and the total of four includes the entry without an
    // id.
    const std::string prefix = "SUMMARY in_app: median_ms=# slowest_ms=# rejected=2/4 peak_memory_mb=";
    const std::string summary = withoutTimes(lines.back());
    ASSERT_EQ(summary.substr(0, prefix.size()), prefix) << lines.back();
    // Whole mebibytes of a process that loaded a model: more than nothing, far less than KiB would read.
    const long peak = std::stol(summary.substr(prefix.size()));
    EXPECT_GT(peak, 1);
    // The bound is 24,576. A process of 50 MiB read as KiB would show 51,200 and fail.
    EXPECT_LT(peak, 24 * 1024);
}

TEST(SelfTestProcessTest, DownloadTestWithTheModelInPlaceEndsAtOnce) {
    ModeProcess process;
    // The application's own model folder, where a file of the published size counts as installed (a
    // folder named from the environment is hashed too), so a sparse file of that size will do.
    const auto folder = process.supportDirectory() / "Models";
    std::filesystem::create_directories(folder);
    {
        // Creates an empty file and closes it at the end of the block, since resize_file needs a
        // file that exists.
        std::ofstream file(folder / "cleanup-1-q8_0.gguf");
    }
    std::filesystem::resize_file(folder / "cleanup-1-q8_0.gguf", HubCleanupModelStore::modelSize);
    // Set so that a download started by mistake would turn to this loopback address and not to the
    // real model.
    process.set("VOXTIL_TEST_MODEL_URL", "http://127.0.0.1:9/never-asked");

    const auto outcome = process.run({"--downloadtest"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The two states follow each other directly: a progress line between them would mean that a
    // download had begun.
    EXPECT_EQ(outcome.out, "start state=installed to=" + (folder / "cleanup-1-q8_0.gguf").string() +
                               "\nend state=installed installed_check=true\n");
}

TEST(SelfTestProcessTest, DownloadTestShowsAFailedDownloadAndFails) {
    testing::LocalHub hub;
    // The name is the expected one but the content is not, so the transfer can succeed and the
    // check of the file must refuse it.
    hub.addFile("parlanto/cleanup-1-gguf", "cleanup-1-q8_0.gguf", "not the published model");
    const std::string route = hub.baseURL() + "/parlanto/cleanup-1-gguf/resolve/main/cleanup-1-q8_0.gguf";
    struct Case {
        std::string url;
        std::string message;
    };
    // The first address delivers the wrong content, the second names a file the hub was never
    // given. They differ in the message alone, and the other expected lines are shared.
    const Case cases[] = {
        {route, HubCleanupModelStore::mismatchMessage},
        {hub.baseURL() + "/parlanto/cleanup-1-gguf/resolve/main/missing.gguf", HubCleanupModelStore::serverMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new process and home for each case, so nothing from the first attempt can affect the
        // second.
        ModeProcess process;
        const auto folder = process.home() / "scratch-models";
        process.set("VOXTIL_TEST_MODEL_DIR", folder.string());
        process.set("VOXTIL_TEST_MODEL_URL", c.url);
        const auto outcome = process.run({"--downloadtest"});
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        const std::string failed = "failed(\"" + c.message + "\")";
        // The failure shows twice, as the last progress state and again in the closing line, next
        // to the installed check.
        EXPECT_EQ(outcome.lines(), (Lines{"start state=missing to=" + (folder / "cleanup-1-q8_0.gguf").string(),
                                          "downloading 0%", "verifying", failed,
                                          "end state=" + failed + " installed_check=false"}));
        // A refused download must leave nothing under the model's final name, where it could be
        // taken for the real one.
        EXPECT_FALSE(std::filesystem::exists(folder / "cleanup-1-q8_0.gguf"));
    }
}

// The real recogniser, downloaded from a local hub serving a scripted model set that hears "good day".
TEST(SelfTestProcessTest, SelfTestTranscribesEachFileWithTheChosenModel) {
    testing::LocalHub hub;
    testing::TemporaryDirectory staging("parakeet-staging");
    namespace tp = testing::parakeet;
    // The UTF-8 bytes of U+2581, the same word mark as in the tiny language model above.
    const std::string marker = "\xE2\x96\x81";
    tp::ModelSetScript script;
    // The ids join the two lists: 21 is spelled as good and 22 as day, each opening a new word.
    script.tokens = {{21, 2, 1}, {22, 5, 1}};
    script.pieces = {{21, marker + "good"}, {22, marker + "day"}};
    tp::serveModelSet(hub, staging.path(), tp::ModelVersion::wren3Clean, script);

    ModeProcess process;
    // Sends the model download to the local hub, so the test needs no outside network.
    process.set("REGISTRY_URL", hub.baseURL());
    // Written before the run so that the replacement shows in the output: the raw line keeps the
    // words as heard, and the new line and mid line carry Good Day Inc.
    process.home().write("data/Voxtil/dictionary.txt", "good day => Good Day Inc\n");
    const auto wav = process.home() / "short.wav";
    // 32,000 samples at 16,000 per second make the audio_s=2.0 expected below. The sound is a
    // constant level, and the words come from the script.
    testing::writeWav16(wav, std::vector<float>(32'000, 0.05f), 16'000);

    const auto outcome = process.run({"--selftest", wav.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(withoutTimes(outcome.lines()),
              (Lines{"model=wren3Clean load_and_warm_ms=#",
                     "clip=short.wav audio_s=2.0 decode_ms=# decode_after_streaming_ms=# reused_windows=0 same_text=true",
                     "  screen terms: []", "  raw:      good day", "  new line: Good Day Inc", "  mid line:  Good Day Inc"}));

    // The hub serves no CTC pair: the vocabulary model does not load, the vocabulary line says so
    // and boosting stays off.
    process.set("VOXTIL_TERMS", "Kubernetes, Lisinopril,");
    const auto missing = process.home() / "missing.wav";
    // The same clip stands on both sides of a path that does not exist, which shows whether the
    // run goes on after a failure.
    const auto boosted = process.run({"--selftest", wav.string(), missing.string(), wav.string()});
    EXPECT_EQ(boosted.status, 1) << boosted.err;
    const Lines lines = withoutTimes(boosted.lines());
    // One model line, two on the vocabulary, two boosted and five for the clip. The clip after the
    // bad path adds nothing, so the run ends at the first file that fails.
    ASSERT_EQ(lines.size(), 1u + 2u + 2u + 5u) << boosted.out;
    EXPECT_EQ(lines[1], "vocabulary_model_loaded=false load_ms=#");
    EXPECT_EQ(lines[2], "vocabulary_prepare_ms=# terms=2");
    // Nothing is replaced in either boosted pass, as expected with the vocabulary model not
    // loaded.
    EXPECT_EQ(lines[3], "  boosted (first) ms=# replaced=[]: Good day");
    EXPECT_EQ(lines[4], "  boosted (second) ms=# replaced=[]: Good day");
    // The lines of the first clip stay on standard output, and the reason for the failure goes to
    // standard error.
    EXPECT_NE(boosted.err.find("selftest failed: "), std::string::npos) << boosted.err;
}

}  // namespace
}  // namespace voxtil
