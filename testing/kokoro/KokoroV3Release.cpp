/*
 * Publishes a release into a LocalHub repository at three revisions (release, base and vocoder)
 * and returns the digests that pin it. Either publish() overload picks generated contents or a
 * model set on disk, then publishAll() gathers each directory as a map from path to content.
 * Uploads, manifests and listing digests all come from those same maps, which keeps the pins in
 * step with the hub. The maps stay in the object for the accessors, whose at() throws for a key
 * that has not been published yet.
 */
#include "testing/kokoro/KokoroV3Release.h"

#include <algorithm>
#include <utility>

#include "platform/crypto/Digest.h"
#include "platform/foundation/FileIO.h"
#include "testing/kokoro/KokoroFiles.h"

namespace testing::kokoro {

namespace {

using platform::crypto::Digest;

bool isWeight(const std::string& path) { return path.ends_with("weight.bin"); }

// Paths are relative to the package folder. The caller adds the matching suffix: .mlmodelc/ for
// compiled members, .mlpackage/ otherwise.
std::vector<std::string> packageMembers(bool compiled) {
    if (compiled) return {"coremldata.bin", "model.mil", "weights/weight.bin"};
    return {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel", "Data/com.apple.CoreML/weights/weight.bin"};
}

// Names carry their folder but no suffix. Languages other than English stop at the first five;
// English goes on to 18, which at three members each makes 54 files.
std::vector<std::string> requiredPackages(const std::string& language) {
    std::vector<std::string> names{"fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
                                   "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"};
    if (language != "en") return names;
    names.push_back("fast/KokoroAlbert_128");
    // 120 and 200 are already in the shared list, so the decoder ends up with the same seven sizes
    // as the folds.
    for (int frames : {100, 140, 160, 180, 240}) names.push_back("decoder/KokoroDecoderPre_" + std::to_string(frames));
    for (int frames : {100, 120, 140, 160, 180, 200, 240})
        names.push_back("fold/KokoroGeneratorFold_" + std::to_string(frames));
    return names;
}

// The files below `folder`, keyed by `prefix` + their path from it.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder, const std::string& prefix) {
    // Every file is read whole into memory. A missing folder makes the iterator throw, so
    // publishAll() checks for the release folders first, while base/ has to exist.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[prefix + entry.path().lexically_relative(folder).generic_string()] =
                platform::foundation::readFile(entry.path());
    return files;
}

}  // namespace

KokoroV3Release::KokoroV3Release(LocalHub& hub, std::string repository, std::string folder)
    : hub_(hub), repository_(std::move(repository)), folder_(std::move(folder)) {}

std::string KokoroV3Release::languagePrefix(const std::string& language) {
    return language == "en" ? "ANE-v3" : "ANE-v3/" + language;
}

std::string KokoroV3Release::vocab() { return vocabJson(); }

std::string KokoroV3Release::voiceTable(const std::string&) { return binaryVoice(); }

std::string KokoroV3Release::publishedTable(const std::string& voice) const {
    // heartVoice_ survives a later publish() without a model set; testing modelSet_ keeps it from
    // being used then. Upload and pinned digest both go through here and so see the same bytes.
    return modelSet_ && voice == "af_heart" ? heartVoice_ : voiceTable(voice);
}

std::string KokoroV3Release::fileContent(const std::string& path, const std::string& revision) const {
    std::string text = path + " @ " + revision.substr(0, 8) + "\n";
    // Weights a little larger, so a cut or a flipped byte lands in the middle of real content.
    if (isWeight(path)) {
        std::string repeated;
        for (int i = 0; i < 32; ++i) repeated += text;
        return repeated;
    }
    return text;
}

void KokoroV3Release::add(const std::string& path, const std::string& content, const std::string& revision) {
    LocalHub::FileOptions options;
    // This choice must stay the same as the one in listingDigest(), or the pinned listing would no
    // longer describe the ids the hub reports.
    options.contentId = isWeight(path) || path.ends_with(".bin") ? HubContentId::sha256 : HubContentId::gitBlob;
    hub_.addFile(repository_, path, content, options, revision);
}

// Hashes one line per file: path, size and content id, separated by spaces. The 13-byte "extra
// member\n" file contributes its path, then 13, then its git blob SHA-1. With lfsWeights false
// even .bin files count by git blob id. An empty map gives the SHA-256 of no bytes.
std::string KokoroV3Release::listingDigest(const std::map<std::string, std::string>& files, bool lfsWeights) {
    Digest digest(Digest::Algorithm::sha256);
    for (const auto& [path, content] : files) {  // a map is sorted by path
        const bool lfs = lfsWeights && (isWeight(path) || path.ends_with(".bin"));
        const std::string id = lfs ? Digest::sha256Hex(content) : Digest::gitBlobSha1Hex(content);
        digest.update(path + " " + std::to_string(content.size()) + " " + id + "\n");
    }
    return digest.hexDigest();
}

std::string KokoroV3Release::manifest(const std::string& language) const { return manifests_.at(language); }

// Only uploads: manifests_ and the digests already returned by publish() do not follow a text
// passed here directly.
void KokoroV3Release::publishManifest(const std::string& language, const std::string& text) {
    hub_.addFile(repository_, languagePrefix(language) + "/manifest.json", text, {HubContentId::gitBlob}, release);
}

const std::map<std::string, std::string>& KokoroV3Release::manifestFiles(const std::string& language) const {
    return manifestFiles_.at(language);
}
const std::map<std::string, std::string>& KokoroV3Release::baseFiles(const std::string& directory) const {
    return baseFiles_.at(directory);
}
const std::map<std::string, std::string>& KokoroV3Release::vocoderFiles(const std::string& directory) const {
    return vocoderFiles_.at(directory);
}

aurelon::KokoroAneV3Release KokoroV3Release::publish() {
    // Drops the model set of an earlier publish, which would otherwise still supply the English
    // and "ANE" files.
    modelSet_.reset();
    return publishAll();
}

aurelon::KokoroAneV3Release KokoroV3Release::publish(const std::filesystem::path& modelSet, std::string heartVoice) {
    modelSet_ = modelSet;
    heartVoice_ = std::move(heartVoice);
    return publishAll();
}

aurelon::KokoroAneV3Release KokoroV3Release::publishAll() {
    aurelon::KokoroAneV3Release pinned;
    pinned.release = release;
    pinned.baseRevision = base;
    pinned.vocoderRevision = vocoder;
    pinned.repository = repository_;
    pinned.folder = folder_;
    pinned.earlierReleases = earlier;

    for (const std::string language : {"en", "zh", "ja"}) {
        auto& files = manifestFiles_[language];
        // The map may still hold the files of an earlier publish.
        files.clear();
        if (modelSet_ && language == "en") {
            for (const std::string folder : {"fast", "decoder", "fold"})
                if (std::filesystem::exists(*modelSet_ / folder))
                    files.merge(filesUnder(*modelSet_ / folder, folder + "/"));
        } else {
            for (const std::string& package : requiredPackages(language))
                for (const std::string& member : packageMembers(false)) {
                    const std::string path = package + ".mlpackage/" + member;
                    // The content uses the full repository path, so zh and ja differ for the same
                    // package, while the key stays relative to the language folder, as the
                    // manifest lists it.
                    files[path] = fileContent(languagePrefix(language) + "/" + path, release);
                }
            files["fast/native-source.json"] = R"({"harmonics":8})";
            files["extra.bin"] = fileContent(languagePrefix(language) + "/extra.bin", release);
            files["voices/af_extra.json"] = "{}";  // not an asset of the runtime: dropped by the filter
            if (language != "en") files["vocab.json"] = vocab();
        }

        // Japanese shares the "ANE" base with English. Strings go in unescaped, so the repository
        // name and paths must hold no quotes or backslashes.
        std::string text = "{\"schema_version\":1,\"language\":\"" + language + "\",\"base\":{\"repo_id\":\"" +
                           repository_ + "\",\"revision\":\"" + base + "\",\"directory\":\"" +
                           (language == "zh" ? "ANE-zh" : "ANE") +
                           "\",\"models\":[\"KokoroAlbert\",\"KokoroPostAlbert\",\"KokoroAlignment\",\"KokoroProsody\","
                           "\"KokoroNoise_v2\",\"KokoroVocoder\",\"KokoroTail\"]},\"files\":[";
        bool first = true;
        for (const auto& [path, content] : files) {
            add(languagePrefix(language) + "/" + path, content, release);
            // The manifest gives SHA-256 for all files, including those the hub identifies by git
            // blob id.
            text += std::string(first ? "" : ",") + "{\"path\":\"" + path + "\",\"bytes\":" +
                    std::to_string(content.size()) + ",\"sha256\":\"" + Digest::sha256Hex(content) + "\"}";
            first = false;
        }
        text += "]}";
        manifests_[language] = text;
        publishManifest(language, text);
        pinned.manifestDigests[language] = Digest::sha256Hex(text);
    }

    for (const std::string directory : {"ANE", "ANE-zh"}) {
        auto& files = baseFiles_[directory];
        auto& vocoderFiles = vocoderFiles_[directory];
        files.clear();
        vocoderFiles.clear();
        // "ANE-zh" keeps generated contents even when a model set is given.
        const bool real = modelSet_ && directory == "ANE";
        if (real) {
            const std::string vocoderPrefix = directory + "/KokoroVocoder_v2.mlmodelc/";
            // The float32 vocoder is published at its own revision, so its members are split off
            // by prefix. The loop variable is non-const so that large contents are moved, not
            // copied.
            for (auto& [path, content] : filesUnder(*modelSet_ / "base", directory + "/"))
                (path.starts_with(vocoderPrefix) ? vocoderFiles : files)[path] = std::move(content);
        } else {
            // The flag means compiled: KokoroNoise_v2 is a .mlpackage in "ANE" but a .mlmodelc in
            // "ANE-zh".
            const std::vector<std::pair<std::string, bool>> packages{
                {"KokoroAlbert", false}, {"KokoroPostAlbert", false}, {"KokoroNoise_v2", directory == "ANE-zh"},
                {"KokoroVocoder", false}, {"KokoroProsody_v2", true}, {"KokoroTail_v2", true}};
            for (const auto& [name, compiled] : packages)
                for (const std::string& member : packageMembers(compiled)) {
                    const std::string path = directory + "/" + name + (compiled ? ".mlmodelc/" : ".mlpackage/") + member;
                    files[path] = fileContent(path, base);
                }
            // A member beyond the required three is fetched as listed.
            files[directory + "/KokoroAlbert.mlpackage/Data/com.apple.CoreML/extra.txt"] = "extra member\n";
            for (const std::string& member : packageMembers(true)) {
                const std::string path = directory + "/KokoroVocoder_v2.mlmodelc/" + member;
                vocoderFiles[path] = fileContent(path, vocoder);
            }
        }
        for (const auto& [path, content] : files) add(path, content, base);
        // Taken from the map alone, so the alignment file added next is on the hub but outside
        // this digest.
        pinned.baseListingDigests[directory] = listingDigest(files);
        // Files of the directory that no base package owns: listed, then filtered out.
        add(directory + "/KokoroAlignment.mlmodelc/coremldata.bin", "alignment\n", base);

        for (const auto& [path, content] : vocoderFiles) add(path, content, vocoder);
        pinned.vocoderListingDigests[directory] = listingDigest(vocoderFiles);
    }

    add("ANE/vocab.json", vocab(), base);
    pinned.englishVocab = {"ANE/vocab.json", static_cast<std::int64_t>(vocab().size()), Digest::sha256Hex(vocab())};

    add("ANE/af_heart.bin", publishedTable("af_heart"), base);
    // c_str() gives the list one element type. extraBinaryVoices needs two names: the first is
    // published for zh, the second for ja.
    for (const std::string voice : {"zf_001", extraBinaryVoices[0].c_str()})
        add("ANE-zh/voices/" + voice + ".bin", voiceTable(voice), base);
    for (const std::string voice : {"jf_alpha", extraBinaryVoices[1].c_str()})
        add("ANE-ja/voices/" + voice + ".bin", voiceTable(voice), base);
    for (const std::string voice : {"ef_dora", "ff_siwis", extraJsonVoices[0].c_str(), extraJsonVoices[1].c_str()})
        hub_.addFile(repository_, "voices/" + voice + ".json", JsonVoice().text(), {HubContentId::gitBlob}, base);
    // These digests cover the binary table even for ef_dora and ff_siwis, which are uploaded as
    // JSON text. The extra voices are uploaded without being added here.
    for (const char* voice : {"af_heart", "zf_001", "jf_alpha", "ef_dora", "ff_siwis"})
        pinned.voiceDigests[voice] = Digest::sha256Hex(publishedTable(voice));
    return pinned;
}

}  // namespace testing::kokoro
