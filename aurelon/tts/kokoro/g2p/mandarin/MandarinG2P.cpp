/*
 * Turns Chinese text into a phoneme string and records which written mark each punctuation symbol
 * came from. The text is first normalized into single characters; Segmenter then cuts these into
 * segments carrying dictionary or custom readings, and wordSeparators picks the segments that get
 * a "/" before them. If a model is present, it may replace the reading of characters that have
 * several. Assembler finally writes the segments in order, applying erhua and tone sandhi to each
 * unbroken stretch of syllables. The steps refer to each other by position, so the character list
 * and the number and order of segments must not change once segmentation is done.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2P.h"

#include <exception>
#include <unordered_map>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinErhua.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2pwModel.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinToneSandhi.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinWordBoundaries.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;
using Syllable = MandarinPinyinNormalizer::Syllable;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Keys are single characters; a value may carry a space before or after the mark.
// normalizeTracingPunctuation takes the values apart again and drops a space that would follow
// another one, so neighbouring marks do not pile up blanks.
const std::unordered_map<std::string, std::string>& punctuationMap() {
    static const std::unordered_map<std::string, std::string> map{
        {"\uFF0C", ", "},       {"\u3001", ", "},       {"\u3002", ". "},       {"\uFF0E", ". "},
        {"\uFF01", "! "},       {"\uFF1F", "? "},       {"\uFF1B", "; "},       {"\uFF1A", ": "},
        {"\uFF08", " ("},       {"\uFF09", ") "},       {"\uFF0F", "/"},        {"\u00AB", " \u201C"},
        {"\u300A", " \u201C"},  {"\u300C", " \u201C"},  {"\u300E", " \u201C"},  {"\u3010", " \u201C"},
        {"\u00BB", "\u201D "},  {"\u300B", "\u201D "},  {"\u300D", "\u201D "},  {"\u300F", "\u201D "},
        {"\u3011", "\u201D "},
    };
    return map;
}

// An empty string gives 0, which Segmenter::run then treats like an ASCII character.
char32_t firstScalar(std::string_view character) {
    if (character.empty()) return 0;
    std::size_t at = 0;
    return unicode::nextCodePoint(character, at);
}

bool isWhitespaceChar(std::string_view character) {
    return !character.empty() && unicode::isWhitespace(firstScalar(character));
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so a three-byte
    // character such as 你 adds 1. The result is a number of code points only for well-formed
    // UTF-8.
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

// The code point the single-character table is keyed by: the canonical scalar, else the first one.
std::uint32_t codePointOf(std::string_view character) {
    return MandarinText::canonicalScalar(character).value_or(firstScalar(character));
}

std::vector<std::string> charactersOf(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view ch : MandarinText::characters(text)) out.emplace_back(ch);
    return out;
}

// A piece of the text with one way of being spoken or copied. The kind decides which of the fields
// below are filled; the others stay empty.
struct Segment {
    enum class Kind { pinyin, syllables, punctuation, literal, disambiguated };
    Kind kind = Kind::literal;
    std::vector<std::string> readings;  // pinyin
    std::vector<Syllable> syllables;    // syllables; disambiguated: exactly one
    // pinyin, syllables: the word covered (may be empty for later syllable groups of a custom word);
    // punctuation, literal: the text; disambiguated: the character.
    std::string text;
    // The character as it was written before punctuation mapping, or nullopt if it was not mapped.
    std::optional<std::string> source;  // punctuation
};

// A character with two or more dictionary readings, for the model to decide. segmentIdx points
// into SegmentResult::segments and charPos into the character list given to Segmenter::run, so
// both lists must keep their order until the model's answers are applied.
struct PolyphoneTarget {
    std::size_t segmentIdx = 0;
    std::int64_t charPos = 0;
};

// wordStarts runs parallel to segments, because Segmenter::emit extends both together. It is false
// for punctuation, literals and segments that continue a word.
struct SegmentResult {
    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;
    std::vector<bool> wordStarts;
};

Segment pinyinSegment(const MandarinPinyinDict::Readings& readings, std::string word) {
    Segment s{Segment::Kind::pinyin, {}, {}, std::move(word), std::nullopt};
    s.readings.reserve(readings.size());
    for (const std::string_view reading : readings) s.readings.emplace_back(reading);
    return s;
}

// Custom-lexicon tokens as segments: runs of syllables and runs of literal symbols, in order.
std::vector<Segment> lexiconSegments(const std::vector<MandarinCustomLexicon::Token>& tokens,
                                     const std::string& word) {
    std::vector<Segment> out;
    std::vector<Syllable> syllables;
    std::string symbols;
    const auto flushSyllables = [&] {
        if (syllables.empty()) return;
        // Only a syllable group that is the very first segment carries the word's text, so the
        // word is not counted twice. Syllables, symbols, syllables give a group with the word, a
        // literal, and a group with empty text.
        out.push_back({Segment::Kind::syllables, {}, std::move(syllables), out.empty() ? word : std::string(),
                       std::nullopt});
        // A moved-from container has no promised content, so it is cleared before being filled
        // again.
        syllables.clear();
    };
    const auto flushSymbols = [&] {
        if (symbols.empty()) return;
        out.push_back({Segment::Kind::literal, {}, {}, std::move(symbols), std::nullopt});
        symbols.clear();
    };
    for (const MandarinCustomLexicon::Token& token : tokens) {
        if (const auto* syllable = std::get_if<Syllable>(&token)) {
            // Each kind of token first closes the run of the other kind, which keeps the order of
            // the tokens; at most one of the two buffers is filled at a time.
            flushSymbols();
            syllables.push_back(*syllable);
        } else {
            flushSyllables();
            symbols += std::get<MandarinCustomLexicon::Bopomofo>(token).symbols;
        }
    }
    flushSyllables();
    flushSymbols();
    return out;
}

// Cuts the characters into segments. Two buffers delay output: literal_ gathers ASCII text and
// run_ gathers characters that no phrase or custom word covers. An object serves for one run only,
// since the result is moved out, and it holds references to the dictionary, segmenter and lexicon,
// which must outlive it.
class Segmenter {
public:
    Segmenter(const MandarinPinyinDict& dict, const std::optional<MandarinJiebaHmm>& hmm,
              const MandarinCustomLexicon& lexicon)
        : dict_(dict), hmm_(hmm), lexicon_(lexicon) {}

    SegmentResult run(const std::vector<std::string>& chars, const std::vector<std::optional<std::string>>& sources) {
        const std::size_t n = chars.size();
        result_.segments.reserve(n);
        result_.wordStarts.reserve(n);
        // Only the lengths some phrase has are tried, longest first, each a view into the joined
        // text: trying every length up to the longest phrase, each key built anew, costs the cube of
        // the text's length once a dictionary holds one very long phrase.
        const std::vector<std::size_t>& lengths = dict_.phraseCharCounts();
        std::string joined;
        std::vector<std::size_t> offsets;
        offsets.reserve(n + 1);
        for (const std::string& ch : chars) {
            offsets.push_back(joined.size());
            joined += ch;
        }
        // The extra end offset makes offsets[i + length] valid for a phrase that ends with the
        // last character.
        offsets.push_back(joined.size());
        for (std::size_t i = 0; i < n;) {
            const std::string& ch = chars[i];
            // The order of the tests sets the priority: punctuation, ASCII, custom lexicon,
            // dictionary phrases, and last the run of leftover characters.
            if (MandarinBopomofoMap::isAllowedPunctuation(ch)) {
                flushRun(chars);
                flushLiteral();
                emit({Segment::Kind::punctuation, {}, {}, ch, i < sources.size() ? sources[i] : std::nullopt}, false);
                ++i;
                continue;
            }
            if (firstScalar(ch) < 0x80) {
                // Closing the run first means literal_ never holds text that comes after the
                // characters in run_.
                flushRun(chars);
                literal_ += ch;
                ++i;
                continue;
            }
            // Asked before the dictionary, so a custom word wins even where a longer dictionary
            // phrase starts at the same character.
            if (const auto match = lexicon_.longestMatch(chars, i)) {
                flushRun(chars);
                flushLiteral();
                std::string word;
                for (std::size_t k = i; k < i + static_cast<std::size_t>(match->length); ++k) word += chars[k];
                bool first = true;
                // Only the first segment starts a word; later syllable groups of the same custom
                // word are marked as continuing it.
                for (Segment& segment : lexiconSegments(*match->tokens, word)) {
                    emit(std::move(segment), first);
                    first = false;
                }
                i += static_cast<std::size_t>(match->length);
                continue;
            }
            bool matched = false;
            for (const std::size_t length : lengths) {
                if (length > n - i) continue;
                const std::string_view key =
                    std::string_view(joined).substr(offsets[i], offsets[i + length] - offsets[i]);
                if (const auto readings = dict_.phrases().find(key)) {
                    // flushRun returns at once when the run is empty and then leaves literal_
                    // alone, so flushLiteral has to be called as well.
                    flushRun(chars);
                    flushLiteral();
                    emit(pinyinSegment(*readings, std::string(key)), true);
                    i += length;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            // All other branches flush the run, so its indices are consecutive and the first one
            // is enough to work out the position of each character later.
            if (run_.empty()) runStart_ = i;
            run_.push_back(i);
            ++i;
        }
        flushRun(chars);
        flushLiteral();
        return std::move(result_);
    }

private:
    void emit(Segment segment, bool startsWord) {
        result_.segments.push_back(std::move(segment));
        result_.wordStarts.push_back(startsWord);
    }

    void flushLiteral() {
        if (literal_.empty()) return;
        emit({Segment::Kind::literal, {}, {}, std::move(literal_), std::nullopt}, false);
        literal_.clear();
    }

    void flushRun(const std::vector<std::string>& chars) {
        if (run_.empty()) return;
        // Literal text still waiting here was read before the run began. For "ab你", "ab" is
        // pending when 你 enters the run and has to be emitted first.
        flushLiteral();
        std::string text;
        for (const std::size_t index : run_) text += chars[index];
        std::vector<std::vector<std::string>> words;
        // Without a segmenter each character becomes a word of its own.
        if (hmm_) {
            for (const std::string& word : hmm_->segment(text)) words.push_back(charactersOf(word));
        } else {
            for (const std::size_t index : run_) words.push_back({chars[index]});
        }
        std::size_t offset = 0;
        for (const std::vector<std::string>& word : words) {
            if (word.size() > 1) {
                std::string joined;
                for (const std::string& ch : word) joined += ch;
                if (const auto readings = dict_.phrases().find(joined)) {
                    emit(pinyinSegment(*readings, std::move(joined)), true);
                    offset += word.size();
                    continue;
                }
            }
            for (std::size_t j = 0; j < word.size(); ++j) {
                // Adds the characters of the words already handled to the start of the run. With
                // runStart_ 4, a first word of two characters and j = 1 in the second word, the
                // position is 4 + 2 + 1 = 7. This holds only while the words together spell
                // exactly the run's text.
                const std::size_t position = runStart_ + offset + j;
                const auto readings = dict_.singles().find(codePointOf(word[j]));
                if (readings && !readings->empty()) {
                    if (readings->size() >= 2)
                        result_.targets.push_back({result_.segments.size(), static_cast<std::int64_t>(position)});
                    Segment s{Segment::Kind::pinyin, {std::string(readings->front())}, {}, word[j], std::nullopt};
                    emit(std::move(s), j == 0);
                } else {
                    // A character without a reading is passed on as literal text and ends the
                    // stretch of syllables around it.
                    emit({Segment::Kind::literal, {}, {}, word[j], std::nullopt}, false);
                }
            }
            offset += word.size();
        }
        run_.clear();
    }

    const MandarinPinyinDict& dict_;
    const std::optional<MandarinJiebaHmm>& hmm_;
    const MandarinCustomLexicon& lexicon_;
    SegmentResult result_;
    std::string literal_;
    std::vector<std::size_t> run_;
    std::size_t runStart_ = 0;
};

// One flag per segment: a "/" goes before it.
std::vector<bool> wordSeparators(const std::vector<Segment>& segments, const std::vector<bool>& wordStarts) {
    // Stays false for punctuation and literals, as only the first segment of a word can be
    // flagged.
    std::vector<bool> result(segments.size(), false);
    std::vector<MandarinWordBoundaries::Word> group;
    std::vector<std::size_t> starts;
    MandarinWordBoundaries::Word word;
    std::size_t wordStart = 0;
    bool open = false;
    // Pushes to group and starts together, so that separators' answer for word w can be traced
    // back to its first segment. A word with neither characters nor tones is left out of both.
    const auto closeWord = [&] {
        if (open && (!word.text.empty() || !word.tones.empty())) {
            group.push_back(std::move(word));
            starts.push_back(wordStart);
        }
        word = {};
        open = false;
    };
    // Hands over the words gathered since the last punctuation or literal, so boundaries are
    // judged within one stretch. For 你好，世界 with two phrases there are two groups of one word each,
    // starting at segments 0 and 2.
    const auto closeGroup = [&] {
        closeWord();
        const std::vector<bool> flags = MandarinWordBoundaries::separators(group);
        for (std::size_t w = 0; w < flags.size() && w < starts.size(); ++w)
            if (flags[w]) result[starts[w]] = true;
        group.clear();
        starts.clear();
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        std::vector<std::int64_t> tones;
        std::vector<std::string> text;
        switch (s.kind) {
            case Segment::Kind::pinyin:
                for (const std::string& reading : s.readings)
                    tones.push_back(MandarinPinyinNormalizer::normalize(reading).tone);
                text = charactersOf(s.text);
                break;
            case Segment::Kind::syllables:
                for (const Syllable& syllable : s.syllables) tones.push_back(syllable.tone);
                text = charactersOf(s.text);
                break;
            case Segment::Kind::disambiguated:
                tones.push_back(s.syllables.front().tone);
                text = {s.text};
                break;
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
                closeGroup();
                // Continues the loop over segments, skipping the word handling below the switch.
                continue;
        }
        // A segment that continues a word still opens a new one when a literal has just closed the
        // group, for example when the first character of a word has no reading.
        if (wordStarts[i] || !open) {
            closeWord();
            open = true;
            wordStart = i;
        }
        word.text.insert(word.text.end(), text.begin(), text.end());
        word.tones.insert(word.tones.end(), tones.begin(), tones.end());
    }
    // The last stretch has no punctuation or literal after it to close it.
    closeGroup();
    return result;
}

// Writes the segments out: syllables gather in a stretch until punctuation or literal text, where
// erhua, tone sandhi and the symbols are applied to the whole stretch.
class Assembler {
public:
    void syllables(std::vector<Syllable> list, bool separator, const std::vector<std::string>& characters,
                   bool keepsContext) {
        // Only the first syllable of a segment can carry the separator, but each syllable gets a
        // flag, because flush reads the two lists by the same index.
        for (std::size_t k = 0; k < list.size(); ++k) slashes_.push_back(k == 0 && separator);
        pending_.insert(pending_.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        if (keepsContext) {
            characters_.insert(characters_.end(), characters.begin(), characters.end());
        } else {
            characters_.clear();  // a custom word gives no erhua context
        }
    }

    // At most the last two characters of the current stretch, which is all that
    // MandarinErhua::isSuffix looks at. flush empties the list, so the context never reaches back
    // across punctuation or a literal.
    std::vector<std::string> context() const {
        const std::size_t from = characters_.size() > 2 ? characters_.size() - 2 : 0;
        return {characters_.begin() + static_cast<std::ptrdiff_t>(from), characters_.end()};
    }

    void literal(const std::string& text) {
        flush();
        append(text);
    }

    void punctuation(const std::string& text, const std::optional<std::string>& source) {
        // Pending syllables must be written first, or scalars_ would not yet be the position at
        // which the mark lands.
        flush();
        if (!text.empty() && !isWhitespaceChar(text)) {
            const auto first = MandarinText::characters(text);
            // The key counts code points of the output, not bytes. A mark that was not mapped is
            // recorded as its own source.
            sources_[static_cast<std::int64_t>(scalars_)] = source.value_or(std::string(first.front()));
        }
        append(text);
    }

    void flush() {
        // Done before the early return, so the context also ends when no syllables are waiting.
        characters_.clear();
        if (pending_.empty()) return;
        // Merging comes before tone sandhi, so that the sandhi rules see the syllables as they
        // will be spoken, without the folded "er" standing between neighbours.
        MandarinErhua::merge(pending_, slashes_);
        MandarinToneSandhi::apply(pending_);
        bool written = false;
        bool carried = false;
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            const Syllable& s = pending_[k];
            const bool slash = k < slashes_.size() && slashes_[k];
            const auto symbols = MandarinBopomofoMap::encode(s.base, s.tone, s.erhua);
            if (!symbols) {
                logger().warning("Mandarin G2P dropped untranslatable syllable '" + s.base + std::to_string(s.tone) +
                                 "'");
                // The separator of a dropped syllable is kept for the next one that can be
                // written. If the second of three syllables has the slash but no symbols, the "/"
                // appears before the third.
                carried = carried || slash;
                continue;
            }
            // A stretch never begins with "/": until something has been written, a separator is
            // discarded.
            if (written && (slash || carried)) append("/");
            append(*symbols);
            written = true;
            carried = false;
        }
        pending_.clear();
        slashes_.clear();
    }

    // Writes the last stretch and moves the results out, so the object is spent afterwards.
    KokoroAnePhonemeChunk finish() {
        flush();
        return {std::move(out_), std::move(sources_)};
    }

private:
    // All output goes through here, which keeps scalars_ equal to the number of code points in
    // out_.
    void append(const std::string& text) {
        out_ += text;
        scalars_ += scalarCount(text);
    }

    std::string out_;
    std::size_t scalars_ = 0;
    KokoroAnePunctuationSources sources_;
    std::vector<Syllable> pending_;
    std::vector<bool> slashes_;
    std::vector<std::string> characters_;
};

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

// Takes neither a segmenter nor a model. Without these, characters outside phrases stand alone and
// keep their first dictionary reading.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    return MandarinText::looksLikeHanzi(text);
}

std::vector<MandarinG2P::TracedChar> MandarinG2P::normalizeTracingPunctuation(std::string_view text) {
    std::vector<TracedChar> out;
    // An empty list counts as ending in a space, which drops leading blanks as well as repeated
    // ones.
    const auto lastIsSpace = [&] { return out.empty() || isWhitespaceChar(out.back().character); };
    for (const std::string_view ch : MandarinText::characters(text)) {
        const std::string character(ch);
        if (const auto mapped = punctuationMap().find(character); mapped != punctuationMap().end()) {
            for (const std::string_view piece : MandarinText::characters(mapped->second)) {
                if (piece == " ") {
                    if (!lastIsSpace()) out.push_back({" ", std::nullopt});
                } else {
                    // Each visible piece remembers the mark it came from, while spaces get no
                    // source. A full-width comma followed by two blanks yields a comma with its
                    // source and then a single space.
                    out.push_back({std::string(piece), character});
                }
            }
        } else if (isWhitespaceChar(character)) {
            if (!lastIsSpace()) out.push_back({" ", std::nullopt});
        } else {
            out.push_back({character, std::nullopt});
        }
    }
    while (!out.empty() && isWhitespaceChar(out.back().character)) out.pop_back();
    return out;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    return phonemizeTracingPunctuation(text).phonemes;
}

KokoroAnePhonemeChunk MandarinG2P::phonemizeTracingPunctuation(std::string_view text) const {
    return phonemizeTracingPunctuation(text, customLexicon_);
}

// The given lexicon is used in place of customLexicon_, not in addition to it.
KokoroAnePhonemeChunk MandarinG2P::phonemizeTracingPunctuation(std::string_view text,
                                                               const MandarinCustomLexicon& lexicon) const {
    // Ill-formed bytes are read as U+FFFD, so nothing of them reaches the phoneme string.
    const std::string numbersRead = MandarinNumberNormalizer::normalize(unicode::validUtf8(text));
    // Numbers are read out before punctuation is mapped, so the number rules still see the marks
    // as they were written.
    std::vector<TracedChar> traced = normalizeTracingPunctuation(numbersRead);
    // Reached for blank input too, since the normalization above removes leading and trailing
    // spaces.
    if (traced.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> chars;
    std::vector<std::optional<std::string>> sources;
    chars.reserve(traced.size());
    sources.reserve(traced.size());
    for (TracedChar& t : traced) {
        // Splits the list in two with the same indexing: sources[i] belongs to chars[i]. chars has
        // to stay unchanged until the model's answers are applied, because the targets point into
        // it.
        chars.push_back(std::move(t.character));
        sources.push_back(std::move(t.source));
    }
    traced = {};

    SegmentResult segmented = Segmenter(dict_, jiebaHmm_, lexicon).run(chars, sources);
    std::vector<Segment>& segments = segmented.segments;
    // Worked out from the dictionary's tones, before the model can change a reading. The
    // replacement below is one segment for one, so separators[i] still belongs to segment i.
    const std::vector<bool> separators = wordSeparators(segments, segmented.wordStarts);

    if (g2pw_ && !segmented.targets.empty()) {
        std::vector<std::int64_t> positions;
        MandarinG2pwModel::Readings readings;
        for (const PolyphoneTarget& target : segmented.targets) {
            positions.push_back(target.charPos);
            const auto found = dict_.singles().find(codePointOf(chars[static_cast<std::size_t>(target.charPos)]));
            if (!found) continue;
            std::vector<Syllable>& list = readings[target.charPos];
            // The model is given the dictionary's readings in the same normalized form that is
            // used for output.
            for (const std::string_view reading : *found) list.push_back(MandarinPinyinNormalizer::normalize(reading));
        }
        try {
            const std::map<std::int64_t, std::string> labels = g2pw_->disambiguate(chars, positions, readings);
            for (const PolyphoneTarget& target : segmented.targets) {
                const auto label = labels.find(target.charPos);
                // A target the model gives no answer for keeps the first dictionary reading.
                if (label == labels.end()) continue;
                const std::string& hanzi = chars[static_cast<std::size_t>(target.charPos)];
                const auto syllable = MandarinBopomofoMap::decode(label->second);
                if (!syllable) {
                    logger().warning("g2pW label '" + label->second + "' for '" + hanzi +
                                     "' is not a known syllable \u2014 keeping dict pick");
                    continue;
                }
                // The replaced segment covered this one character, so its text stays the same and
                // only the reading changes.
                segments[target.segmentIdx] = {Segment::Kind::disambiguated, {}, {*syllable}, hanzi, std::nullopt};
            }
        } catch (const std::exception& error) {
            logger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                             ") \u2014 falling back to dict pick");
        }
    }

    Assembler out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Segment& s = segments[i];
        const bool separator = separators[i];
        switch (s.kind) {
            case Segment::Kind::pinyin: {
                std::vector<Syllable> list;
                list.reserve(s.readings.size());
                for (const std::string& reading : s.readings) list.push_back(MandarinPinyinNormalizer::normalize(reading));
                const std::vector<std::string> word = charactersOf(s.text);
                // The last syllable can be matched to the last character only if there is one
                // syllable per character. The context must be read before this word is added to
                // it, or a lone 儿 would be judged with itself as its predecessor.
                if (!list.empty() && word.size() == list.size() && list.back().base == "er" &&
                    MandarinErhua::isSuffix(word, out.context()))
                    list.back().isErhuaSuffix = true;
                out.syllables(std::move(list), separator, word, true);
                break;
            }
            case Segment::Kind::syllables:
                // Custom syllables are taken as the lexicon gives them, with no suffix check.
                out.syllables(std::move(s.syllables), separator, {}, false);
                break;
            case Segment::Kind::disambiguated: {
                Syllable syllable = s.syllables.front();
                if (syllable.base == "er")
                    syllable.isErhuaSuffix = syllable.isErhuaSuffix || MandarinErhua::isSuffix({s.text}, out.context());
                out.syllables({std::move(syllable)}, separator, {s.text}, true);
                break;
            }
            case Segment::Kind::literal:
                out.literal(s.text);
                break;
            case Segment::Kind::punctuation:
                out.punctuation(s.text, s.source);
                break;
        }
    }
    KokoroAnePhonemeChunk chunk = out.finish();
    // Happens, for instance, when the text is made up only of syllables that have no symbols and
    // were all dropped. The error quotes the input as the caller passed it, before normalization.
    if (chunk.phonemes.empty())
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) +
                                                    "'");
    return chunk;
}

}  // namespace aurelon
