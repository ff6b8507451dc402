// ensure() of a complete English version-3 release folder of about 300 MB with the network off: the
// manifest, every selected manifest file, the cached base listing's files, the vocabulary and the
// default voice are mapped and hashed, and no request is made (offline mode would refuse one). The
// budget is 1.5 s per call; the peak growth of anonymous memory is reported too (budget 32 MB: the
// files are mapped, not copied). The folder takes about 300 MB of disk while the benchmark runs.
// A second benchmark downloads a release with one large file from the local hub and reports the
// peak growth of anonymous memory against its budget (the largest file plus 32 MB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3PinnedAssets.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/LocalHub.h"
#include "testing/kokoro/KokoroFiles.h"
#include "testing/kokoro/KokoroV3Release.h"
#include "bench/ResidentMemory.h"

namespace {

namespace fs = std::filesystem;
using Assets = aurelon::KokoroAneV3PinnedAssets;
using platform::crypto::Digest;

constexpr std::size_t kManifestWeight = std::size_t{16} << 20;  // 18 packages: 288 MB
constexpr std::size_t kBaseWeight = std::size_t{2} << 20;       // 6 packages: 12 MB

using residentmemory::anonymousBytes;
using residentmemory::PeakSampler;

std::string filled(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(seed + i / 4096);
    return bytes;
}

// Writes the complete folder and returns the release that pins it.
aurelon::KokoroAneV3Release writeRelease(const fs::path& models) {
    aurelon::KokoroAneV3Release release;
    release.release = std::string(40, 'a');
    release.baseRevision = std::string(40, 'b');
    release.vocoderRevision = std::string(40, 'c');
    release.repository = "owner/kokoro";
    release.folder = "kokoro";
    const fs::path root = models / release.folder / "ANE-v3" / release.release / "en";
    const auto put = [&](const std::string& relative, const std::string& bytes) {
        fs::create_directories((root / relative).parent_path());
        platform::foundation::writeFileAtomically(root / relative, bytes);
    };

    nlohmann::json files = nlohmann::json::array();
    int seed = 0;
    const auto addManifestFile = [&](const std::string& path, const std::string& bytes) {
        put(path, bytes);
        files.push_back({{"path", path}, {"bytes", bytes.size()}, {"sha256", Digest::sha256Hex(bytes)}});
    };
    for (const std::string& package : Assets::requiredPackages("en")) {
        addManifestFile(package + ".mlpackage/Manifest.json", "{\"package\":\"" + package + "\"}");
        addManifestFile(package + ".mlpackage/Data/com.apple.CoreML/model.mlmodel", "model " + package);
        addManifestFile(package + ".mlpackage/Data/com.apple.CoreML/weights/weight.bin",
                        filled(kManifestWeight, ++seed));
    }
    addManifestFile("fast/native-source.json", "{}");
    const nlohmann::json manifest{
        {"schema_version", 1},
        {"language", "en"},
        {"base",
         {{"repo_id", release.repository},
          {"revision", release.baseRevision},
          {"directory", "ANE"},
          {"models",
           {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody", "KokoroNoise_v2", "KokoroVocoder",
            "KokoroTail"}}}},
        {"files", files}};
    const std::string manifestText = manifest.dump();
    put("manifest.json", manifestText);
    release.manifestDigests = {{"en", Digest::sha256Hex(manifestText)},
                               {"zh", std::string(64, '0')},
                               {"ja", std::string(64, '0')}};

    Assets::Manifest decoded = Assets::decodeManifest(manifestText);
    std::vector<Assets::TreeFile> entries;
    for (const std::string& prefix : Assets::basePackagePrefixes(decoded)) {
        const bool compiled = prefix.ends_with(".mlmodelc/");
        const std::vector<std::string> members =
            compiled ? std::vector<std::string>{"coremldata.bin", "model.mil", "weights/weight.bin"}
                     : std::vector<std::string>{"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                                                "Data/com.apple.CoreML/weights/weight.bin"};
        for (const std::string& member : members) {
            const std::string bytes =
                member.ends_with("weight.bin") ? filled(kBaseWeight, ++seed) : prefix + member;
            put("base/" + prefix.substr(4) + member, bytes);
            entries.push_back({"file", prefix + member, static_cast<std::int64_t>(bytes.size()), std::nullopt,
                               Digest::sha256Hex(bytes)});
        }
    }
    put("base-index-v3.json", Assets::encodeListing(entries));
    release.baseListingDigests["ANE"] = Assets::listingDigest(entries);

    const std::string vocab = testing::kokoro::vocabJson();
    put("vocab.json", vocab);
    release.englishVocab = {"ANE/vocab.json", static_cast<std::int64_t>(vocab.size()), Digest::sha256Hex(vocab)};
    const std::string voice = testing::kokoro::binaryVoice();
    put("voices/af_heart.bin", voice);
    release.voiceDigests["af_heart"] = Digest::sha256Hex(voice);
    return release;
}

void BM_EnsureCompleteFolder(benchmark::State& state) {
    testing::TemporaryDirectory models("kokoro-v3-assets");
    Assets assets(writeRelease(models.path()));
    aurelon::HFClient::setOfflineMode(true);
    std::int64_t growth = 0;
    for (auto _ : state) {
        const std::int64_t baseline = anonymousBytes();
        PeakSampler sampler;
        benchmark::DoNotOptimize(
            assets.ensure(aurelon::KokoroAneVariant::english, models.path(), false, true, false, {}));
        growth = std::max(growth, sampler.peak() - baseline);
    }
    aurelon::HFClient::setOfflineMode(false);
    state.counters["anon_peak_MB"] = static_cast<double>(growth) / (1 << 20);
}

BENCHMARK(BM_EnsureCompleteFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr std::uint64_t kLargeFile = std::uint64_t{256} << 20;

// The digest of a sparse file of `size` zero bytes.
std::string zerosSha256(std::uint64_t size) {
    Digest digest(Digest::Algorithm::sha256);
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        digest.update(std::span<const std::uint8_t>(zeros.data(), n));
        left -= n;
    }
    return digest.hexDigest();
}
const std::string kLargePath = "fast/KokoroAlbert_32.mlpackage/Data/com.apple.CoreML/weights/weight.bin";

// ensure() of the English release from an empty folder, served by the local hub, with one manifest
// file of 256 MB (the others small). The peak growth of anonymous memory while it runs must stay
// within the largest file plus 32 MB.
void BM_DownloadRelease(benchmark::State& state) {
    testing::LocalHub hub;
    aurelon::ModelRegistry::setBaseURL(hub.baseURL());
    aurelon::HFClient::setOfflineMode(false);
    testing::kokoro::KokoroV3Release published(hub, "owner/kokoro", "kokoro");
    aurelon::KokoroAneV3Release release = published.publish();

    // The large file replaces a weight of the manifest, which is published again with its entry.
    hub.addSparseFile("owner/kokoro", "ANE-v3/" + kLargePath, kLargeFile, {testing::LocalHub::ContentId::sha256},
                      testing::kokoro::KokoroV3Release::release);
    nlohmann::json manifest = platform::foundation::parseBoundedJsonOrThrow(published.manifest("en"));
    for (auto& file : manifest["files"])
        if (file["path"] == kLargePath) {
            file["bytes"] = kLargeFile;
            file["sha256"] = zerosSha256(kLargeFile);
        }
    const std::string text = manifest.dump();
    published.publishManifest("en", text);
    release.manifestDigests["en"] = Digest::sha256Hex(text);

    testing::TemporaryDirectory models("kokoro-v3-download");
    Assets assets(release);
    std::int64_t growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(models.path() / "kokoro");
        const std::int64_t baseline = anonymousBytes();
        state.ResumeTiming();
        {
            PeakSampler sampler;
            benchmark::DoNotOptimize(
                assets.ensure(aurelon::KokoroAneVariant::english, models.path(), false, true, false, {}));
            growth = std::max(growth, sampler.peak() - baseline);
        }
    }
    const double largest = static_cast<double>(kLargeFile) / (1 << 20);
    state.counters["anon_peak_MB"] = static_cast<double>(growth) / (1 << 20);
    state.counters["largest_file_MB"] = largest;
    state.counters["budget_MB"] = largest + 32;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeFile));
    aurelon::ModelRegistry::clearBaseURL();
    if (static_cast<double>(growth) / (1 << 20) > largest + 32)
        state.SkipWithError("anonymous memory grew past the largest file plus 32 MB while downloading");
}

BENCHMARK(BM_DownloadRelease)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
