#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace aurelon {

// Where the VeskTts front end finds its two data files: a folder named
// "Aurelon_VeskTtsG2pResources.bundle" holding "vesktts_en_us_lexicon.tsv.zz" and
// "vesktts_en_us_g2p_aux.json". The library ships no lexicon of its own; a user supplies the folder.
struct VeskTtsG2pResources {
    static constexpr std::string_view bundleName = "Aurelon_VeskTtsG2pResources.bundle";
    static constexpr std::string_view environmentVariable = "AURELON_VESKTTS_G2P_RESOURCES";
    static constexpr std::string_view lexiconResource = "vesktts_en_us_lexicon.tsv";
    static constexpr std::string_view lexiconExtension = "zz";
    static constexpr std::string_view auxResource = "vesktts_en_us_g2p_aux";
    static constexpr std::string_view auxExtension = "json";

    // The places searched, in order: the folder the environment variable names (when set and not
    // empty), the folder next to the executable, the folder under the install prefix's share/aurelon/.
    // The variable is read on every call, so a program may point at another folder at any time.
    static std::vector<std::filesystem::path> searchLocations();
    // The first of them that is a folder; nothing when none is.
    static std::optional<std::filesystem::path> bundle();
    // The file `name`.`extension` of the bundle, when the bundle and the file exist.
    static std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension);
};

}  // namespace aurelon
