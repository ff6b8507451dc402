/*
 * Turns text into phonemes by splitting it into pieces, reading numbers from tables and resolving
 * words through a lexicon or a Core ML model. phonemize() drives the path: it normalises the text,
 * finds the word and context of each piece, and gathers word jobs while number readings are made
 * on the spot. words() then answers the jobs together, sending lexicon misses through predict()
 * and predictBatch(), and the answers are put back by index between the original punctuation.
 * englishWord() is a separate, shorter way in for one word. The methods are const and keep their
 * working state in locals; only the constant data and model are shared.
 */
#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

#include "aurelon/tts/molvane/MolvaneError.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2PNumbers.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace unicode = platform::foundation::unicode;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr char kTab = '\t';

// prepare() drops these from the text; word() skips them too, since it can also be handed a piece
// that was never prepared.
bool isZeroWidth(char32_t c) {
    return c == U'\u200B' || c == U'\u200C' || c == U'\u200D' || c == U'\uFEFF';
}

// White space, or one of the information separators U+001C..U+001F.
bool isSpace(char32_t c) {
    return unicode::isWhitespace(c) || (c >= 0x1C && c <= 0x1F);
}

std::string utf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const char32_t c : scalars) unicode::appendUtf8(out, c);
    return out;
}

std::string lowerScalar(char32_t c) {
    std::string one;
    unicode::appendUtf8(one, c);
    return unicode::lowercased(one);
}

// Reading of a number written with more than nine digits: digit by digit.
std::string digitByDigit(std::u32string_view digits, MolvaneLanguage language,
                         const MolvaneG2PNumbers::Table& table) {
    // Ten digits give nine spaces. The subtraction needs a non-empty run, which holds because
    // phonemize() comes here only with ten digits or more.
    if (language.isEnglish()) {
        // Each digit reads as no words; the digits' empty readings are still joined with spaces.
        return std::string(digits.size() - 1, ' ');
    }
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const auto value = static_cast<std::uint64_t>(unicode::numericValue(digits[i]).value_or(0));
        std::vector<std::string> words;
        switch (language.value()) {
            case MolvaneLanguage::hindi:
                words = MolvaneG2PNumbers::hindi(value, table);
                break;
            case MolvaneLanguage::french:
                words = MolvaneG2PNumbers::french(value, table, true);
                break;
            default:
                // Each digit is softened as if it stood alone, with "#" for a boundary on both
                // sides, so neighbouring digits do not affect one another.
                words = MolvaneG2PNumbers::softened(MolvaneG2PNumbers::spanish(value, table), "#", "#");
                break;
        }
        if (i > 0) text += ' ';
        for (std::size_t w = 0; w < words.size(); ++w) {
            if (w > 0) text += ' ';
            text += words[w];
        }
    }
    return text;
}

}  // namespace

// The data moves into a shared constant object, so copies of a converter share the tables and the
// model instead of duplicating them.
MolvaneG2P::MolvaneG2P(MolvaneG2PData data, std::shared_ptr<const platform::coreml::MLModel> model)
    : data_(std::make_shared<const MolvaneG2PData>(std::move(data))), model_(std::move(model)) {}

// MARK: - Words and the model

std::vector<std::string> MolvaneG2P::words(MolvaneLanguage language, const std::vector<Job>& jobs) const {
    std::vector<std::string> results(jobs.size());
    // Runs parallel to `requests`: unresolved[k] is the job that requests[k] came from. If jobs 1
    // and 4 miss, it holds {1, 4} and the second prediction lands in results[4].
    std::vector<std::size_t> unresolved;
    std::vector<Request> requests;
    const auto found = data_->lexicon.find(language.rawValue());
    // A language without a lexicon leaves this null, and then all its jobs go to the model.
    const MolvaneG2PData::Lexicon* lexicon = found != data_->lexicon.end() ? &found->second : nullptr;
    std::string key;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        if (lexicon) {
            // The context key is word, left and right joined by tabs, so "les" before "amis" at
            // the start of a text is looked up as "les", "#", "a". The order must match that of
            // the stored keys.
            key.assign(job.word).append(1, kTab).append(job.before).append(1, kTab).append(job.after);
            // An empty context entry does not count as an answer and falls through to the plain
            // word entry. An empty plain entry does count: it gives an empty reading and keeps the
            // word from the model.
            if (const auto hit = lexicon->inContext.find(key);
                hit != lexicon->inContext.end() && !hit->second.empty()) {
                results[i] = hit->second;
                continue;
            }
            if (const auto hit = lexicon->words.find(job.word); hit != lexicon->words.end()) {
                results[i] = hit->second;
                continue;
            }
        }
        unresolved.push_back(i);
        requests.push_back({language, job.before, job.word, job.after});
    }
    std::vector<std::string> predicted = predict(requests);
    // Bounded by both lists; a job that got no prediction would keep its empty string.
    for (std::size_t k = 0; k < unresolved.size() && k < predicted.size(); ++k)
        results[unresolved[k]] = std::move(predicted[k]);
    return results;
}

std::vector<std::string> MolvaneG2P::predict(const std::vector<Request>& requests) const {
    // With no misses the model is not run at all.
    if (requests.empty()) return {};
    std::vector<std::vector<std::int32_t>> rows;
    rows.reserve(requests.size());
    for (const Request& request : requests)
        rows.push_back(data_->row(request.language, request.before, request.word, request.after));
    std::vector<std::string> results;
    results.reserve(rows.size());
    // 150 requests run as batches of 64, 64 and 22. Results are appended batch by batch, which
    // keeps them in request order.
    for (std::size_t start = 0; start < rows.size(); start += kBatchSize) {
        const std::size_t count = std::min(kBatchSize, rows.size() - start);
        for (std::string& text : predictBatch(std::span(rows).subspan(start, count)))
            results.push_back(std::move(text));
    }
    return results;
}

std::vector<std::string> MolvaneG2P::predictBatch(std::span<const std::vector<std::int32_t>> rows) const {
    // Declared outside the try block because decoding comes after it; an exception from decode()
    // is therefore not reworded as a prediction failure.
    std::vector<std::vector<std::int32_t>> ids;
    try {
        std::size_t width = 0;
        // The batch is as wide as its longest row, and shorter rows are padded up to that width.
        for (const auto& row : rows) width = std::max(width, row.size());
        const auto batch = static_cast<std::int64_t>(rows.size());
        const auto length = static_cast<std::int64_t>(width);
        const auto chars = MLMultiArray::create({batch, length}, MLMultiArrayDataType::int32);
        const auto pad = MLMultiArray::create({batch, length}, MLMultiArrayDataType::int32);
        std::int32_t* charData = chars->data<std::int32_t>();
        std::int32_t* padData = pad->data<std::int32_t>();
        std::vector<std::size_t> lengths;
        lengths.reserve(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::copy(rows[r].begin(), rows[r].end(), charData + r * width);
            // Marks the positions past a row's own ids with 1. With rows of 5 and 8 ids the width
            // is 8, and positions 5 to 7 of the first row are marked.
            std::fill(padData + r * width + rows[r].size(), padData + (r + 1) * width, 1);
            // The true lengths are kept because the output has padded positions too, and bestIds()
            // must know where each row's answer stops.
            lengths.push_back(rows[r].size());
        }
        const platform::coreml::MLDictionaryFeatureProvider input(
            {{"chars", platform::coreml::MLFeatureValue(chars)},
             {"pad", platform::coreml::MLFeatureValue(pad)}});
        const auto output = model_->prediction(input);
        const auto best = output->featureValue("best");
        if (!best || !best->multiArrayValue())
            throw MolvaneError::predictionFailed("G2P output 'best' missing");
        ids = bestIds(*best->multiArrayValue(), lengths);
    } catch (const MolvaneError&) {
        // Passes on errors that already have the right type, so that the general handler below
        // cannot wrap their message a second time.
        throw;
    } catch (const std::exception& error) {
        throw MolvaneError::predictionFailed(std::string("G2P: ") + error.what());
    }
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& row : ids) texts.push_back(data_->decode(row));
    return texts;
}

std::vector<std::vector<std::int32_t>> MolvaneG2P::bestIds(const MLMultiArray& best,
                                                           std::span<const std::size_t> lengths) {
    const auto fail = [](const std::string& why) {
        return MolvaneError::predictionFailed("G2P output 'best' " + why);
    };
    // Shape and strides are read at indices 0 and 1, so the rank has to be checked before either
    // is touched.
    if (best.rank() < 2) throw fail("has rank " + std::to_string(best.rank()));
    const std::int64_t rows = best.shape()[0];
    const std::int64_t positions = best.shape()[1];
    // Extra rows are tolerated and ignored; too few would make the reads below run past the array.
    if (rows < static_cast<std::int64_t>(lengths.size()))
        throw fail("has " + std::to_string(rows) + " rows for " + std::to_string(lengths.size()));
    const std::int64_t s0 = best.strides()[0];
    const std::int64_t s1 = best.strides()[1];
    const MLMultiArrayDataType type = best.dataType();
    std::vector<std::vector<std::int32_t>> out;
    out.reserve(lengths.size());
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        // The model answers with three positions for each input id, so a row of 5 ids needs 15.
        // What lies beyond that belongs to padding and is not read.
        const auto count = static_cast<std::int64_t>(3 * lengths[r]);
        // The type matters only once there is something to read; a row of no ids yields an empty
        // result whatever the type.
        if (count > 0 && type != MLMultiArrayDataType::int32 && type != MLMultiArrayDataType::float32)
            throw fail("has data type " + std::to_string(static_cast<std::int32_t>(type)));
        if (count > positions)
            throw fail("has " + std::to_string(positions) + " positions for a row of " +
                       std::to_string(lengths[r]) + " ids");
        std::vector<std::int32_t> row(static_cast<std::size_t>(count));
        // Elements are addressed by stride, not by shape, because a Core ML array may have gaps
        // between its rows. With strides 32 and 1, position 2 of row 1 is element 34.
        const std::int64_t base = static_cast<std::int64_t>(r) * s0;
        if (type == MLMultiArrayDataType::int32) {
            const std::int32_t* data = best.data<std::int32_t>();
            for (std::int64_t j = 0; j < count; ++j) row[static_cast<std::size_t>(j)] = data[base + j * s1];
        } else if (count > 0) {
            const float* data = best.data<float>();
            for (std::int64_t j = 0; j < count; ++j) {
                // The check must precede the cast, since converting a NaN or an out-of-range float
                // to an integer is undefined in C++. The upper bound is exclusive because
                // 2147483648 is one more than the largest 32-bit integer.
                const float value = data[base + j * s1];
                // Truncation toward zero; anything that truncates outside 32 bits is no id.
                if (!std::isfinite(value) || !(value >= -2147483648.0f && value < 2147483648.0f))
                    throw fail("holds a value that is no 32-bit id");
                row[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(value);
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<std::string> MolvaneG2P::englishWord(std::string_view word, bool british) const {
    const std::u32string scalars = unicode::toCodePoints(unicode::nfc(word));
    // Tested before anything is stripped, so one digit anywhere makes the whole word unanswerable
    // here.
    if (std::any_of(scalars.begin(), scalars.end(), unicode::isDecimalDigit)) return std::nullopt;
    // Only the ends are trimmed, and here the apostrophe is in the set: "'tis" becomes "tis" while
    // "don't" stays whole. phonemize() trims its runs without the apostrophe.
    const std::u32string stripped = strip(scalars, U"-.,/:'");
    if (stripped.empty() || std::none_of(stripped.begin(), stripped.end(), isAlphanumeric))
        return std::nullopt;
    const std::string w = utf8(stripped);
    const MolvaneLanguage language =
        british ? MolvaneLanguage::britishEnglish : MolvaneLanguage::americanEnglish;
    if (const auto table = data_->englishLowercased.find(language.rawValue());
        table != data_->englishLowercased.end()) {
        // Only the lookup key is lower-cased. On a miss the model gets the word in its original
        // case, with "#" on both sides because no neighbours are known.
        if (const auto hit = table->second.find(unicode::lowercased(w)); hit != table->second.end())
            return hit->second;
    }
    std::vector<std::string> predicted = predict({Request{language, "#", w, "#"}});
    if (predicted.empty()) return std::nullopt;
    return std::move(predicted.front());
}

// MARK: - Text

std::string_view MolvaneG2P::percentWords(MolvaneLanguage language) {
    switch (language.value()) {
        case MolvaneLanguage::hindi:
            return "\xE0\xA4\xAA\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA4\xA4\xE0\xA4\xBF\xE0\xA4\xB6\xE0\xA4\xA4";  // प्रतिशत
        case MolvaneLanguage::french:
            return "pour cent";
        case MolvaneLanguage::spanish:
            return "por ciento";
        default:
            return {};
    }
}

bool MolvaneG2P::isAlphanumeric(char32_t scalar) {
    return unicode::isLetter(scalar) || unicode::hasNumericType(scalar);
}

std::u32string MolvaneG2P::strip(std::u32string_view scalars, std::u32string_view characters) {
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && characters.find(scalars[begin]) != std::u32string_view::npos) ++begin;
    while (end > begin && characters.find(scalars[end - 1]) != std::u32string_view::npos) --end;
    return std::u32string(scalars.substr(begin, end - begin));
}

std::u32string MolvaneG2P::prepare(std::string_view text, MolvaneLanguage language,
                                   std::string_view percent) {
    // Composing first lets the later steps compare single scalars: a letter and its combining
    // accent become one scalar wherever a composed form exists.
    const std::u32string composed = unicode::toCodePoints(unicode::nfc(text));
    std::u32string mapped;
    mapped.reserve(composed.size());
    for (const char32_t c : composed) {
        // Shifts by the distance from the Devanagari zero, so U+0969, three places on, becomes
        // "3".
        if (c >= U'\u0966' && c <= U'\u096F')
            mapped.push_back(static_cast<char32_t>(U'0' + (c - U'\u0966')));
        else if (c == U'\u00AB')
            mapped.push_back(U'\u201C');
        else if (c == U'\u00BB')
            mapped.push_back(U'\u201D');
        else if (!isZeroWidth(c))
            mapped.push_back(c);
    }

    // A danda ends a sentence; one written against the next word still parts the two.
    std::u32string spaced;
    spaced.reserve(mapped.size());
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        spaced.push_back(mapped[i]);
        // A danda at the very end gets no space. Of two dandas in a row the first does, because
        // the second is not white space.
        if ((mapped[i] == U'\u0964' || mapped[i] == U'\u0965') && i + 1 < mapped.size() &&
            !isSpace(mapped[i + 1]))
            spaced.push_back(U' ');
    }

    // French writes thousands groups apart ("1 000 000"); such a number is one number.
    std::u32string joined;
    if (language == MolvaneLanguage::french) {
        joined.reserve(spaced.size());
        // Positions past the end count as no digit, so the look-ahead below needs no bounds checks
        // of its own.
        const auto digit = [&](std::size_t k) {
            return k < spaced.size() && unicode::isDecimalDigit(spaced[k]);
        };
        for (std::size_t j = 0; j < spaced.size(); ++j) {
            const char32_t c = spaced[j];
            const bool space = c == U' ' || c == U'\u202F' || c == U'\u00A0';
            // A space is dropped only between a digit and a group of exactly three digits: "12
            // 345" becomes "12345", but "12 3456" keeps its space because a fourth digit follows.
            // The test looks at `spaced`, not at the output, so in "1 000 000" the second space is
            // judged independently of the first.
            if (space && j > 0 && digit(j - 1) && digit(j + 1) && digit(j + 2) && digit(j + 3) &&
                (j + 4 >= spaced.size() || (spaced[j + 4] != U'_' && !isAlphanumeric(spaced[j + 4]))))
                continue;
            joined.push_back(c);
        }
    } else {
        joined = std::move(spaced);
    }

    const std::u32string percentScalars = unicode::toCodePoints(percent);
    std::u32string out;
    out.reserve(joined.size());
    std::size_t k = 0;
    while (k < joined.size()) {
        std::size_t m = k + 1;
        // Lets one space stand between number and sign, so "50 %" is treated like "50%"; with two
        // spaces the sign is left alone.
        if (m < joined.size() && isSpace(joined[m])) m = k + 2;
        if (unicode::isDecimalDigit(joined[k]) && m < joined.size() && joined[m] == U'%') {
            out.push_back(joined[k]);
            // In Spanish "50%," becomes "50 por ciento,". The added space makes the words pieces
            // of their own, and what follows the sign stays attached to the last of them.
            out.push_back(U' ');
            out += percentScalars;
            k = m + 1;
        } else {
            out.push_back(joined[k]);
            ++k;
        }
    }
    return out;
}

std::vector<std::u32string> MolvaneG2P::splitWhitespace(std::u32string_view scalars) {
    std::vector<std::u32string> pieces;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is flushed even without white space after
    // it.
    for (std::size_t i = 0; i <= scalars.size(); ++i) {
        if (i < scalars.size() && !isSpace(scalars[i])) continue;
        if (i > start) pieces.emplace_back(scalars.substr(start, i - start));
        start = i + 1;
    }
    return pieces;
}

// Trims only the outside: "(l'eau)," gives the core "l'eau" at start 1 with both flags set. The
// offset counts scalars, not bytes, and phonemize() relies on it to recover the punctuation on
// either side.
std::optional<MolvaneG2P::Word> MolvaneG2P::word(std::u32string_view piece) {
    const auto skipped = [](char32_t c) {
        return unicode::isPunctuation(c) || unicode::isSymbol(c) || unicode::isSeparator(c) || isZeroWidth(c);
    };
    std::size_t begin = 0;
    std::size_t end = piece.size();
    while (begin < end && skipped(piece[begin])) ++begin;
    while (end > begin && skipped(piece[end - 1])) --end;
    const std::u32string_view core = piece.substr(begin, end - begin);
    // Also true for an empty core, so a piece of nothing but punctuation has no word.
    if (std::none_of(core.begin(), core.end(), isAlphanumeric)) return std::nullopt;
    return Word{std::u32string(core), begin, begin > 0, end < piece.size()};
}

std::vector<std::optional<MolvaneG2P::Context>> MolvaneG2P::contexts(
    const std::vector<std::optional<Word>>& words) {
    // One slot per piece, empty where there is no word, so that indices stay in step with the
    // pieces.
    std::vector<std::optional<Context>> out(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!words[i]) continue;
        const Word& w = *words[i];
        Context context{"#", "#"};
        // Neighbours see each other only if no stripped character lies between them. In "les amis"
        // the word "amis" gets "s" on its left and "les" gets "a" on its right; in "les, amis" the
        // comma sets the first word's trail flag and both sides become "#". A piece without a
        // word, such as a lone dash, also counts as a boundary.
        if (i > 0 && !w.lead && words[i - 1] && !words[i - 1]->trail && !words[i - 1]->core.empty())
            context.first = lowerScalar(words[i - 1]->core.back());
        if (i + 1 < words.size() && !w.trail && words[i + 1] && !words[i + 1]->lead &&
            !words[i + 1]->core.empty())
            context.second = lowerScalar(words[i + 1]->core.front());
        out[i] = std::move(context);
    }
    return out;
}

std::vector<MolvaneG2P::Run> MolvaneG2P::digitRuns(std::u32string_view scalars) {
    std::vector<Run> runs;
    for (const char32_t c : scalars) {
        const bool digit = unicode::isDecimalDigit(c);
        // A new run starts whenever the kind changes, so "ab12c" gives "ab", "12" and "c", and no
        // run is empty.
        if (runs.empty() || runs.back().isDigits != digit) runs.push_back({digit, {}});
        runs.back().scalars.push_back(c);
    }
    return runs;
}

std::string MolvaneG2P::phonemize(std::string_view text, MolvaneLanguage language) const {
    // A digit run's reading, or the index of a word job.
    struct Part {
        bool isText = false;
        std::string text;
        std::size_t job = 0;
    };
    // Without `parts` the piece has no word and its whole text sits in `prefix`.
    struct PieceResult {
        std::string prefix;
        std::optional<std::vector<Part>> parts;
        std::string suffix;
    };

    // The steps depend on this order: percent signs are spelled and thousands joined before the
    // cut, because both can span a space.
    const std::u32string scalars = prepare(text, language, percentWords(language));
    const std::vector<std::u32string> pieces = splitWhitespace(scalars);
    std::vector<std::optional<Word>> pieceWords;
    pieceWords.reserve(pieces.size());
    for (const auto& piece : pieces) pieceWords.push_back(word(piece));
    const std::vector<std::optional<Context>> ctx = contexts(pieceWords);
    // Stands in for a language that has no number table, so the readers get a valid reference;
    // static because `table` may refer to it.
    static const MolvaneG2PNumbers::Table noNumbers;
    const auto numbersFound = data_->numbers.find(language.rawValue());
    const MolvaneG2PNumbers::Table& table =
        numbersFound != data_->numbers.end() ? numbersFound->second : noNumbers;

    std::vector<Job> jobs;
    std::vector<PieceResult> results;
    results.reserve(pieces.size());
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const std::u32string& piece = pieces[p];
        if (!pieceWords[p] || !ctx[p]) {
            results.push_back({utf8(piece), std::nullopt, {}});
            continue;
        }
        const Word& w = *pieceWords[p];
        const Context& context = *ctx[p];
        std::vector<Run> kept;
        for (Run& run : digitRuns(w.core)) {
            if (run.isDigits) {
                kept.push_back(std::move(run));
                continue;
            }
            // Removes joining marks left at a run's edge, so "covid-19" is read as "covid" and
            // "19". In "3.14" the middle run strips to nothing and is dropped, leaving the numbers
            // 3 and 14.
            std::u32string stripped = strip(run.scalars, U"-.,/:");
            if (!stripped.empty() && std::any_of(stripped.begin(), stripped.end(), isAlphanumeric))
                kept.push_back({false, std::move(stripped)});
        }
        std::vector<Part> parts;
        parts.reserve(kept.size());
        for (const Run& run : kept) {
            // First and last by content: a later run equal to the first one takes its context too.
            const bool first = run.scalars == kept.front().scalars;
            const bool last = run.scalars == kept.back().scalars;
            const std::string before = first ? context.first : "#";
            if (run.isDigits) {
                // Nine digits stay below one billion. Leading zeros do not survive the conversion:
                // "007" is read as 7.
                if (run.scalars.size() <= 9) {
                    std::uint64_t value = 0;
                    for (const char32_t c : run.scalars)
                        value = value * 10 + static_cast<std::uint64_t>(unicode::numericValue(c).value_or(0));
                    parts.push_back({true, MolvaneG2PNumbers::read(value, language, table, before), 0});
                } else {
                    parts.push_back({true, digitByDigit(run.scalars, language, table), 0});
                }
            } else {
                // The index is taken before the job is appended, so it is the position the job is
                // about to get; swapping the two lines would point each part one job too far.
                parts.push_back({false, {}, jobs.size()});
                jobs.push_back({utf8(run.scalars), before, last ? context.second : "#"});
            }
        }
        // The core is cut out by offset and length, leaving "(" as prefix and ")," as suffix for
        // "(hello),".
        results.push_back({utf8(std::u32string_view(piece).substr(0, w.start)), std::move(parts),
                           utf8(std::u32string_view(piece).substr(w.start + w.core.size()))});
    }

    // Called once, after the last piece, so that misses from the whole text share model batches.
    // The answers line up with `jobs`, which makes the stored indices valid below.
    const std::vector<std::string> resolved = words(language, jobs);
    std::string out;
    for (std::size_t p = 0; p < results.size(); ++p) {
        // One space between pieces, whatever white space the text had there.
        if (p > 0) out += ' ';
        const PieceResult& result = results[p];
        out += result.prefix;
        if (!result.parts) continue;
        for (std::size_t k = 0; k < result.parts->size(); ++k) {
            if (k > 0) out += ' ';
            const Part& part = (*result.parts)[k];
            out += part.isText ? part.text : resolved[part.job];
        }
        out += result.suffix;
    }
    // Done last, so it removes hyphens from phonemes, number readings and kept punctuation alike.
    // A lone "-" between two words therefore leaves two spaces. Erasing by byte cannot split a
    // character, since UTF-8 uses no ASCII byte inside a longer sequence.
    std::erase(out, '-');
    return out;
}

}  // namespace aurelon
