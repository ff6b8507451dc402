/*
 * Judges whether model files on disk are complete and belong to the wanted revision, and deletes
 * or replaces what does not. A folder's revision is kept in a marker file inside it, and a folder
 * without a marker counts as "main". For any other revision prepareForDownload therefore wipes an
 * unmarked folder, so adoptLegacyCache has to run before it if such files are to be kept: it
 * compares them with the hub's content IDs, deletes the rest and writes the marker last. The
 * completeness checks only report or throw; deleting is left to the purge methods, which log
 * failures instead of throwing.
 */
#include "aurelon/shared/download/ModelCache.h"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/PathSafety.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Looks at the entry itself and not at a link's target, so a dangling symlink still counts as
// existing and gets removed by the callers that clear paths. An error reads as absent.
bool existsNoFollow(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool isDirectoryFollowing(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A file that cannot be opened gives nothing, while an empty one gives an empty string;
// missingProgramFile treats the two differently.
std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// The last byte that is not a space, tab, line feed or carriage return is "}".
bool endsWithClosingBrace(const std::string& text) {
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        if (*it == ' ' || *it == '\t' || *it == '\n' || *it == '\r') continue;
        return *it == '}';
    }
    // Empty or blank text has no closing brace, so an empty model.mil counts as incomplete.
    return false;
}

// Collects what stands between each marker and the next double quote:
// "@model_path/weights/weight.bin" yields weights/weight.bin. The set drops repeats, so a weight
// file used by many constants is checked once.
std::set<std::string> modelPathReferences(const std::string& text) {
    static const std::string marker = "@model_path/";
    std::set<std::string> references;
    std::size_t at = text.find(marker);
    while (at != std::string::npos) {
        const std::size_t start = at + marker.size();
        const std::size_t quote = text.find('"', start);
        if (quote == std::string::npos) break;
        const std::string reference = text.substr(start, quote - start);
        if (!reference.empty() && platform::foundation::unicode::isValidUtf8(reference))
            references.insert(reference);
        at = text.find(marker, quote);
    }
    return references;
}

std::string lowerAscii(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can have as plain char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Accepts lower-case digits only, so the text has to go through lowerAscii first.
bool isHexOfLength(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Finds the outermost bundle a file lies in: "x/Encoder.mlmodelc/weights/weight.bin" gives
// "x/Encoder.mlmodelc". An empty string means the cache folder is itself the bundle, and nothing
// means a loose file.
std::optional<std::string> bundleOf(const std::string& relative, bool folderIsBundle) {
    if (folderIsBundle) return std::string();
    std::string joined;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string piece = relative.substr(start, end - start);
        if (!piece.empty()) {
            joined += (joined.empty() ? "" : "/") + piece;
            if (endsWith(piece, ".mlmodelc")) return joined;
        }
        // After the last piece this is size + 1, which ends the loop. Empty pieces from doubled
        // slashes were dropped above, so "a//b.mlmodelc" comes back as "a/b.mlmodelc".
        start = end + 1;
    }
    return std::nullopt;
}

void removeOrThrow(const fs::path& path) {
    std::error_code error;
    if (!existsNoFollow(path)) return;
    fs::remove_all(path, error);
    // An entry that vanishes between the check and the removal counts as removed. Any other
    // failure must throw, or adoptLegacyCache would write its marker over leftovers.
    if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot delete", path, error);
}

}  // namespace

const AppLogger& ModelCache::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::string ModelCache::relativePath(const std::string& path, const std::optional<std::string>& subPath) {
    // The slash test keeps whole folder names apart: with subPath "a/b", "a/b/c.bin" becomes
    // "c.bin" but "a/bc/d.bin" is unchanged. The size test comes first so that the index is in
    // range and something remains after the slash.
    if (subPath && path.size() > subPath->size() + 1 && path.compare(0, subPath->size(), *subPath) == 0 &&
        path[subPath->size()] == '/')
        return path.substr(subPath->size() + 1);
    return path;
}

bool ModelCache::isCurrent(const fs::path& folder, const std::string& revision) {
    const auto marker = platform::foundation::readFileIfPresent(folder / revisionMarkerName);
    // No marker is written for "main" when a folder is prepared, so a missing one stands for that
    // revision and for no other.
    if (!marker) return revision == "main";
    if (!platform::foundation::unicode::isValidUtf8(*marker)) return false;
    // Trimming takes off the line feed that writeRevisionMarker appends.
    return platform::foundation::unicode::trimmed(*marker) == revision;
}

void ModelCache::writeRevisionMarker(const fs::path& folder, const std::string& revision) {
    platform::foundation::writeFileAtomically(folder / revisionMarkerName, revision + "\n");
}

// Keeps a folder of the same revision with all it holds, partial files included, so a download can
// go on from there. Any other folder is emptied completely, since files of two revisions must not
// mix under one marker.
void ModelCache::prepareForDownload(const fs::path& folder, const std::string& revision) {
    if (isCurrent(folder, revision)) {
        if (!isDirectoryFollowing(folder)) fs::create_directories(folder);
        return;
    }
    if (existsNoFollow(folder)) fs::remove_all(folder);
    fs::create_directories(folder);
    // The marker is written before any model file arrives, so a download that breaks off is still
    // recognised as this revision next time and is not wiped.
    if (revision != "main") writeRevisionMarker(folder, revision);
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& folder,
                                                     const std::set<std::string>& requiredFiles) {
    std::vector<std::string> result;
    for (const auto& name : requiredFiles) {
        // Such a name is reported as incomplete without being joined to the folder or looked up on
        // disk.
        if (!isSafeRelativePath(name)) {
            result.push_back(name);
            continue;
        }
        const fs::path path = folder / name;
        if (endsWith(name, ".mlmodelc")) {
            // Any exception from the layout check, including a file system error, only marks this
            // one name as incomplete, and the remaining names are still examined.
            try {
                validateCompiledModelLayout(path, name);
            } catch (...) {
                result.push_back(name);
                continue;
            }
            // A bundle can pass the layout check while one of its other files is still being
            // fetched, so a leftover partial file also makes it incomplete.
            if (holdsPartialDownload(path)) result.push_back(name);
        } else {
            std::error_code error;
            if (!fs::exists(path, error)) result.push_back(name);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

// Stops at the first match. A folder that is absent or cannot be walked gives false.
// "x.partial.etag" does not match, as its extension is ".etag".
bool ModelCache::holdsPartialDownload(const fs::path& folder) {
    std::error_code error;
    for (fs::recursive_directory_iterator walk(folder, error), end; !error && walk != end;
         walk.increment(error))
        if (walk->path().extension() == ".partial") return true;
    return false;
}

// The error code matters to isMissingFile: only an absent bundle is reported as fileNoSuchFile,
// while a bundle that exists but lacks a part is reported as corrupt.
void ModelCache::validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
    std::error_code error;
    if (!fs::exists(bundle, error))
        throw CacheFileError(CacheFileError::Code::fileNoSuchFile, bundle, "Model file not found: " + name);
    if (!fs::is_directory(bundle, error))
        throw CacheFileError(CacheFileError::Code::fileReadCorruptFile, bundle,
                             "Model path is not a directory: " + name);
    if (!fs::exists(bundle / "coremldata.bin", error)) {
        logger().error("Missing coremldata.bin in " + name);
        throw CacheFileError(CacheFileError::Code::fileReadCorruptFile, bundle / "coremldata.bin",
                             "Missing coremldata.bin in model: " + name);
    }
    if (auto missing = missingProgramFile(bundle)) {
        logger().error("Missing " + *missing + " in " + name);
        throw CacheFileError(CacheFileError::Code::fileReadCorruptFile, bundle / *missing,
                             "Missing " + *missing + " in model: " + name);
    }
}

// Tries three layouts in turn: a model.mil with the weights it refers to, a non-empty
// model.espresso.net, then subfolders that are models themselves. Returns the first missing path
// relative to the bundle, or nothing when the program is complete. "model.mil" is also the answer
// when no layout fits or the bundle cannot be listed.
std::optional<std::string> ModelCache::missingProgramFile(const fs::path& bundle) {
    if (auto program = readWhole(bundle / "model.mil")) {
        // The text of a program ends with a closing brace, so a file cut off in mid-transfer is
        // caught here without parsing it.
        if (!endsWithClosingBrace(*program)) return std::string("model.mil");
        for (const auto& reference : modelPathReferences(*program)) {
            const auto size = fileSize(bundle / reference);
            // An empty weight file counts as missing, just like an absent one.
            if (!size || *size < 1) return reference;
        }
        return std::nullopt;
    }
    if (auto size = fileSize(bundle / "model.espresso.net"); size && *size >= 1) return std::nullopt;

    std::error_code error;
    std::vector<fs::path> nested;
    fs::directory_iterator it(bundle, error), end;
    if (error) return std::string("model.mil");
    for (; !error && it != end; it.increment(error)) {
        // An analytics folder with its own coremldata.bin would otherwise be taken for a nested
        // model and reported as lacking a program.
        if (it->path().filename() == "analytics") continue;
        std::error_code ignored;
        if (fs::exists(it->path() / "coremldata.bin", ignored)) nested.push_back(it->path());
    }
    if (error) return std::string("model.mil");
    if (nested.empty()) return std::string("model.mil");
    // Directory order is unspecified; sorting makes the same damage name the same file on every
    // run.
    std::sort(nested.begin(), nested.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    for (const auto& entry : nested) {
        // Each level puts its own folder name in front, so a missing weights/weight.bin in model0
        // is reported as "model0/weights/weight.bin".
        if (auto missing = missingProgramFile(entry)) return entry.filename().string() + "/" + *missing;
    }
    return std::nullopt;
}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder,
                                                   const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        std::error_code error;
        if (!isSafeRelativePath(name) || !fs::exists(folder / name, error)) missing.push_back(name);
    }
    return missing;  // the set is already in ascending order
}

void ModelCache::verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) {
    const auto missing = missingModels(folder, models);
    // Only the first missing name, in ascending order, goes into the error.
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

std::optional<std::int64_t> ModelCache::fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// Walks down from the top and replaces files that stand where a folder is needed. With a file at
// /models/a and the folder /models/a/b wanted, the file is removed, /models/a is created, and the
// next step finds b absent and creates it.
void ModelCache::createDirectoryRobustly(const fs::path& folder, const fs::path& root) {
    if (isDirectoryFollowing(folder)) return;
    fs::path growing = folder.is_absolute() ? fs::path("/") : fs::path();
    for (const auto& component : folder.relative_path()) {
        if (component.empty()) continue;
        growing /= component;
        // Below an absent component nothing can exist, so the rest of the path is created in one
        // call. A dangling link does not count as absent and goes on to the removal below.
        if (!existsNoFollow(growing)) {
            fs::create_directories(folder);
            return;
        }
        if (isDirectoryFollowing(growing)) continue;
        if (!isStrictlyInside(root, growing)) {
            // Outside the models root nothing is ours to remove.
            throw fs::filesystem_error("a file blocks the models folder", growing,
                                       std::make_error_code(std::errc::not_a_directory));
        }
        logger().warning("Removing file blocking directory creation: " + growing.string());
        // Plain remove takes away a single file or link, never a folder with contents.
        fs::remove(growing);
        fs::create_directory(growing);
    }
}

// Deletes each named entry with its partial file and validator, so that the next download starts
// from nothing instead of resuming old bytes. A failed deletion is logged and the loop goes on.
void ModelCache::purgeCorruptedFiles(const std::vector<std::string>& names, const fs::path& folder) {
    for (const auto& name : names) {
        if (!isSafeRelativePath(name)) {
            logger().warning("Not deleting cache entry with an unsafe name: " + name);
            continue;
        }
        const fs::path base = folder / name;
        // The suffixes are appended to the full path text, which names siblings:
        // "Encoder.mlmodelc" leads to "Encoder.mlmodelc.partial" beside it, not to an entry inside
        // the bundle.
        for (const fs::path& path :
             {base, fs::path(base.string() + ".partial"), fs::path(base.string() + ".partial.etag")}) {
            if (!existsNoFollow(path)) continue;
            std::error_code error;
            fs::remove_all(path, error);
            if (!error) {
                logger().info("Deleted corrupted cache entry at " + path.string());
            } else if (error != std::errc::no_such_file_or_directory) {
                logger().warning("Failed to delete " + path.string() + ": " + error.message());
            }
        }
    }
}

void ModelCache::purgeCorruptedCache(const fs::path& folder) {
    if (!existsNoFollow(folder)) return;
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
    } else if (error != std::errc::no_such_file_or_directory) {
        logger().warning("Failed to delete cache: " + error.message());
        logger().info("Will attempt to overwrite during re-download");
    }
}

// Rethrows the exception to sort it by type, then follows wrapped errors recursively until one
// handler decides. File system errors arrive in the system_error branch, since filesystem_error
// derives from it. A system_error with another code ends the search as false.
bool ModelCache::isMissingFile(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CacheFileError& e) {
        return e.code() == CacheFileError::Code::fileNoSuchFile;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::no_such_file_or_directory;
    } catch (const DownloadError& e) {
        return e.underlying() && isMissingFile(e.underlying());
    } catch (const std::nested_exception& e) {
        return isMissingFile(e.nested_ptr());
    } catch (...) {
        return false;
    }
}

std::string ModelCache::hashFile(const fs::path& file, platform::crypto::Digest& digest) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::vector<char> buffer(1 << 20);
    // The last, short read sets the stream's fail state but still delivers bytes, so they are
    // hashed before the loop condition is tested again. A file of 2,500,000 bytes is read as
    // 1,048,576, 1,048,576 and 402,848.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got <= 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    // Tells a read error from the normal end of the file; without it the digest of a half-read
    // file would be returned as if it covered the whole.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
    return digest.hexDigest();
}

// True only when the local file is proven to equal the listed one. The cheap tests on type and
// size come first, so a file is hashed only when it could still match. Without a content ID there
// is no proof, and the answer is false.
bool ModelCache::hasMatchingContent(const RemoteFile& remote, const fs::path& local) {
    if (!remote.contentID) return false;
    std::error_code error;
    // The link itself is examined, so a symlink is not a regular file and never matches, whatever
    // it points to.
    const auto status = fs::symlink_status(local, error);
    if (error || !fs::exists(status)) return false;
    if (!fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(local, error);
    if (error) return false;
    // A negative listed size means the hub published none; then the hash alone decides.
    if (remote.size >= 0 && static_cast<std::uintmax_t>(remote.size) != size) return false;
    const std::string expected = lowerAscii(remote.contentID->value);
    const bool sha256 = remote.contentID->kind == RemoteFile::ContentID::Kind::lfsSHA256;
    // A SHA-256 digest has 64 hex digits and a SHA-1 digest 40. An ID of another form cannot
    // match, so the file is not read.
    if (!isHexOfLength(expected, sha256 ? 64 : 40)) return false;
    try {
        // Git hashes a header containing the length before the contents, so the digest needs the
        // size up front; a plain SHA-1 of the file would differ from the blob ID.
        platform::crypto::Digest digest =
            sha256 ? platform::crypto::Digest(platform::crypto::Digest::Algorithm::sha256)
                   : platform::crypto::Digest::gitBlobSha1(size);
        return hashFile(local, digest) == expected;
    } catch (...) {
        // A file that disappears after the size test is simply no match. Other read errors go to
        // the caller, because a false here would let adoptLegacyCache delete a file it merely
        // could not read.
        if (isMissingFile(std::current_exception())) return false;
        throw;
    }
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote,
                                                     const fs::path& folder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> entries;
    for (const auto& file : remote) {
        // Files with no published size, or listed as empty, cannot be too small.
        if (file.size < 1) continue;
        const std::string relative = relativePath(file.path, subPath);
        std::int64_t local = 0;
        struct stat info {};
        if (isSafeRelativePath(relative) && ::lstat((folder / relative).c_str(), &info) == 0)
            local = info.st_size;
        // An absent file counts as 0 bytes, and one larger than listed is not reported. With 100
        // of 142 bytes present the entry reads "a.bin (100/142 bytes)".
        if (local < file.size) {
            entries.push_back(relative + " (" + std::to_string(local) + "/" + std::to_string(file.size) +
                              " bytes)");
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Lists the bundles and loose files of an unmarked folder, and returns nothing when there is no
// cache to adopt: for "main", for a folder with any marker, or when the folder does not exist.
std::optional<ModelCache::LegacyContents> ModelCache::legacyCacheContents(const fs::path& folder,
                                                                          const std::string& revision) {
    if (revision == "main") return std::nullopt;
    if (existsNoFollow(folder / revisionMarkerName)) return std::nullopt;
    if (!isDirectoryFollowing(folder)) return std::nullopt;
    std::error_code error;
    const fs::path resolved = fs::canonical(folder, error);
    if (error) return std::nullopt;
    LegacyContents contents;
    // The empty name stands for the folder itself, the same convention bundleOf uses.
    if (resolved.extension() == ".mlmodelc") contents.bundles.insert("");
    fs::recursive_directory_iterator walk(resolved, error), end;
    if (error) return contents;
    for (; !error && walk != end; walk.increment(error)) {
        const std::string relative = fs::relative(walk->path(), resolved).generic_string();
        if (walk->path().extension() == ".mlmodelc") {
            contents.bundles.insert(relative);
            // A bundle is kept or deleted as a whole, so its contents are not listed as loose
            // files.
            walk.disable_recursion_pending();
            continue;
        }
        // Partial files are not listed on their own; adoptLegacyCache derives their paths from the
        // files they belong to.
        if (endsWith(relative, ".partial") || endsWith(relative, ".partial.etag")) continue;
        std::error_code statusError;
        const auto status = fs::status(walk->path(), statusError);
        if (statusError) {
            if (statusError == std::errc::no_such_file_or_directory) continue;
            throw fs::filesystem_error("cannot read attributes", walk->path(), statusError);
        }
        if (fs::is_regular_file(status)) contents.files.insert(relative);
    }
    return contents;
}

void ModelCache::adoptLegacyCache(const fs::path& folder, const std::string& revision,
                                  const std::vector<RemoteFile>& files,
                                  const std::optional<std::string>& subPath) {
    const auto contents = legacyCacheContents(folder, revision);
    if (!contents) return;
    const bool folderIsBundle = folder.extension() == ".mlmodelc";

    std::set<std::string> referencedBundles, referencedFiles, mismatchedBundles;
    std::vector<fs::path> filesToDelete;
    std::set<fs::path> deleting;
    std::vector<std::pair<fs::path, std::optional<std::string>>> adopted;
    for (const auto& candidate : files) {
        const std::string relative = relativePath(candidate.path, subPath);
        if (!isSafeRelativePath(relative)) continue;
        const auto bundle = bundleOf(relative, folderIsBundle);
        if (bundle) referencedBundles.insert(*bundle);
        referencedFiles.insert(relative);
        const fs::path local = folder / relative;
        if (hasMatchingContent(candidate, local)) {
            adopted.emplace_back(local, bundle);
        } else if (bundle) {
            // One differing or absent file condemns its bundle, since files of two revisions must
            // not be combined in one model.
            mismatchedBundles.insert(*bundle);
        } else if (deleting.insert(local).second) {
            filesToDelete.push_back(local);
        }
    }
    std::set<std::string> bundlesToDelete = mismatchedBundles;
    for (const auto& bundle : contents->bundles)
        if (!referencedBundles.count(bundle)) bundlesToDelete.insert(bundle);
    for (const auto& file : contents->files) {
        if (!referencedFiles.count(file) && deleting.insert(folder / file).second)
            filesToDelete.push_back(folder / file);
    }

    std::vector<fs::path> deletions;
    for (const auto& bundle : bundlesToDelete) deletions.push_back(bundle.empty() ? folder : folder / bundle);
    for (const auto& file : filesToDelete) deletions.push_back(file);
    for (const auto& file : filesToDelete) {
        deletions.emplace_back(file.string() + ".partial");
        deletions.emplace_back(file.string() + ".partial.etag");
    }
    // Kept files lose their partial leftovers too, as those may come from another revision. Files
    // in a condemned bundle need no entry of their own, because they go with it.
    for (const auto& [url, bundle] : adopted) {
        if (!bundle || !bundlesToDelete.count(*bundle)) {
            deletions.emplace_back(url.string() + ".partial");
            deletions.emplace_back(url.string() + ".partial.etag");
        }
    }
    for (const auto& path : deletions) removeOrThrow(path);
    // The folder itself may have just been deleted, when it is the condemned bundle, and the
    // marker needs it.
    fs::create_directories(folder);
    // Written only after every deletion has succeeded: if one throws, the folder stays unmarked
    // and the next call examines it again.
    writeRevisionMarker(folder, revision);
}

}  // namespace aurelon
