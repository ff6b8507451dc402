#include "aurelon/tts/kokoro/v3/KokoroAneV3Release.h"

#include <algorithm>
#include <string_view>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {

namespace {

bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// One path component of plain characters: the name is used in local paths and URLs as it stands.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
           });
}

}  // namespace

bool KokoroAneV3Release::configured() const {
    const auto slash = repository.find('/');
    if (slash == std::string::npos || !isPlainName(std::string_view(repository).substr(0, slash)) ||
        !isPlainName(std::string_view(repository).substr(slash + 1)) || !isPlainName(folder))
        return false;
    if (!isLowerHex(release, 40) || !isLowerHex(baseRevision, 40) || !isLowerHex(vocoderRevision, 40)) return false;
    for (const char* language : {"en", "zh", "ja"}) {
        const auto digest = manifestDigests.find(language);
        if (digest == manifestDigests.end() || !isLowerHex(digest->second, 64)) return false;
    }
    if (englishVocab.bytes <= 0 || !isLowerHex(englishVocab.sha256, 64)) return false;
    return std::all_of(earlierReleases.begin(), earlierReleases.end(),
                       [](const std::string& earlier) { return isLowerHex(earlier, 40); });
}

const KokoroAneV3Release& KokoroAneV3Release::pinned() {
    // The published release's identifiers and digests are not filled in yet: until they are, the
    // assets refuse to fetch rather than download anything unverified.
    static const KokoroAneV3Release release = [] {
        KokoroAneV3Release value;
        const Repo repo(Repo::kokoroAne);
        value.repository = repo.remotePath();
        const std::string& folderName = repo.folderName();
        value.folder = folderName.substr(0, folderName.find('/'));
        return value;
    }();
    return release;
}

}  // namespace aurelon
