/*
 * Turns vocabulary text into a map from token id to piece in two stages. A SAX handler walks the
 * JSON, tracking depth, collecting the strings directly inside the outermost container and noting
 * its shape and whether other values appeared. Only after the walk is the document refused as a
 * whole or converted, with array elements numbered by position and object keys read as ids. The
 * file variant just loads the text and hands it on.
 */
#include "aurelon/shared/PieceVocabulary.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

// Collects the members of a top-level array or object in file order, as long as every member is a
// string. A document object would merge repeated keys at the first one's place; the rule here is that
// the later key wins, so the members are seen one by one.
class TopLevelStrings : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Shape { none, array, object };

    Shape shape = Shape::none;
    bool onlyStrings = true;
    std::vector<std::pair<std::string, std::string>> members;  // (key, piece); the key is empty in arrays

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    bool number_unsigned(number_unsigned_t) override { return other(); }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool string(string_t& value) override {
        if (depth_ == 1) {
            members.emplace_back(std::move(key_), std::move(value));
            // A moved-from string has unspecified contents, so it is emptied here to keep array
            // members' keys empty.
            key_.clear();
        } else if (depth_ == 0) {
            onlyStrings = false;
        }
        return true;
    }
    bool binary(binary_t&) override { return other(); }
    bool start_object(std::size_t) override { return open(Shape::object); }
    bool key(string_t& value) override {
        if (depth_ == 1) key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Shape::array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Deeper values need no check, since the container around them already cleared the flag in
    // open().
    bool other() {
        if (depth_ <= 1) onlyStrings = false;
        return true;
    }
    bool open(Shape opened) {
        if (depth_ == 0)
            shape = opened;
        else if (depth_ == 1)
            onlyStrings = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::string key_;
};

}  // namespace

PieceVocabulary readPieceVocabulary(const std::filesystem::path& file) {
    return parsePieceVocabulary(platform::foundation::readFile(file));
}

PieceVocabulary parsePieceVocabulary(std::string_view json) {
    TopLevelStrings document;
    const bool parsed = nlohmann::json::sax_parse(json, &document);
    // Empty containers pass: "[]" sets the shape and leaves the flag true, giving an empty
    // vocabulary. A bare number never calls open(), so its shape stays none.
    if (!parsed || !document.onlyStrings || document.shape == TopLevelStrings::Shape::none)
        throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
    PieceVocabulary vocabulary;
    vocabulary.reserve(document.members.size());
    if (document.shape == TopLevelStrings::Shape::array) {
        int id = 0;
        for (auto& member : document.members) vocabulary.emplace(id++, std::move(member.second));
        return vocabulary;
    }
    for (auto& [key, piece] : document.members) {
        const auto id = Tokenizer::parseTokenId(key);
        // The range is checked before the cast narrows the id: 99999999999 exceeds 2147483647 and
        // is skipped instead of becoming some other id.
        if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
        // Overwrites where emplace would keep the first piece, so "7" then "+7" leaves the second.
        vocabulary.insert_or_assign(static_cast<int>(*id), std::move(piece));
    }
    return vocabulary;
}

}  // namespace aurelon
