/*
 * Brings one pinned model release into a local cache folder and returns that folder once its
 * contents pass their checks. The manifest is held to a pinned digest and then names the release
 * files with their sizes and hashes; the base packages come from hub listings that are held to
 * pinned digests in the same way. Local files are checked like fetched ones, so a repeated call
 * downloads only what is absent or altered. Voices can also be added one at a time to a folder
 * prepared before. The release description and the clock are set at construction; the rest of the
 * state is on disk.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3PinnedAssets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/crypto/Digest.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/MappedFile.h"
#include "platform/net/URL.h"

namespace aurelon {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::span<const std::uint8_t>;

namespace {

// Bounds for bodies whose size nothing pins: a manifest, a listing page, a JSON voice.
constexpr std::int64_t kManifestCeiling = std::int64_t{16} << 20;
constexpr std::size_t kListingPageCeiling = std::size_t{16} << 20;
constexpr std::int64_t kJsonVoiceCeiling = std::int64_t{16} << 20;
// A pinned listing of a handful of packages fits on a few pages; a hub that pages on is refused.
constexpr int kMaxListingPages = 64;

// Callers go on to dereference what they have just tested, as fetch() does with its URL, so this
// must never return.
[[noreturn]] void fail(const std::string& text) { throw KokoroAneError::downloadFailed(text); }

// A view, not a copy: the text has to outlive the returned span.
Bytes bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The result is compared as text with the pinned digests, so those must be written in the same
// letter case as hexDigest() gives.
std::string sha256Hex(Bytes bytes) {
    platform::crypto::Digest digest(platform::crypto::Digest::Algorithm::sha256);
    digest.update(bytes);
    return digest.hexDigest();
}

// The file mapped (or read) whole, or nothing when it cannot be opened as a regular file.
std::shared_ptr<const platform::foundation::MappedFile> mapIfPresent(const fs::path& path) {
    try {
        return platform::foundation::MappedFile::map(path);
    } catch (const std::system_error&) {
        // A file that cannot be opened counts as absent, which makes the callers fetch it again
        // instead of giving up. Exceptions of other types pass through.
        return nullptr;
    }
}

// substr() cuts at the end of the text, so a text shorter than the prefix compares unequal and
// nothing is read past it.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The release set's manifest language: spanish and french share the english release.
std::string manifestLanguage(KokoroAneVariant variant) { return KokoroAneV3PinnedAssets::folderCode(variant); }

// Makes `relative` present under `root` and accepted by `accepts`: skipped when a compiled bundle
// replaced its package, kept when the local file passes, else streamed by `download` into a partial
// file beside it (so a large file is never held in memory), checked mapped and moved into place. A
// partial file that fails the check is removed; the file it would replace stays.
void ensureFile(const std::string& relative, const fs::path& root,
                const std::function<void(const fs::path&)>& download, const std::function<bool(Bytes)>& accepts,
                const std::stop_token& stop) {
    // Asked once per file, so a cancelled pass also stops while it is merely checking files that
    // are already there.
    platform::dispatch::checkCancellation(stop);
    // For "fast/KokoroAlbert_32.mlpackage/Manifest.json" the bundle looked for is
    // "fast/KokoroAlbert_32.mlmodelc" under the same root. When it is there, no member of the
    // package is checked or fetched.
    if (const auto package = relative.find(".mlpackage/"); package != std::string::npos) {
        if (KokoroAneV3PinnedAssets::isCompiledBundle(root / (relative.substr(0, package) + ".mlmodelc"))) return;
    }
    const fs::path local = root / relative;
    if (auto mapped = mapIfPresent(local); mapped && accepts(mapped->bytes())) return;
    fs::create_directories(local.parent_path());
    // The suffix is appended, not swapped for the extension: "weight.bin" becomes
    // "weight.bin.partial", so two files that differ only in extension do not share a partial
    // file.
    const fs::path partial = fs::path(local.string() + ".partial");
    download(partial);
    const auto fetched = mapIfPresent(partial);
    // A download that left no readable file is handled like one with the wrong bytes.
    if (!fetched || !accepts(fetched->bytes())) {
        FileDownloader::clearPartialDownload(partial);
        fail("Checksum mismatch: " + relative);
    }
    // The partial file lies in the same folder, so the rename stays on one file system and
    // replaces an older file in one step.
    fs::rename(partial, local);
}

// Names the files without which a package counts as incomplete. They are appended directly to the
// prefix, so the prefix has to end in a slash; whatever does not end in ".mlmodelc/" is taken for
// a source package.
std::vector<std::string> requiredMembers(std::string_view prefix) {
    if (endsWith(prefix, ".mlmodelc/")) return {"coremldata.bin", "model.mil", "weights/weight.bin"};
    return {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel", "Data/com.apple.CoreML/weights/weight.bin"};
}

}  // namespace

KokoroAneV3PinnedAssets::KokoroAneV3PinnedAssets(KokoroAneV3Release release)
    : KokoroAneV3PinnedAssets(std::move(release), platform::dispatch::SystemClock::shared()) {}

// The clock is kept as a pointer and not owned, so it must outlive this object.
KokoroAneV3PinnedAssets::KokoroAneV3PinnedAssets(KokoroAneV3Release release, platform::dispatch::Clock& clock)
    : release_(std::move(release)), clock_(&clock) {}

const AppLogger& KokoroAneV3PinnedAssets::logger() {
    static const AppLogger instance("KokoroAneV3Assets");
    return instance;
}

// Both ensure() and ensureVoice() call this before they touch the disk or the network.
void KokoroAneV3PinnedAssets::requireConfigured() const {
    if (!release_.configured()) fail("No pinned v3 release configured");
}

// ---- Layout ----

std::string KokoroAneV3PinnedAssets::folderCode(KokoroAneVariant variant) {
    // The code serves as the manifest's language, as the cache folder and as part of the hub path.
    // A new variant with a release of its own needs a case here, or it falls into the English one.
    switch (variant.value()) {
        case KokoroAneVariant::mandarin:
            return "zh";
        case KokoroAneVariant::japanese:
            return "ja";
        default:
            return "en";
    }
}

std::string KokoroAneV3PinnedAssets::prefix(KokoroAneVariant variant) {
    // English lies at the top of the remote tree, "ANE-v3", and Mandarin one level down in
    // "ANE-v3/zh". The local cache differs: there English has a folder "en" too.
    const std::string code = folderCode(variant);
    return code == "en" ? "ANE-v3" : "ANE-v3/" + code;
}

std::string KokoroAneV3PinnedAssets::baseDirectory(KokoroAneVariant variant) {
    // Japanese has its own release folder but takes its base packages from "ANE", so its manifest
    // must name that directory.
    return variant == KokoroAneVariant::mandarin ? "ANE-zh" : "ANE";
}

// ensure() hands the result to ensureVoice(), so each name here must begin with a prefix that
// validateVoice() allows for the same variant.
std::string KokoroAneV3PinnedAssets::defaultVoice(KokoroAneVariant variant) {
    switch (variant.value()) {
        case KokoroAneVariant::english:
            return "af_heart";
        case KokoroAneVariant::mandarin:
            return "zf_001";
        case KokoroAneVariant::japanese:
            return "jf_alpha";
        case KokoroAneVariant::spanish:
            return "ef_dora";
        case KokoroAneVariant::french:
            return "ff_siwis";
    }
    return "af_heart";
}

fs::path KokoroAneV3PinnedAssets::releasesDirectory(const std::optional<fs::path>& directory) const {
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure() / "Models";
    return root / release_.folder / "ANE-v3";
}

fs::path KokoroAneV3PinnedAssets::cacheDirectory(KokoroAneVariant variant, const std::optional<fs::path>& directory) {
    // The release is part of the path, so files of two releases never mix. English, Spanish and
    // French share the folder "en", and their voices lie there side by side.
    return releasesDirectory(directory) / release_.release / folderCode(variant);
}

const std::vector<std::string>& KokoroAneV3PinnedAssets::foldPackages() {
    static const std::vector<std::string> packages = [] {
        std::vector<std::string> names;
        for (int frames : {100, 120, 140, 160, 180, 200, 240})
            names.push_back("fold/KokoroGeneratorFold_" + std::to_string(frames));
        return names;
    }();
    return packages;
}

// These are the names as the manifest writes them; basePackagePrefixes() turns them into the names
// that are fetched. A set, so that their order in the manifest does not matter.
const std::set<std::string>& KokoroAneV3PinnedAssets::originalBaseModels() {
    static const std::set<std::string> models{"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody",
                                              "KokoroNoise_v2", "KokoroVocoder",  "KokoroTail"};
    return models;
}

// Lists packages without their extension. A language other than English needs five; English needs
// 18: those five, one more Albert size, five more decoder sizes and seven fold packages.
std::vector<std::string> KokoroAneV3PinnedAssets::requiredPackages(const std::string& language) {
    std::vector<std::string> names{"fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
                                   "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"};
    if (language != "en") return names;
    names.push_back("fast/KokoroAlbert_128");
    for (int frames : {100, 120, 140, 160, 180, 200, 240}) {
        std::string name = "decoder/KokoroDecoderPre_" + std::to_string(frames);
        // Sizes 120 and 200 are in the first list already, so five of the seven are added here.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    const auto& fold = foldPackages();
    names.insert(names.end(), fold.begin(), fold.end());
    return names;
}

bool KokoroAneV3PinnedAssets::isCompiledBundle(const fs::path& url) {
    // With an error code the checks do not throw: a path that is absent or cannot be read is
    // simply no bundle.
    std::error_code error;
    return fs::is_directory(url, error) && fs::exists(url / "coremldata.bin", error);
}

void KokoroAneV3PinnedAssets::validatePath(std::string_view path) {
    // The same text becomes a local path and part of a URL. A leading slash would replace the
    // cache root when joined, "?" and "#" would end the URL's path, and "%" could decode to
    // another character.
    bool unsafe = path.empty() || path.front() == '/' || path.find_first_of("\\?#%") != std::string_view::npos;
    // Walks the components between slashes. "fast/../x" stops at its second component; "a//b" and
    // "a/" are refused as well, since each has an empty one.
    for (std::size_t start = 0; !unsafe;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        unsafe = component.empty() || component == "." || component == "..";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (unsafe) fail("Unsafe asset path: " + std::string(path));
}

// ---- Manifest ----

KokoroAneV3PinnedAssets::Manifest KokoroAneV3PinnedAssets::decodeManifest(std::string_view json) {
    // Absent keys and wrong types throw the JSON library's own exceptions, not a KokoroAneError.
    // In ensure() the digest has already matched by then, so the text is known to be the pinned
    // one.
    const Json root = platform::foundation::parseBoundedJsonOrThrow(json);
    Manifest manifest;
    manifest.schemaVersion = root.at("schema_version").get<std::int64_t>();
    manifest.language = root.at("language").get<std::string>();
    const Json& base = root.at("base");
    manifest.base.repoId = base.at("repo_id").get<std::string>();
    manifest.base.revision = base.at("revision").get<std::string>();
    manifest.base.directory = base.at("directory").get<std::string>();
    manifest.base.models = base.at("models").get<std::vector<std::string>>();
    for (const Json& file : root.at("files").get<std::vector<Json>>())
        manifest.files.push_back({file.at("path").get<std::string>(), file.at("bytes").get<std::int64_t>(),
                                  file.at("sha256").get<std::string>()});
    return manifest;
}

void KokoroAneV3PinnedAssets::checkManifest(const Manifest& manifest, KokoroAneVariant variant) const {
    // Compared as a set, so order and repetition are ignored, but one name too many or too few is
    // refused.
    const std::set<std::string> models(manifest.base.models.begin(), manifest.base.models.end());
    if (manifest.language != manifestLanguage(variant) || manifest.base.repoId != release_.repository ||
        manifest.base.revision != release_.baseRevision || manifest.base.directory != baseDirectory(variant) ||
        models != originalBaseModels())
        fail("Unexpected v3 checkpoint dependencies");
}

std::vector<KokoroAneV3PinnedAssets::File> KokoroAneV3PinnedAssets::selectedFiles(const Manifest& manifest,
                                                                                  bool fastVocoder,
                                                                                  bool foldedGenerator) {
    if (manifest.schemaVersion != 1) fail("Unsupported v3 manifest");
    // Every path is validated, including those of files that are skipped below, so one bad entry
    // refuses the whole manifest.
    for (const File& file : manifest.files) validatePath(file.path);
    std::vector<File> kept;
    std::set<std::string> paths;
    for (const File& file : manifest.files) {
        const std::string& path = file.path;
        // Files outside these groups are skipped without an error. A table counts only at the top
        // level: "x.bin" is kept, "voices/x.bin" is not.
        const bool package = (startsWith(path, "fast/") || startsWith(path, "decoder/") || startsWith(path, "fold/")) &&
                             path.find(".mlpackage/") != std::string::npos;
        const bool topLevelTable = path.find('/') == std::string::npos && endsWith(path, ".bin");
        if (!package && path != "fast/native-source.json" && path != "vocab.json" && !topLevelTable) continue;
        // Two entries for one path could carry different hashes, and each would then undo the
        // other's file.
        if (!paths.insert(path).second) fail("Incomplete v3 manifest");
        kept.push_back(file);
    }
    // Completeness is judged before the mode drops anything, so an English manifest without its
    // fold packages is refused even when the caller does not want them.
    if (!paths.contains("fast/native-source.json")) fail("Incomplete v3 manifest");
    for (const std::string& name : requiredPackages(manifest.language))
        if (!paths.contains(name + ".mlpackage/Manifest.json")) fail("Incomplete v3 manifest");

    // Removes entries from the kept list only; the set of paths has done its work by now.
    const auto drop = [&](const std::function<bool(const std::string&)>& dropped) {
        std::erase_if(kept, [&](const File& file) { return dropped(file.path); });
    };
    const auto sourceGenerator = [](const std::string& path) {
        return startsWith(path, "fast/KokoroSourceGenerator.mlpackage/");
    };
    // fastVocoder wins when both flags are set, and drops only the fold packages. With neither
    // flag the decoder packages, the source generator, its JSON file and the fold packages all go.
    // With foldedGenerator alone just the source generator goes, so native-source.json and the
    // decoder packages stay.
    if (fastVocoder) {
        drop([](const std::string& path) { return startsWith(path, "fold/"); });
    } else if (!foldedGenerator) {
        drop([&](const std::string& path) {
            return startsWith(path, "decoder/") || path == "fast/native-source.json" || sourceGenerator(path) ||
                   startsWith(path, "fold/");
        });
    } else {
        drop(sourceGenerator);
    }
    return kept;
}

// Turns manifest names into remote folder prefixes. The closing slash keeps a prefix from also
// matching a package whose name merely begins the same way.
std::vector<std::string> KokoroAneV3PinnedAssets::basePackagePrefixes(const Manifest& manifest) {
    std::vector<std::string> prefixes;
    for (std::string name : manifest.base.models) {
        // The name is required by checkManifest(), yet no package is fetched for it, so the seven
        // expected names give six prefixes.
        if (name == "KokoroAlignment") continue;
        if (name == "KokoroProsody") name = "KokoroProsody_v2";
        if (name == "KokoroTail") name = "KokoroTail_v2";
        // Some packages are taken in compiled form. KokoroNoise_v2 depends on the directory: it
        // gives "ANE-zh/KokoroNoise_v2.mlmodelc/" but "ANE/KokoroNoise_v2.mlpackage/". The test
        // runs on the new names, so the two renames have to come first.
        const bool compiled = name == "KokoroProsody_v2" || name == "KokoroTail_v2" ||
                              (name == "KokoroNoise_v2" && manifest.base.directory == "ANE-zh");
        prefixes.push_back(manifest.base.directory + "/" + name + (compiled ? ".mlmodelc/" : ".mlpackage/"));
    }
    return prefixes;
}

// ---- Matching and listings ----

bool KokoroAneV3PinnedAssets::matches(Bytes bytes, const File& file) {
    // The size is compared first, so a truncated file is refused without hashing it.
    return static_cast<std::int64_t>(bytes.size()) == file.bytes && sha256Hex(bytes) == file.sha256;
}

bool KokoroAneV3PinnedAssets::matches(Bytes bytes, const TreeFile& treeFile) {
    // An entry without a size can never match, and neither can one without an id of either kind.
    if (!treeFile.size || static_cast<std::int64_t>(bytes.size()) != *treeFile.size) return false;
    // For a file in Git LFS the plain oid names the small pointer file, not the content, so the
    // LFS id must be preferred. It is the content's SHA-256.
    if (treeFile.lfsOid) return sha256Hex(bytes) == *treeFile.lfsOid;
    if (!treeFile.oid) return false;
    // Other files are identified by Git's blob id, a SHA-1 over a short header with the length and
    // then the bytes, which is why the size is needed up front.
    platform::crypto::Digest blob = platform::crypto::Digest::gitBlobSha1(bytes.size());
    blob.update(bytes);
    return blob.hexDigest() == *treeFile.oid;
}

std::vector<KokoroAneV3PinnedAssets::TreeFile> KokoroAneV3PinnedAssets::decodeListing(std::string_view json) {
    std::vector<TreeFile> entries;
    for (const Json& item : platform::foundation::parseBoundedJsonOrThrow(json).get<std::vector<Json>>()) {
        TreeFile entry;
        entry.type = item.at("type").get<std::string>();
        entry.path = item.at("path").get<std::string>();
        // Size and ids are optional here; whether an entry without them is usable is decided later
        // by the digest and by matches(). Type and path must be present.
        if (item.contains("size")) entry.size = item.at("size").get<std::int64_t>();
        if (item.contains("oid")) entry.oid = item.at("oid").get<std::string>();
        if (item.contains("lfs")) entry.lfsOid = item.at("lfs").at("oid").get<std::string>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Writes the form that decodeListing() reads. Unset fields are left out and not written as null,
// because the decoder would take a null as present and throw on its type.
std::string KokoroAneV3PinnedAssets::encodeListing(const std::vector<TreeFile>& entries) {
    Json array = Json::array();
    for (const TreeFile& entry : entries) {
        Json item{{"type", entry.type}, {"path", entry.path}};
        if (entry.size) item["size"] = *entry.size;
        if (entry.oid) item["oid"] = *entry.oid;
        if (entry.lfsOid) item["lfs"] = Json{{"oid", *entry.lfsOid}};
        array.push_back(std::move(item));
    }
    return array.dump();
}

std::string KokoroAneV3PinnedAssets::listingDigest(const std::vector<TreeFile>& entries) {
    std::vector<const TreeFile*> sorted;
    for (const TreeFile& entry : entries) sorted.push_back(&entry);
    // Sorted by path, so the digest does not depend on the order in which the hub lists the files.
    std::sort(sorted.begin(), sorted.end(), [](const TreeFile* a, const TreeFile* b) { return a->path < b->path; });
    platform::crypto::Digest digest(platform::crypto::Digest::Algorithm::sha256);
    for (const TreeFile* entry : sorted) {
        const std::string size = entry->size ? std::to_string(*entry->size) : "";
        const std::string id = entry->lfsOid ? *entry->lfsOid : entry->oid.value_or("");
        // One line per file: path "ANE/a" with size 12 and id "ff" adds "ANE/a 12 ff" and a line
        // feed. The pinned digests are made over this exact form, so a change to it, even of a
        // space, refuses every listing.
        digest.update(entry->path + " " + size + " " + id + "\n");
    }
    return digest.hexDigest();
}

std::vector<KokoroAneV3PinnedAssets::TreeFile> KokoroAneV3PinnedAssets::listFromHub(const std::string& directory,
                                                                                    const std::string& revision,
                                                                                    std::stop_token stop) const {
    platform::net::URL url =
        ModelRegistry::apiModels(release_.repository, "tree/" + revision + "/" + directory + "?recursive=true&limit=1000");
    // Next pages must stay on this hub's listing of this repository.
    const std::string allowed = ModelRegistry::baseURL() + "/api/models/" + release_.repository + "/";
    // A hub whose next link leads back to a page already read would otherwise send the loop round
    // the same pages.
    std::set<std::string> requested;
    std::vector<TreeFile> entries;
    for (int page = 0;; ++page) {
        // Tested before the request, so 64 pages are read at most and a 65th is not asked for.
        if (page == kMaxListingPages) fail("Too many asset listing pages");
        platform::dispatch::checkCancellation(stop);
        if (!requested.insert(url.absoluteString()).second) fail("Repeated asset listing page");
        const auto [body, response] = ModelHub::fetchWithAuth(url, stop, kListingPageCeiling);
        if (response.statusCode != 200) fail("Unable to list pinned base packages");
        std::vector<TreeFile> listed = decodeListing(body);
        entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        const auto next = HFClient::nextPageURL(response);
        if (!next) return entries;
        const std::string& text = next->absoluteString();
        // The allowed text ends in a slash, so a repository whose name only begins alike does not
        // pass. The ".." test is needed because a prefix match says nothing about a path that
        // climbs back up further on.
        if (!startsWith(text, allowed) || text.find("..") != std::string::npos) fail("Invalid pagination URL");
        url = *next;
    }
}

std::vector<KokoroAneV3PinnedAssets::TreeFile> KokoroAneV3PinnedAssets::pinnedIndex(
    const std::string& directory, const std::string& revision, const std::vector<std::string>& prefixes,
    const std::string& expectedDigest, const std::string& cache, const fs::path& root, std::stop_token stop) const {
    // The cached listing and the hub's go through this same check. It drops folders and foreign
    // packages, then validates paths, then looks for the required members and takes the digest
    // last.
    const auto checked = [&](const std::vector<TreeFile>& entries) {
        std::vector<TreeFile> kept;
        for (const TreeFile& entry : entries)
            if (entry.type == "file" &&
                std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(entry.path, p); }))
                kept.push_back(entry);
        std::set<std::string> paths;
        for (const TreeFile& entry : kept) {
            validatePath(entry.path);
            paths.insert(entry.path);
        }
        for (const std::string& prefix : prefixes)
            for (const std::string& member : requiredMembers(prefix))
                if (!paths.contains(prefix + member)) fail("Pinned base packages are incomplete");
        // An empty expected digest means that nothing is pinned for this directory, and that is
        // refused too, never waved through.
        if (expectedDigest.empty() || listingDigest(kept) != expectedDigest) fail("Pinned base listing mismatch");
        return kept;
    };
    std::optional<std::vector<TreeFile>> kept;
    if (auto text = platform::foundation::readFileIfPresent(root / cache)) {
        // A cache that is undecodable, incomplete or not the pinned listing is listed afresh, once.
        try {
            // The cache holds only the entries kept by an earlier pass. That still matches,
            // because the digest is taken over the kept entries and not over the whole listing.
            kept = checked(decodeListing(*text));
        } catch (const std::exception& error) {
            logger().info("Listing " + directory + " again: the cached " + cache + " was refused (" + error.what() + ")");
        }
    }
    // Outside the try block: when the hub's own listing fails the check, the error goes to the
    // caller and no cache is written.
    if (!kept) kept = checked(listFromHub(directory, revision, stop));
    platform::foundation::writeFileAtomically(root / cache, encodeListing(*kept));
    return *kept;
}

// ---- Download ----

std::string KokoroAneV3PinnedAssets::remoteURL(const std::string& path, const std::string& revision) const {
    // Runs before the text is put together, so fetch() and download() both refuse a bad path
    // without a request.
    validatePath(path);
    const std::string text = ModelRegistry::baseURL() + "/" + release_.repository + "/resolve/" + revision + "/" + path;
    if (!platform::net::URL::parse(text)) fail("Invalid asset URL");
    return text;
}

// Returns the body in memory, so it serves the manifest, the vocabulary and the voices, each with
// its own limit. Package files go through download() to disk.
std::string KokoroAneV3PinnedAssets::fetch(const std::string& path, const std::string& revision, std::int64_t maxBytes,
                                           std::stop_token stop) const {
    const auto url = platform::net::URL::parse(remoteURL(path, revision));
    if (!url) fail("Invalid asset URL");
    return ModelHub::fetchFile(*url, "Kokoro ANE-v3 " + path, 4, 1.0, *clock_, stop, maxBytes);
}

void KokoroAneV3PinnedAssets::download(const std::string& path, const std::string& revision, std::int64_t bytes,
                                       const fs::path& partial, std::stop_token stop) const {
    const auto url = platform::net::URL::parse(remoteURL(path, revision));
    if (!url) fail("Invalid asset URL");
    DownloadConfig config;
    // `clock_` paces the retries only: the transfer keeps the request timeout and no stall watchdog on
    // that clock, as the in-memory fetches do.
    config.clock = clock_;
    config.minStallBytes = 0;
    FileDownloader::download(HFClient::makeRequest(*url, config.timeout), "Kokoro ANE-v3 " + path, bytes, partial, {},
                             4, 1.0, config, std::nullopt, std::nullopt, stop);
}

std::optional<std::string> KokoroAneV3PinnedAssets::adoptEarlierRelease(const std::optional<fs::path>& directory) const {
    const fs::path releases = releasesDirectory(directory);
    const fs::path current = releases / release_.release;
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link also counts as present and
    // is left as it is.
    if (fs::exists(fs::symlink_status(current, error))) return std::nullopt;
    // The first earlier release found on disk is the only one tried, so the order of the list is
    // the order of preference.
    for (const std::string& earlier : release_.earlierReleases) {
        if (!fs::is_directory(releases / earlier, error)) continue;
        const std::string from = earlier.substr(0, 8), to = release_.release.substr(0, 8);
        // The whole release folder moves, with all its languages. ensure() then checks the files
        // against the new manifest, so what did not change between the releases is not fetched
        // again.
        fs::rename(releases / earlier, current, error);
        if (!error) {
            logger().info("Adopted the ANE-v3 " + from + " cache for release " + to + ": " + current.string());
            return earlier;
        }
        // A second error code, so that the rename's message survives for the warning. If the
        // current folder exists by now, someone else has made it and there is nothing to warn
        // about.
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(current, ignored))) return std::nullopt;
        logger().warning("Could not adopt the ANE-v3 " + from + " cache for release " + to + " (" + error.message() +
                         "); fetching it afresh");
        return std::nullopt;
    }
    return std::nullopt;
}

fs::path KokoroAneV3PinnedAssets::ensure(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                         bool fastVocoder, bool foldedGenerator, bool fp32Vocoder,
                                         std::stop_token stop) {
    requireConfigured();
    // Must come before the folder is created: once the current release's folder exists, nothing is
    // adopted.
    adoptEarlierRelease(directory);
    const fs::path root = cacheDirectory(variant, directory);
    fs::create_directories(root);

    // The manifest: the one on disk when it has the pinned digest, else the hub's; written last.
    const std::string language = manifestLanguage(variant);
    const std::string& pinnedDigest = release_.manifestDigests.at(language);
    std::string manifestBytes;
    // A local manifest with another digest, such as one adopted from an earlier release, is
    // ignored and the pinned one is fetched.
    if (auto local = mapIfPresent(root / "manifest.json"); local && sha256Hex(local->bytes()) == pinnedDigest)
        manifestBytes.assign(reinterpret_cast<const char*>(local->data()), local->size());
    else
        manifestBytes = fetch(prefix(variant) + "/manifest.json", release_.release, kManifestCeiling, stop);
    // Nothing is decoded before this check, wherever the bytes came from.
    if (sha256Hex(bytesOf(manifestBytes)) != pinnedDigest) fail("Invalid pinned v3 manifest checksum");
    const Manifest manifest = decodeManifest(manifestBytes);
    checkManifest(manifest, variant);

    for (const File& file : selectedFiles(manifest, fastVocoder, foldedGenerator))
        ensureFile(
            file.path, root,
            [&](const fs::path& partial) {
                // Paths in the manifest are relative to the release folder. For Japanese
                // "fast/native-source.json" is fetched from "ANE-v3/ja/fast/native-source.json"
                // and stored without that prefix.
                download(prefix(variant) + "/" + file.path, release_.release, file.bytes, partial, stop);
            },
            [&](Bytes bytes) { return matches(bytes, file); }, stop);

    const std::string& directoryName = manifest.base.directory;
    // Cuts the directory and its slash off each path: "ANE-zh/KokoroTail_v2.mlmodelc/model.mil"
    // loses seven characters and lands in "base/KokoroTail_v2.mlmodelc/model.mil". The cut stays
    // in range because pinnedIndex() keeps only paths that begin with the directory and a slash.
    const auto placeListing = [&](const std::vector<TreeFile>& entries, const std::string& revision) {
        for (const TreeFile& entry : entries)
            ensureFile(
                "base/" + entry.path.substr(directoryName.size() + 1), root,
                [&](const fs::path& partial) { download(entry.path, revision, entry.size.value_or(0), partial, stop); },
                [&](Bytes bytes) { return matches(bytes, entry); }, stop);
    };
    // A directory without a pinned digest gives an empty string, which pinnedIndex() refuses.
    const auto digestFor = [](const std::map<std::string, std::string>& digests, const std::string& key) {
        const auto found = digests.find(key);
        return found == digests.end() ? std::string() : found->second;
    };
    placeListing(pinnedIndex(directoryName, release_.baseRevision, basePackagePrefixes(manifest),
                             digestFor(release_.baseListingDigests, directoryName), "base-index-v3.json", root, stop),
                 release_.baseRevision);
    // Comes from a revision of its own and so has its own index file; with a shared one, each
    // listing would be refused in turn and fetched again. Its package name differs from the base
    // one, so both can lie in "base".
    if (fp32Vocoder)
        placeListing(pinnedIndex(directoryName, release_.vocoderRevision, {directoryName + "/KokoroVocoder_v2.mlmodelc/"},
                                 digestFor(release_.vocoderListingDigests, directoryName), "vocoder-v2-index-v3.json",
                                 root, stop),
                     release_.vocoderRevision);

    // Holds for Spanish and French as well, since their manifest language is "en".
    if (language == "en") {
        platform::dispatch::checkCancellation(stop);
        const fs::path vocab = root / "vocab.json";
        if (auto local = mapIfPresent(vocab); !local || !matches(local->bytes(), release_.englishVocab)) {
            const std::string fetched = fetch("ANE/vocab.json", release_.baseRevision, release_.englishVocab.bytes, stop);
            if (!matches(bytesOf(fetched), release_.englishVocab)) fail("Invalid English vocab checksum");
            platform::foundation::writeFileAtomically(vocab, fetched);
        }
    }

    // A prepared folder thus has at least the variant's default voice; others are fetched when
    // ensureVoice() is asked for them.
    ensureVoice(defaultVoice(variant), variant, root, stop);
    platform::dispatch::checkCancellation(stop);
    // If any step before this one throws, the manifest.json on disk stays as it was.
    platform::foundation::writeFileAtomically(root / "manifest.json", manifestBytes);
    return root;
}

// ---- Voices ----

void KokoroAneV3PinnedAssets::validateVoice(const std::string& voice, KokoroAneVariant variant) {
    // A variant without a case leaves the list empty, and then every voice is refused.
    std::vector<std::string> prefixes;
    switch (variant.value()) {
        case KokoroAneVariant::english:
            prefixes = {"af_", "am_", "bf_", "bm_"};
            break;
        case KokoroAneVariant::mandarin:
            prefixes = {"zf_", "zm_"};
            break;
        case KokoroAneVariant::japanese:
            prefixes = {"jf_", "jm_"};
            break;
        case KokoroAneVariant::spanish:
            prefixes = {"ef_", "em_"};
            break;
        case KokoroAneVariant::french:
            prefixes = {"ff_"};
            break;
    }
    // The name goes into file names and URLs, so dots, slashes and capitals are kept out. An empty
    // name passes this test but fails the prefix test.
    const bool plain = std::all_of(voice.begin(), voice.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    const bool prefixed =
        std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(voice, p); });
    if (!plain || !prefixed)
        throw KokoroAneError::invalidVoicePack("Voice '" + voice + "' does not belong to " +
                                               std::string(variant.rawValue()));
}

bool KokoroAneV3PinnedAssets::isValidVoiceTable(Bytes bytes) {
    // Also keeps the loop below in bounds, which reads four bytes at a time.
    if (static_cast<std::int64_t>(bytes.size()) != kVoiceTableBytes) return false;
    // Beyond infinity and NaN, the voice pack loader refuses any style above the half-precision
    // maximum: a table holding one would be kept here as good and refused at every synthesis.
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        float value;
        // Copied out because the bytes need not be aligned for a float.
        std::memcpy(&value, bytes.data() + at, 4);
        // Written as a negation because a comparison with NaN is false: a plain "greater than"
        // would let NaN through.
        if (!(std::fabs(value) <= KokoroAneConstants::maxStyleMagnitude)) return false;
    }
    return true;
}

std::string KokoroAneV3PinnedAssets::decodeVoiceRows(std::string_view json) {
    const auto rows = platform::foundation::parseBoundedJsonOrThrow(json).get<std::map<std::string, std::vector<double>>>();
    std::string table;
    table.reserve(static_cast<std::size_t>(kVoiceTableBytes));
    // Rows are looked up as "1" to "510" in numeric order, since the map sorts its keys as text
    // and puts "10" before "2". Row n starts at byte (n - 1) * 1024, so row 3 starts at 2048.
    for (int row = 1; row <= 510; ++row) {
        const auto found = rows.find(std::to_string(row));
        bool valid = found != rows.end() && found->second.size() == 256;
        for (std::size_t column = 0; valid && column < 256; ++column) {
            // Narrowed before the test, so the limit applies to the very value that is stored. The
            // loop stops at the first bad column, and the error below discards the unfinished
            // table.
            const float value = static_cast<float>(found->second[column]);
            valid = std::fabs(value) <= KokoroAneConstants::maxStyleMagnitude;
            char raw[4];
            std::memcpy(raw, &value, 4);
            table.append(raw, 4);
        }
        if (!valid) throw KokoroAneError::invalidVoicePack("Invalid voice row " + std::to_string(row));
    }
    return table;
}

fs::path KokoroAneV3PinnedAssets::ensureVoice(const std::string& voice, KokoroAneVariant variant, const fs::path& root,
                                              std::stop_token stop) {
    // Must stay ahead of any path built from the name.
    validateVoice(voice, variant);
    requireConfigured();
    platform::dispatch::checkCancellation(stop);
    // The default voices are pinned; any other voice is held to its size and finite values.
    const auto pinned = release_.voiceDigests.find(voice);
    const auto accepts = [&](Bytes bytes) {
        return isValidVoiceTable(bytes) && (pinned == release_.voiceDigests.end() || sha256Hex(bytes) == pinned->second);
    };
    const std::string name = voice + ".bin";
    // The root holds tables that came with the release, "voices" those fetched here. A copy that
    // fails the check is passed over and not deleted.
    for (const fs::path& candidate : {root / name, root / "voices" / name})
        if (auto local = mapIfPresent(candidate); local && accepts(local->bytes())) return candidate;

    std::string table;
    switch (variant.value()) {
        case KokoroAneVariant::mandarin:
            table = fetch("ANE-zh/voices/" + name, release_.baseRevision, kVoiceTableBytes, stop);
            break;
        case KokoroAneVariant::japanese:
            table = fetch("ANE-ja/voices/" + name, release_.baseRevision, kVoiceTableBytes, stop);
            break;
        default:
            // Only this voice is fetched as a finished table here. Others, the Spanish and French
            // defaults among them, come as JSON rows and are converted, so a pinned digest for one
            // covers the converted bytes and not the JSON.
            if (voice == "af_heart")
                table = fetch("ANE/" + name, release_.baseRevision, kVoiceTableBytes, stop);
            else
                table = decodeVoiceRows(fetch("voices/" + voice + ".json", release_.baseRevision, kJsonVoiceCeiling, stop));
            break;
    }
    // accepts() would refuse such a table as well, but as a checksum mismatch; testing the form
    // first reports a malformed table as an invalid voice pack.
    if (!isValidVoiceTable(bytesOf(table))) throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
    if (!accepts(bytesOf(table))) fail("Checksum mismatch: voices/" + name);
    const fs::path file = root / "voices" / name;
    fs::create_directories(file.parent_path());
    // Reached only by a table that passed both checks, so the next call finds it in "voices"
    // without a request.
    platform::foundation::writeFileAtomically(file, table);
    return file;
}

// ---- The factory's default assets ----

KokoroAneV3Assets& KokoroAneV3Factory::assets() {
    // Built on the first call and shared by all later ones; the initialisation of a local static
    // is thread-safe.
    static KokoroAneV3PinnedAssets pinned;
    return pinned;
}

}  // namespace aurelon
