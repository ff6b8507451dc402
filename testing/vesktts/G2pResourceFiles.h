#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/TemporaryDirectory.h"

// Writes the two data files of the VeskTts English front end: the lexicon (rows → tab-separated text →
// raw DEFLATE stream) and the aux JSON (phrases, homographs, word classes, letter names), into a
// resource folder that the front end finds through AURELON_VESKTTS_G2P_RESOURCES.
namespace testing::vesktts {

struct LexiconRow {
    std::string word;
    std::string mid;
    std::optional<std::string> final, unstr, vowel, pause, start, rvar;
};

// One line per row: the word, then the columns up to the last present one (absent ones in between
// empty), each line ended by a line feed.
std::string lexiconText(const std::vector<LexiconRow>& rows);
// A raw DEFLATE stream (no zlib header or trailer) of `bytes`.
std::string deflateRaw(std::string_view bytes);

struct AuxPhrase {
    // Form keys as the file names them: "mid", "midcap", "final", "vowel", "start", "startcap", "r".
    std::map<std::string, std::string> forms;
    std::vector<std::string> flags;
};

struct AuxTables {
    std::map<std::string, AuxPhrase> phrases;
    std::map<std::string, std::map<std::string, std::string>> homographs;
    std::map<std::string, std::vector<std::string>> flagSets;
    std::map<std::string, std::string> letters;  // letterNames() unless a test says otherwise

    AuxTables();
    // The JSON object with the members "phrases", "homographs", "flag_sets" and "letters".
    std::string json() const;
};

// American letter names with the stress mark before the vowel: "a" ˈeɪ, "b" bˈiː, ... "z" zˈiː.
std::map<std::string, std::string> letterNames();

// A temporary "Aurelon_VeskTtsG2pResources.bundle" folder that AURELON_VESKTTS_G2P_RESOURCES points at
// while the object lives.
class G2pResourceFolder {
public:
    G2pResourceFolder(const std::vector<LexiconRow>& rows, const AuxTables& aux);
    // The files as given, byte for byte (already compressed, or damaged); nothing leaves a file out.
    G2pResourceFolder(const std::optional<std::string>& lexiconBytes,
                      const std::optional<std::string>& auxText);

    const std::filesystem::path& bundle() const { return bundle_; }
    std::filesystem::path lexiconFile() const { return bundle_ / "vesktts_en_us_lexicon.tsv.zz"; }
    std::filesystem::path auxFile() const { return bundle_ / "vesktts_en_us_g2p_aux.json"; }

private:
    TemporaryDirectory directory_{"vesktts-g2p"};
    std::filesystem::path bundle_;
    ScopedEnvironment variable_;
};

}  // namespace testing::vesktts
