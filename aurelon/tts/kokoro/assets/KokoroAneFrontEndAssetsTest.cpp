/*
 * Runs the front-end downloads against a local hub and a temporary models folder, then compares
 * three things: the files on disk, the paths requested and the log lines. The fixture fills the
 * hub, and a test prepares the cache by hand, so what is requested shows exactly what the code
 * took to be missing. Injected faults separate the assets whose loss fails the call from those a
 * front end can do without. The last tests cover bundles that are present but incomplete.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "platform/crypto/Digest.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/FrontEndFakes.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using Downloader = KokoroAneResourceDownloader;

class KokoroAneFrontEndAssetsTest : public testing::HubTest {
protected:
    // Runs after the members are built, so the staging folder declared further down already
    // exists.
    KokoroAneFrontEndAssetsTest() { tk::serveFrontEndAssets(hub, staging.path()); }

    fs::path shared() const { return models / "kokoro"; }
    // Asks the production code for the folder, so the tests follow a change in the layout.
    fs::path repo(KokoroAneVariant variant) const {
        return Downloader::repositoryDirectory(variant, models.path());
    }

    std::vector<std::string> fetched() const { return tk::fetchedPaths(hub); }
    std::size_t fetchedBelow(const std::string& folder) const {
        std::size_t count = 0;
        // rfind from position 0 can match only at the start, which makes it a prefix test; each
        // match adds 1.
        for (const auto& path : fetched()) count += path.rfind(folder, 0) == 0;
        return count;
    }
    static void write(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the code under test looks.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Every Mandarin and Japanese file in place, the g2pW bundle included.
    void cacheRepositoryAssets() {
        const fs::path zh = repo(KokoroAneVariant::mandarin);
        // One byte will do, because the Mandarin downloads ask whether a file exists and don't
        // read it.
        for (const auto& name : {"pinyin_phrases.bin", "pinyin_single.bin"}) write(zh / "g2p" / name, "x");
        for (const auto& name : tk::jiebaTableNames()) write(zh / "g2p" / name, tk::jiebaTable(name));
        write(zh / "g2pw" / "vocab.txt", "x");
        write(zh / "g2pw" / "POLYPHONIC_CHARS.txt", tk::polyphonicChars());
        tk::writeG2pwBundle(zh);
        for (const auto& name : tk::japaneseAssetNames())
            write(repo(KokoroAneVariant::japanese) / "g2p" / name, "x");
    }
    // Rejects by throwing, which is what ensureJapaneseG2P expects of a check; returning means the
    // file is accepted.
    static Downloader::AssetCheck notEmpty() {
        return [](const std::string& name, const fs::path& file) {
            if (fs::file_size(file) == 0)
                throw KokoroAneError::modelNotLoaded("Japanese G2P asset " + name + " is empty");
        };
    }

    testing::TemporaryDirectory staging{"voxtil-kokoro-front-end"};
    testing::ScopedEnvironment ci{"CI", nullptr};
};

// Runs every ensure function of the front end over a full cache. A stray request or log line here
// would be repeated at each start of an engine whose files are in place.
TEST_F(KokoroAneFrontEndAssetsTest, AWarmCacheCostsNoRequestAndNoLogLine) {
    cacheRepositoryAssets();
    write(shared() / "us_lexicon_cache.json", "{}");
    write(shared() / "fr_lexicon_cache.json", "{}");
    testing::g2p::writeEnglishModelSet(shared());
    testing::g2p::writeMultilingualModelSet(shared());
    // Drops whatever the preparation logged, so that the last check sees the calls alone.
    logs.clear();

    const fs::path zh = repo(KokoroAneVariant::mandarin);
    EXPECT_EQ(Downloader::ensureMandarinG2P(zh), zh / "g2p");
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh), zh / "g2p");
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), zh / "g2pw");
    EXPECT_EQ(Downloader::ensureJapaneseG2P(repo(KokoroAneVariant::japanese), notEmpty()),
              repo(KokoroAneVariant::japanese) / "g2p");
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models.path(), false), shared());
    EXPECT_EQ(Downloader::ensureLexiconCache("fr_lexicon_cache.json", models.path()),
              shared() / "fr_lexicon_cache.json");
    Downloader::ensureG2PAssets(models.path(), [](const DownloadProgress&) { ADD_FAILURE() << "progress"; });
    Downloader::ensureMultilingualG2PAssets(models.path());

    EXPECT_TRUE(hub.requests().empty());
    // front() is evaluated only when the expectation fails, and then there is a first line to
    // show.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST_F(KokoroAneFrontEndAssetsTest, OnlyTheMissingPinyinFileIsFetchedWithOneLineEach) {
    const fs::path zh = repo(KokoroAneVariant::mandarin);
    // Differs from what the hub serves, so an overwritten file would show in the check below.
    write(zh / "g2p" / "pinyin_phrases.bin", "kept");
    bool progressed = false;

    EXPECT_EQ(Downloader::ensureMandarinG2P(zh, [&](const DownloadProgress&) { progressed = true; }),
              zh / "g2p");

    EXPECT_EQ(fetched(), std::vector<std::string>{"ANE-zh/assets/pinyin_single.bin"});
    EXPECT_EQ(testing::readText(zh / "g2p" / "pinyin_single.bin"), tk::singlesFile(tk::sampleSingles()));
    EXPECT_EQ(testing::readText(zh / "g2p" / "pinyin_phrases.bin"), "kept");
    EXPECT_EQ(logs.count("Downloading Mandarin G2P asset 'pinyin_single.bin' from " + tk::remotePath() +
                         "/ANE-zh/assets/..."),
              1u);
    // The sample is smaller than 1024 bytes, so whole kilobytes come to 0.
    EXPECT_EQ(logs.count("INFO KokoroAneResourceDownloader: Cached pinyin_single.bin (0 KB)"), 1u);
    // One such line in total means the cached file wasn't announced either.
    EXPECT_EQ(logs.count("Downloading"), 1u);
    // ensureMandarinG2P takes a progress handler but doesn't call it.
    EXPECT_FALSE(progressed);
}

TEST_F(KokoroAneFrontEndAssetsTest, RequiredMandarinFilesFailWithTheFetchError) {
    // Hits the second file of the row, so the first has been stored by the time the error comes
    // up.
    hub.injectFault("pinyin_single.bin", testing::LocalHub::Fault::httpStatus(404));
    try {
        Downloader::ensureMandarinG2P(repo(KokoroAneVariant::mandarin));
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& error) {
        // The downloader's own error arrives unwrapped, with its status and the row's description
        // of the file.
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.description(), "Mandarin G2P asset pinyin_single.bin");
    }
    // The file handled before the failure stays for the next call.
    EXPECT_TRUE(fs::exists(repo(KokoroAneVariant::mandarin) / "g2p" / "pinyin_phrases.bin"));
    EXPECT_FALSE(fs::exists(repo(KokoroAneVariant::mandarin) / "g2p" / "pinyin_single.bin"));
}

// The fault sits on the middle of three tables, which shows both sides of a failure: the start
// table is kept and the emit table is never tried.
TEST_F(KokoroAneFrontEndAssetsTest, AJiebaTableMissingOnTheHubSwitchesSegmentationOffAndKeepsEarlierTables) {
    const fs::path zh = repo(KokoroAneVariant::mandarin);
    hub.injectFault("jieba_hmm_trans.bin", testing::LocalHub::Fault::httpStatus(404));

    // Tests the optional, not the path: false means no folder was returned.
    EXPECT_FALSE(Downloader::ensureMandarinJiebaHmm(zh));
    EXPECT_EQ(
        logs.count("WARN KokoroAneResourceDownloader: Jieba HMM asset 'jieba_hmm_trans.bin' unavailable "
                   "(Unexpected response (status 404) while downloading jieba HMM asset "
                   "jieba_hmm_trans.bin); HMM segmentation disabled."),
        1u)
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(fs::exists(zh / "g2p" / "jieba_hmm_start.bin"));
    EXPECT_FALSE(fs::exists(zh / "g2p" / "jieba_hmm_emit.bin"));

    // The next call fetches only what is still missing.
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh), zh / "g2p");
    // The start table is absent from the list because the first call stored it. The order is that
    // of the row.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"ANE-zh/assets/jieba_hmm_trans.bin",
                                                   "ANE-zh/assets/jieba_hmm_emit.bin"}));
}

TEST_F(KokoroAneFrontEndAssetsTest, G2pwNeedsItsBundleBesideTheFetchedFiles) {
    const fs::path zh = repo(KokoroAneVariant::mandarin);
    // Both files arrive, yet the answer is nullopt because the bundle has not been put there.
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(zh));
    const fs::path bundle = zh / "g2pw" / "g2pw.mlmodelc";
    EXPECT_EQ(logs.count("INFO KokoroAneResourceDownloader: g2pW CoreML bundle missing at " +
                         bundle.string() + " \u2014 Mandarin G2P will run dict-only"),
              1u);
    // The two files were fetched before the bundle was found missing, so the next call has nothing
    // left to download.
    EXPECT_EQ(fetchedBelow("ANE-zh/g2pw/"), 2u);

    tk::writeG2pwBundle(zh);
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), zh / "g2pw");

    // A file the hub cannot give is an info line, not an error.
    fs::remove(zh / "g2pw" / "vocab.txt");
    // The bundle is now in place, so the missing vocabulary alone has to make the call give up.
    hub.injectFault("g2pw/vocab.txt", testing::LocalHub::Fault::httpStatus(500));
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(zh));
    EXPECT_EQ(
        logs.count("INFO KokoroAneResourceDownloader: g2pW asset 'vocab.txt' unavailable (Unexpected "
                   "response (status 500) while downloading Mandarin g2pW asset vocab.txt) \u2014 Mandarin "
                   "G2P will run dict-only"),
        1u);
}

TEST_F(KokoroAneFrontEndAssetsTest, ARejectedJapaneseFileIsFetchedAgain) {
    const fs::path ja = repo(KokoroAneVariant::japanese);
    for (const auto& name : tk::japaneseAssetNames()) write(ja / "g2p" / name, "cached");
    // Overwrites one of the five files with nothing, the one case notEmpty rejects.
    write(ja / "g2p" / "ja_words.txt", "");

    EXPECT_EQ(Downloader::ensureJapaneseG2P(ja, notEmpty()), ja / "g2p");

    EXPECT_EQ(fetched(), std::vector<std::string>{"ANE-ja/assets/ja_words.txt"});
    EXPECT_EQ(testing::readText(ja / "g2p" / "ja_words.txt"), "がっこう\n");
    // The reason in brackets is the whole text of the check's error, so the file name appears
    // twice in the line.
    EXPECT_EQ(
        logs.count("WARN KokoroAneResourceDownloader: Cached Japanese G2P asset 'ja_words.txt' rejected "
                   "(KokoroAne model 'Japanese G2P asset ja_words.txt is empty' not loaded. Call "
                   "initialize() first.); re-downloading"),
        1u)
        << ::testing::PrintToString(logs.lines());
    // Accepted files keep their cached bytes; a rejected neighbour doesn't refresh the whole set.
    EXPECT_EQ(testing::readText(ja / "g2p" / "sys.dic"), "cached");
}

TEST_F(KokoroAneFrontEndAssetsTest, AJapaneseFileStillRejectedAfterAFreshCopyIsRemovedAndNamed) {
    const fs::path ja = repo(KokoroAneVariant::japanese);
    // Judges by name, whatever the contents, so the fresh copy is refused as well. The type of the
    // exception doesn't matter, since the downloader catches any.
    const auto rejectsSysDic = [](const std::string& name, const fs::path&) {
        if (name == "sys.dic") throw std::runtime_error("MeCab dictionary sys.dic has version 101");
    };
    try {
        Downloader::ensureJapaneseG2P(ja, rejectsSysDic);
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::downloadFailed);
        // The message has to carry both the file's name and the check's own reason.
        EXPECT_NE(std::string(error.what()).find("Japanese G2P asset sys.dic"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("version 101"), std::string::npos) << error.what();
    }
    // Left in place, the refused copy would be found again by the next call.
    EXPECT_FALSE(fs::exists(ja / "g2p" / "sys.dic"));
    // Nothing was cached, so this is the one fresh fetch. sys.dic is first in the list, and the
    // failure ends the call before the other four are requested.
    EXPECT_EQ(fetched(), std::vector<std::string>{"ANE-ja/assets/sys.dic"});
}

TEST_F(KokoroAneFrontEndAssetsTest, LexiconsComeFromTheRepositoryTop) {
    EXPECT_EQ(Downloader::ensureLexiconCache("fr_lexicon_cache.json", models.path()),
              shared() / "fr_lexicon_cache.json");
    EXPECT_EQ(testing::readText(shared() / "fr_lexicon_cache.json"), tk::frenchLexiconJson());

    // True selects the British lexicon. The result is the folder, where ensureLexiconCache above
    // gave the file.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models.path(), true), shared());
    EXPECT_EQ(fetched(), (std::vector<std::string>{"fr_lexicon_cache.json", "gb_lexicon_cache.json"}));
    // Only the variant asked for is fetched; the American lexicon stays absent.
    EXPECT_FALSE(fs::exists(shared() / "us_lexicon_cache.json"));
    EXPECT_EQ(logs.count("Downloading gb_lexicon_cache.json\u2026"), 1u);

    // A lexicon the hub cannot give is an error for French and Spanish, leaving nothing behind.
    hub.injectFault("es_lexicon_cache.json", testing::LocalHub::Fault::cutShort(5));
    EXPECT_ANY_THROW(Downloader::ensureLexiconCache("es_lexicon_cache.json", models.path()));
    // A transfer that breaks off must not leave a file under the final name, as its existence
    // alone would make it count as cached.
    EXPECT_FALSE(fs::exists(shared() / "es_lexicon_cache.json"));
}

TEST_F(KokoroAneFrontEndAssetsTest, WithTheHubDownTheEnglishLexiconIsAbsentAfterOneWarning) {
    // Points the registry at a place where no hub answers, so the connection itself fails and not
    // just one file.
    ModelRegistry::setBaseURL("http://127.0.0.1:1");
    EXPECT_FALSE(Downloader::ensureEnglishLexicon(models.path(), false));
    // Exactly one warning in all; the next two lines tie it to the lexicon and to the fallback.
    EXPECT_EQ(logs.count("WARN"), 1u);
    EXPECT_EQ(logs.count("WARN KokoroAneResourceDownloader: English lexicon cache unavailable ("), 1u);
    EXPECT_EQ(logs.count(") \u2014 falling back to BART G2P only"), 1u);
}

TEST_F(KokoroAneFrontEndAssetsTest, OnlyTheIncompleteMultilingualBundleIsFetched) {
    testing::g2p::writeMultilingualModelSet(shared());
    // The bundle's folder and its other files stay, so a check of the folder alone would call it
    // complete.
    fs::remove(shared() / "MultilingualG2PEncoder.mlmodelc" / "weights" / "weight.bin");

    Downloader::ensureMultilingualG2PAssets(models.path(), {}, &clock);

    // One request, although the bundle has several files: those already present are not fetched
    // again.
    EXPECT_EQ(fetchedBelow("MultilingualG2PEncoder.mlmodelc/"), 1u);
    EXPECT_EQ(fetchedBelow("MultilingualG2PDecoder.mlmodelc/"), 0u);
    EXPECT_TRUE(fs::exists(shared() / "MultilingualG2PEncoder.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_EQ(logs.count("INFO KokoroAneResourceDownloader: Downloading MultilingualG2PEncoder.mlmodelc from "
                         "HuggingFace..."),
              1u);
}

// A transfer cut short in a network's weights leaves all three names in place, the weights as
// "<file>.partial" with the hub's validator beside it: the set is fetched again and the weights
// resumed, where the set was found complete and the network failed to load at every use.
TEST_F(KokoroAneFrontEndAssetsTest, AnEnglishNetworkCutShortIsResumed) {
    testing::g2p::writeEnglishModelSet(shared());
    const fs::path weight = shared() / "G2PEncoder.mlmodelc" / "weights" / "weight.bin";
    const std::string whole = testing::readText(weight);
    // Makes sure that half of the file is neither nothing nor all of it.
    ASSERT_GT(whole.size(), 2u);
    const fs::path partial = weight.string() + ".partial";
    // For a file of 9 bytes this keeps 4, and the request below must then ask for "bytes=4-".
    const std::size_t kept = whole.size() / 2;
    write(partial, whole.substr(0, kept));
    // The validator is the quoted first 32 digits of the digest of the whole file, not of the kept
    // half, as it identifies what the hub serves.
    write(FileDownloader::validatorFile(partial),
          "\"" + platform::crypto::Digest::sha256Hex(whole).substr(0, 32) + "\"");
    // From here on the weights exist only under the partial name, as after a broken transfer.
    fs::remove(weight);

    Downloader::ensureG2PAssets(models.path(), {}, &clock);

    // Equal to the original, so the resumed rest was joined to the kept half without gap or
    // overlap.
    EXPECT_EQ(testing::readText(weight), whole);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(logs.count("INFO KokoroAneResourceDownloader: Downloading shared kokoro G2P assets from "
                         "HuggingFace..."),
              1u);
    const auto sent = hub.requests("/G2PEncoder.mlmodelc/weights/weight.bin");
    ASSERT_EQ(sent.size(), 1u);
    // An open-ended range from the first byte not yet held shows that the kept half wasn't sent
    // again.
    EXPECT_EQ(sent[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
    // The other network was complete, so the download of the set asks for none of its files.
    EXPECT_EQ(fetchedBelow("G2PDecoder.mlmodelc/"), 0u);
}

TEST_F(KokoroAneFrontEndAssetsTest, AMissingG2PVocabularyBringsTheWholeEnglishSet) {
    testing::g2p::writeEnglishModelSet(shared());
    // A single small file is missing while the networks are intact, which is enough to fail the
    // check of the set.
    fs::remove(shared() / "g2p_vocab.json");

    Downloader::ensureG2PAssets(models.path(), {}, &clock);

    EXPECT_TRUE(fs::exists(shared() / "g2p_vocab.json"));
    EXPECT_EQ(logs.count("INFO KokoroAneResourceDownloader: Downloading shared kokoro G2P assets from "
                         "HuggingFace..."),
              1u);
    EXPECT_EQ(fetchedBelow("g2p_vocab.json"), 1u);
    // The multilingual bundles live in the same shared folder but are not part of this set.
    EXPECT_EQ(fetchedBelow("Multilingual"), 0u);
}

}  // namespace
}  // namespace aurelon
