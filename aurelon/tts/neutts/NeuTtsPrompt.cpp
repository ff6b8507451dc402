/*
 * Turns a speaker record, a text and an emotion into the token ids the model is fed, and turns
 * generated ids back into codes. decode() checks the record, buildIds() encodes the texts and
 * frames them with ids looked up by special(), and extractCodes() undoes the code offset. Both
 * directions rest on one rule: the speech tokens have consecutive ids starting at that of
 * speechZero. Nothing is kept between calls, and failures leave as PromptError, DecodeError or an
 * error of the JSON, file or tokenizer code.
 */
#include "aurelon/tts/neutts/NeuTtsPrompt.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using PromptError = NeuTtsPrompt::PromptError;
using DecodeError = NeuTtsPrompt::SpeakerReference::DecodeError;

// Searching resumes after the inserted text, so a replacement that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownSpeaker(std::string speaker) {
    PromptError error(Kind::unknownSpeaker,
                      "Unknown speaker '" + speaker + "'. Available: " + NeuTtsConstants::speakerList());
    // Moved only now, because the message above is built from the same string.
    error.value_ = std::move(speaker);
    return error;
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownEmotion(std::string emotion) {
    PromptError error(Kind::unknownEmotion,
                      "Unknown emotion '" + emotion + "'. Available: " + NeuTtsConstants::emotionList());
    error.value_ = std::move(emotion);
    return error;
}

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::missingSpecialToken(std::string token) {
    PromptError error(Kind::missingSpecialToken,
                      "Special token " + token + " missing from tokenizer vocabulary");
    error.value_ = std::move(token);
    return error;
}

// Fills count_ and limit_ and leaves value_ empty, the reverse of the three factories above.
NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::promptTooLong(std::int64_t count, std::int64_t limit) {
    PromptError error(Kind::promptTooLong, "Prompt is " + std::to_string(count) +
                                               " tokens; prefill window is " + std::to_string(limit) +
                                               ". Use shorter text.");
    error.count_ = count;
    error.limit_ = limit;
    return error;
}

// buildIds() does not raise this: it accepts an empty text and still returns a prompt. Refusing
// such a text is up to the caller.
NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::emptyText() {
    return PromptError(Kind::emptyText, "Nothing to speak: the text is empty or white space only");
}

// Checks the shape before the contents, so a record with no "text" and a bad code reports the
// missing text. Other keys are ignored, and the first bad code ends the read.
NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::decode(std::string_view json,
                                                                      const std::string& fileLabel) {
    const nlohmann::json root = platform::foundation::parseBoundedJsonOrThrow(json);
    if (!root.is_object()) throw DecodeError(fileLabel + ": not a JSON object");
    const auto codes = root.find("codes");
    if (codes == root.end() || !codes->is_array())
        throw DecodeError(fileLabel + ": \"codes\" missing or not an array");
    const auto text = root.find("text");
    if (text == root.end() || !text->is_string())
        throw DecodeError(fileLabel + ": \"text\" missing or not a string");
    SpeakerReference reference;
    reference.codes.reserve(codes->size());
    for (const auto& code : *codes) {
        // A number written with a fraction is refused even when it is whole, because the parser
        // stores 1.0 as floating point. The range test that follows compares unsigned values as
        // unsigned: 18446744073709551615 read as signed would turn into -1 and be reported wrongly
        // if printed from there.
        if (!code.is_number_integer())
            throw DecodeError(fileLabel + ": code " + code.dump() + " is not an integer");
        // A code past the codebook would become some other token of the vocabulary.
        const bool inRange =
            code.is_number_unsigned()
                ? code.get<std::uint64_t>() < static_cast<std::uint64_t>(NeuTtsConstants::codebookSize)
                : code.get<std::int64_t>() >= 0 && code.get<std::int64_t>() < NeuTtsConstants::codebookSize;
        if (!inRange) throw DecodeError(fileLabel + ": code " + code.dump() + " is outside 0 … 65535");
        // The range check has passed, so narrowing to 32 bits loses nothing.
        reference.codes.push_back(static_cast<std::int32_t>(code.get<std::int64_t>()));
    }
    reference.text = text->get<std::string>();
    return reference;
}

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::load(const std::filesystem::path& file) {
    return decode(platform::foundation::readFile(file), file.string());
}

// ordered_json writes keys in the order they are assigned, so these two assignments fix the
// output, as in {"codes":[0,65535],"text":"Hi"}. dump() throws if the text is not valid UTF-8.
std::string NeuTtsPrompt::SpeakerReference::encode() const {
    nlohmann::ordered_json root;
    root["codes"] = codes;
    root["text"] = text;
    return root.dump();
}

std::int32_t NeuTtsPrompt::special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token) {
    const std::string key(token);
    if (const auto found = tokenizer.addedTokens().find(key); found != tokenizer.addedTokens().end())
        return found->second;
    if (const auto found = tokenizer.vocab().find(key); found != tokenizer.vocab().end())
        return found->second;
    throw PromptError::missingSpecialToken(key);
}

// The quotes need their own step because NFKC leaves curly quotes as they are. NFKC then folds
// compatibility forms, such as full-width letters to plain ones.
std::string NeuTtsPrompt::prepareText(std::string_view text) {
    std::string prepared(text);
    replaceAll(prepared, "\u2018", "'");
    replaceAll(prepared, "\u2019", "'");
    replaceAll(prepared, "\u201C", "\"");
    replaceAll(prepared, "\u201D", "\"");
    return platform::foundation::unicode::nfkc(prepared);
}

// The result holds textIds + codes + 3 ids. For reference "Hi" with codes 0, 7, 65535 and the
// neutral text "the", the texts give 4 ids, so the prompt has 4 + 3 + 3 = 10.
std::vector<std::int32_t> NeuTtsPrompt::buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                                 const SpeakerReference& reference,
                                                 std::string_view emotion) {
    const auto& emotions = NeuTtsConstants::emotions;
    if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end())
        throw PromptError::unknownEmotion(std::string(emotion));
    const std::string referenceText = prepareText(reference.text);
    const std::string spokenText = prepareText(text);

    std::vector<std::int32_t> textIds;
    if (emotion == NeuTtsConstants::defaultEmotion) {
        // Encoded as one string because the tokenizer can merge the joining space into the next
        // word; encoding the parts apart could give other ids.
        textIds = tokenizer.encode(referenceText + " " + spokenText);
    } else {
        std::string tag(emotion);
        // Shifts each letter by the distance between the cases, so "happy" gives "<|HAPPY|>". It
        // is right only for a to z, which holds because the emotion was matched against the table
        // above.
        for (char& c : tag) c = static_cast<char>(c - 'a' + 'A');
        const std::int32_t tagId = special(tokenizer, "<|" + tag + "|>");
        textIds = tokenizer.encode(referenceText);
        textIds.push_back(tagId);
        const auto spoken = tokenizer.encode(spokenText);
        textIds.insert(textIds.end(), spoken.begin(), spoken.end());
    }
    // Looked up first although used last: the order of these four calls decides which missing
    // token is reported.
    const std::int32_t zero = special(tokenizer, speechZero);
    const std::int32_t start = special(tokenizer, textStart);
    const std::int32_t end = special(tokenizer, textEnd);
    const std::int32_t generation = special(tokenizer, speechStart);

    std::vector<std::int32_t> ids;
    ids.reserve(textIds.size() + reference.codes.size() + 3);
    ids.push_back(start);
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    ids.push_back(end);
    ids.push_back(generation);
    // Codes are not checked again here; one outside the codebook would yield the id of some other
    // token. decode() keeps that rule for records read from files.
    for (const std::int32_t code : reference.codes)
        ids.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(zero) + code));
    // Counts the frame and the codes as well as the text, so a long reference leaves less room for
    // the text. A count equal to the limit passes.
    const auto count = static_cast<std::int64_t>(ids.size());
    if (count > NeuTtsConstants::prefillLength)
        throw PromptError::promptTooLong(count, NeuTtsConstants::prefillLength);
    return ids;
}

// The end-of-speech token is skipped like any other foreign id and does not stop the scan, so
// codes after it are returned too.
std::vector<std::int32_t> NeuTtsPrompt::extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                                     std::span<const std::int32_t> ids) {
    const std::int64_t zero = special(tokenizer, speechZero);
    std::vector<std::int32_t> codes;
    codes.reserve(ids.size());
    for (const std::int32_t id : ids) {
        // Subtracting in 64 bits keeps the result exact for any 32-bit id, negative ones included.
        const std::int64_t code = static_cast<std::int64_t>(id) - zero;
        if (code >= 0 && code < NeuTtsConstants::codebookSize)
            codes.push_back(static_cast<std::int32_t>(code));
    }
    return codes;
}

}  // namespace aurelon
