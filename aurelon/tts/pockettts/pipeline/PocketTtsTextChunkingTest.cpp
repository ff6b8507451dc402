/*
 * Checks how text becomes chunks a model can speak: the whole chunker on small tables, long prose
 * and random bytes first, then the stages it is described by (sentences, clauses, words,
 * normalising), and last the budget arithmetic and the embedding lookup. Most tests walk a table
 * of cases and trace the current one, so a failure names its input. Expected cuts rest on token
 * counts, which come from two tokenizers built once and shared read-only. The tests therefore
 * depend on neither each other nor their order.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"

#include <gtest/gtest.h>

#include <random>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsBundle.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"
#include "platform/foundation/Unicode.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/SentencePieceModelFile.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;
namespace pts = PocketTtsSynthesizer;
using pts::ClausePart;
using pts::TextChunk;
using Strings = std::vector<std::string>;

// "▁a" to "▁j" and "▁A" to "▁J" are one token each, "h" and "." one more each: a normalised run of
// plain words takes one token per word plus its period.
const SentencePieceTokenizer& letterTokenizer() {
    // Static, so the reference handed out stays valid for the case tables that store it.
    static const SentencePieceTokenizer tokenizer = [] {
        tp::SentencePieceModelFile file;
        // All known pieces score -1, so the segmentation with the fewest pieces has the highest
        // total. "hhhhh" is then "▁h" plus four "h", five tokens, which lets a test set a word's
        // cost by its length.
        file.add("<unk>", 0, tp::piece_type::unknown).add("▁", -1).add(".", -1).add("h", -1);
        // Both cases are needed because normalising capitalises the first letter of a sentence
        // start. Without "▁A", the first word would no longer cost one token and the budgets
        // worked out below would shift.
        for (char c = 'a'; c <= 'j'; ++c) {
            file.add("▁" + std::string(1, c), -1);
            file.add("▁" + std::string(1, static_cast<char>(c - 'a' + 'A')), -1);
        }
        return SentencePieceTokenizer(file.bytes());
    }();
    return tokenizer;
}

const SentencePieceTokenizer& packTokenizer() {
    static const SentencePieceTokenizer tokenizer(tp::syntheticPackTokenizer().bytes());
    return tokenizer;
}

// Puts one space between chunks, so the result equals the source only when that is already clean
// and every cut fell on a space. A cut such as "x," and "y" would come back with a space too many.
std::string joined(const std::vector<TextChunk>& chunks) {
    std::string out;
    for (const TextChunk& chunk : chunks) out += (out.empty() ? "" : " ") + chunk.text;
    return out;
}

// Every chunk fits the budget, as the chunker promises.
void expectWithinBudget(const std::vector<TextChunk>& chunks, int maxTokens, std::optional<int> position) {
    for (const TextChunk& chunk : chunks) {
        SCOPED_TRACE(chunk.text);
        // The budget applies to the text as spoken, so the flag must go in too: a sentence start
        // may gain a capital and a period, which can change the token count, while a later piece
        // gains neither.
        const auto normalized =
            pts::normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
        const auto tokens = static_cast<int>(packTokenizer().encode(normalized.text).size());
        EXPECT_LE(tokens, maxTokens);
        if (position) {
            // Voice, tokens and frames share one cache. At position 126, a chunk's tokens and
            // estimated frames together may take at most 386 places.
            EXPECT_LE(*position + tokens + pts::estimateRequiredCacheFrames(normalized.text), 512);
        }
    }
}

TEST(PocketTtsTextChunkingTest, ChunksTexts) {
    struct Case {
        const char* name;
        std::string text;
        const SentencePieceTokenizer& tokenizer;
        int maxTokens;
        // The smaller of this and maxTokens limits packing; nullopt leaves maxTokens to decide
        // alone.
        std::optional<int> preferred;
        std::vector<TextChunk> chunks;
    };
    // With letterTokenizer, "b. c d e f" normalises to "B. c d e f." and costs exactly 7, so the
    // first piece still joins the sentence before it. In the preferred-size case three sentences
    // cost 6 and would pass the limit of 7, but the preferred 4 stops after two. Forty "h" cost 40
    // tokens, yet a word is never cut, so that chunk goes over the budget.
    const Case cases[] = {
        {"cleaned into one chunk", "  Hello  world  ", packTokenizer(), 385, 50, {{"Hello world", false}}},
        {"typographic quotes",
         "\u201CHi,\u201D she said \u2018twice\u2019.",
         packTokenizer(),
         385,
         50,
         {{"\"Hi,\" she said 'twice'.", false}}},
        {"empty", "", packTokenizer(), 385, 50, {{"", false}}},
        {"white space only", " \t\n ", packTokenizer(), 385, 50, {{"", false}}},
        // The split sentence's first piece joins the sentence before it; its second piece joins nothing
        // that starts a sentence, although "g h i j. b." would fit.
        {"pieces of a sentence keep to themselves",
         "b. c d e f g h i j. b.",
         letterTokenizer(),
         7,
         std::nullopt,
         {{"b. c d e f", false}, {"g h i j.", true}, {"b.", false}}},
        {"the preferred size packs less",
         "b. c. d. e.",
         letterTokenizer(),
         7,
         4,
         {{"b. c.", false}, {"d. e.", false}}},
        {"an over-long word is a chunk of its own",
         "b " + std::string(40, 'h') + " c.",
         letterTokenizer(),
         7,
         std::nullopt,
         {{"b", false}, {std::string(40, 'h'), true}, {"c.", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pts::chunkTextWithMetadata(c.text, c.tokenizer, c.maxTokens, c.preferred, std::nullopt,
                                             PocketTtsLanguage::english, 512),
                  c.chunks);
    }
}

TEST(PocketTtsTextChunkingTest, ProseChunksFitTheBudgetAndLoseNothing) {
    const std::string prose = tp::syntheticProse(2000);
    // Without a position only the token limit counts; with 126 the cache check applies as well.
    for (const std::optional<int> position : {std::optional<int>(), std::optional<int>(126)}) {
        SCOPED_TRACE(position.value_or(-1));
        // Gives 511 without a voice and 385 at position 126. Both exceed 50, so the preferred size
        // is the limit that packing meets first.
        const int maxTokens = pts::effectiveMaxTokensPerChunk(512, position.value_or(0), 512);
        const auto chunks =
            pts::chunkTextWithMetadata(prose, packTokenizer(), maxTokens, std::min(maxTokens, 50), position,
                                       PocketTtsLanguage::english, 512);
        EXPECT_GT(chunks.size(), 40u);
        // Equality proves that no word was dropped, repeated or reordered at a cut.
        EXPECT_EQ(joined(chunks), prose);
        expectWithinBudget(chunks, maxTokens, position);
        // The preferred size is counted on the chunk's own text, before normalising adds a capital
        // or a period, whereas the helper above counts the normalised form against maxTokens.
        for (const TextChunk& chunk : chunks)
            EXPECT_LE(packTokenizer().encode(chunk.text).size(), 50u) << chunk.text;
    }
    // One sentence of 500 words and no punctuation, cut at words only.
    std::string words = tp::syntheticProse(500);
    // Removing these marks leaves no sentence or clause end to cut at, so the word splitter has to
    // do all the work.
    std::erase_if(words, [](char c) { return c == '.' || c == ',' || c == '?'; });
    const auto chunks =
        pts::chunkTextWithMetadata(words, packTokenizer(), 385, 50, 126, PocketTtsLanguage::english, 512);
    EXPECT_GT(chunks.size(), 5u);
    EXPECT_EQ(joined(chunks), words);
    EXPECT_FALSE(chunks.front().isMidSentence);
    // Every chunk after the first continues the same sentence. A false flag here would give it a
    // capital and a period in the middle of the sentence.
    for (std::size_t k = 1; k < chunks.size(); ++k) EXPECT_TRUE(chunks[k].isMidSentence);
    expectWithinBudget(chunks, 385, 126);
}

TEST(PocketTtsTextChunkingTest, AnyBytesChunkWithoutHanging) {
    // A megabyte without a space is one sentence of one word: a chunk of its own.
    const std::string block(1 << 20, 'a');
    const auto one =
        pts::chunkTextWithMetadata(block, packTokenizer(), 385, 50, 126, PocketTtsLanguage::english, 512);
    // ASSERT stops the test before one[0] is read from an empty result. The size check below then
    // shows that the over-long word was kept whole, not truncated.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].text.size(), block.size());

    // Periods inside a word end nothing; finding that stays linear however long the sentence.
    std::string dotted;
    // Each period is followed by "y", so none of the 100,000 ends a sentence. No time is asserted:
    // a scan that restarted at each period would show only as a very slow run.
    for (int k = 0; k < 100'000; ++k) dotted += "x.y";
    EXPECT_EQ(pts::splitSentences(dotted, PocketTtsLanguage::english), Strings{dotted});

    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(11);
    std::string noise(20000, '\0');
    // Draws int values because the distribution is not defined for char types. The full range
    // brings in NUL bytes, stray continuation bytes and cut-off sequences.
    for (char& byte : noise) byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    const auto chunks =
        pts::chunkTextWithMetadata(noise, packTokenizer(), 385, 50, 126, PocketTtsLanguage::french24L, 512);
    // An empty result would let the loop below pass without checking anything.
    ASSERT_FALSE(chunks.empty());
    for (const TextChunk& chunk : chunks) EXPECT_TRUE(platform::foundation::unicode::isValidUtf8(chunk.text));
    // 0xC3 opens a two-byte sequence, but 0x28 is "(" and cannot continue it. Only the first byte
    // is replaced and the bracket survives. The "x" stays lower case because the replacement
    // character, not the "x", is what stands first.
    EXPECT_EQ(pts::normalizeText("\xC3\x28x", false, PocketTtsLanguage::english).text, "\uFFFD(x.");
}

TEST(PocketTtsTextChunkingTest, SplitsSentences) {
    struct Case {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    };
    const auto en = PocketTtsLanguage::english, fr = PocketTtsLanguage::french24L;
    // The same text can split differently by language: "prof." is an abbreviation in English but
    // not in French, and "Mme." in French but not in German. A single letter before a period
    // counts as an initial, so "Take exit A. Then turn." stays whole although a reader would see
    // two sentences. An "E" with a combining accent is still one letter.
    const Case cases[] = {
        {"Ask the prof. first. Then leave.", en, {"Ask the prof. first.", "Then leave."}},
        {"Take exit A. Then turn.", en, {"Take exit A. Then turn."}},
        {"Pi is 3.14 exactly.", en, {"Pi is 3.14 exactly."}},
        {"Wait?! Yes.", en, {"Wait?!", "Yes."}},
        {"So... Yes!", en, {"So...", "Yes!"}},
        {"He said \"Go.\" Then left.", en, {"He said \"Go.\"", "Then left."}},
        {"(Really?) Yes.", en, {"(Really?)", "Yes."}},
        {"See e.g. this. Done", en, {"See e.g. this.", "Done"}},
        {"Mme. la directrice est là.", fr, {"Mme. la directrice est là."}},
        {"Mme. la directrice est là.", PocketTtsLanguage::german, {"Mme.", "la directrice est là."}},
        {"Ask the prof. first.", fr, {"Ask the prof.", "first."}},
        {"Dr. No est là. Oui.", fr, {"Dr. No est là.", "Oui."}},
        {"Zoë É. Martin.", en, {"Zoë É. Martin."}},
        {"Zoë E\u0301. Martin.", en, {"Zoë E\u0301. Martin."}},
        {" . . ", en, {".", "."}},
        {"", en, {}},
    };
    for (const Case& c : cases) {
        // The language belongs in the trace because some texts appear twice with different
        // expectations.
        SCOPED_TRACE(std::string(c.text) + " / " + rawValue(c.language));
        EXPECT_EQ(pts::splitSentences(c.text, c.language), c.sentences);
    }
}

TEST(PocketTtsTextChunkingTest, CutsClauses) {
    struct Case {
        const char* text;
        std::vector<ClausePart> parts;
    };
    // The flag lets clauses be rejoined exactly: "y" in "x,y" is unspaced, so no space is
    // invented. "(three)" stands alone because spaces surround it, while "f(x)" opens inside a
    // word and "1,000" has its comma between digits, so neither is cut.
    const Case cases[] = {
        {"one, two (three) four - five",
         {{"one,", false}, {"two", true}, {"(three)", true}, {"four -", true}, {"five", true}}},
        {"1,000 items", {{"1,000 items", false}}},
        {"well-known fact", {{"well-known fact", false}}},
        {"a; b: c \u2014 d", {{"a;", false}, {"b:", true}, {"c \u2014", true}, {"d", true}}},
        {"f(x) here", {{"f(x) here", false}}},
        {"wait\u2026 then", {{"wait\u2026", false}, {"then", true}}},
        {"x,y", {{"x,", false}, {"y", false}}},
        {"a \u2013 b", {{"a \u2013", false}, {"b", true}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pts::clauseParts(c.text), c.parts);
    }
}

TEST(PocketTtsTextChunkingTest, KeepsDecimalEndsWithWhatFollows) {
    // Fixed answers stand in for the token budget, so the decimal rule is tested without a
    // tokenizer.
    const auto yes = [](const std::string&) { return true; };
    const auto no = [](const std::string&) { return false; };
    // "3.5," ends in a decimal despite the comma, so "then 4" joins it; the result ends in the
    // whole number 4, so joining stops there. "x" is unspaced and gives "or 1,5%x". A joined part
    // keeps the spaced flag of its first piece.
    const std::vector<ClausePart> decimal{
        {"it costs 3.5,", false}, {"then 4", true}, {"or 1,5%", true}, {"x", false}};
    EXPECT_EQ(pts::keepingDecimalEndsWithNext(decimal, yes),
              (std::vector<ClausePart>{{"it costs 3.5, then 4", false}, {"or 1,5%x", true}}));
    EXPECT_EQ(pts::keepingDecimalEndsWithNext(decimal, no), decimal);
    // None of these ends in a decimal: "3," has no fraction, "v.5" has no digit before the point,
    // and "3.14abc" ends in letters.
    const std::vector<ClausePart> plain{{"version 3,", false}, {"v.5", true}, {"3.14abc", true}, {"z", true}};
    EXPECT_EQ(pts::keepingDecimalEndsWithNext(plain, yes), plain);
}

TEST(PocketTtsTextChunkingTest, SplitsAtWordsIntoEvenRuns) {
    struct Case {
        const char* name;
        std::string text;
        int maxTokens;
        std::optional<int> position;
        Strings runs;
    };
    // A run is counted with the period normalising adds, so "e hhhhh" costs 7 and fits, while "e
    // hhhhhh" costs 8 and does not. At position 442, six words need 7 tokens and 63 frames,
    // exactly 512; a seventh breaks the limit. At 450, five words reach 450 + 6 + 57 = 513, so at
    // most four fit and ten words need three runs.
    const Case cases[] = {
        // Six of the ten words fit: the backward greedy makes 4 + 6, the even cut 5 + 5.
        {"evened out", "a b c d e f g h i j", 7, std::nullopt, {"a b c d e", "f g h i j"}},
        {"a lone last word takes one more", "a b c d e hhhhh", 7, std::nullopt, {"a b c d", "e hhhhh"}},
        {"unless that does not fit", "a b c d e hhhhhh", 7, std::nullopt, {"a b c d e", "hhhhhh"}},
        {"the cache decides", "a b c d e f g h i j", 100, 442, {"a b c d e", "f g h i j"}},
        {"four words of cache", "a b c d e f g h i j", 100, 450, {"a b c", "d e f", "g h i j"}},
        {"fits whole", "a b c", 7, std::nullopt, {"a b c"}},
        {"one word", " hhhhhhhhhh ", 3, std::nullopt, {" hhhhhhhhhh "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pts::splitAtWordBoundaries(c.text, letterTokenizer(), c.maxTokens, c.position,
                                             PocketTtsLanguage::english, 512),
                  c.runs);
    }
    // Only the clause that is too long is cut at words: its eight words become four and four,
    // while "b c d." fits and stays whole.
    EXPECT_EQ(pts::splitOversizedSentence("c d e f g h i j, b c d.", letterTokenizer(), 7, std::nullopt,
                                          PocketTtsLanguage::english, 512),
              (Strings{"c d e f", "g h i j,", "b c d."}));
}

TEST(PocketTtsTextChunkingTest, NormalizesChunks) {
    struct Case {
        const char* text;
        bool mid;
        PocketTtsLanguage language;
        pts::NormalizedText result;
    };
    const auto en = PocketTtsLanguage::english, fr = PocketTtsLanguage::french24L;
    // The four-word and six-word rows lie on either side of the five-word limit for
    // framesAfterEos, and a mid-sentence piece gets 1 however short. Capitalising can lengthen the
    // text, as "ß" becomes "SS". It looks only at the first character after opening marks, so "42
    // is it" keeps its small "i". Empty text gains no period, but with zero words still counts as
    // short.
    const Case cases[] = {
        {"\u00ABbonjour\u00BB", false, fr, {"\"Bonjour\".", 3}},
        {"\u00ABbonjour\u00BB", true, fr, {"\"bonjour\"", 1}},
        {"\u00ABbonjour\u00BB", false, en, {"\u00ABBonjour\u00BB.", 3}},
        {"a\u00A0b\u202Fc", true, fr, {"a b c", 1}},
        {"one two three four five six", false, en, {"One two three four five six.", 1}},
        {"one two three four", false, en, {"One two three four.", 3}},
        {"one two three four five six", true, en, {"one two three four five six", 1}},
        {"one two three four", true, en, {"one two three four", 1}},
        {"  \u2018quoted\u2019 \t text \u201Chere\u201D, ", false, en, {"'Quoted' text \"here\".", 3}},
        {"\u00E9lan", false, fr, {"\u00C9lan.", 3}},
        {"e\u0301lan", false, fr, {"E\u0301lan.", 3}},
        {"\u00DFtra\u00DFe", false, PocketTtsLanguage::german, {"SStra\u00DFe.", 3}},
        {"42 is it", false, en, {"42 is it.", 3}},
        {"", false, en, {"", 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pts::normalizeText(c.text, c.mid, c.language), c.result);
    }
}

TEST(PocketTtsTextChunkingTest, AddsTerminalPunctuation) {
    // The soft end is removed before the mark is added and the mark goes before a closing quote
    // that followed it, so "hello, \"" gives "hello.\"". With no soft end inside, the period
    // follows the bracket, as in "(aside).". Text of soft ends alone becomes empty instead of a
    // lone period, which is what lets such a chunk be recognised as unspeakable.
    const std::pair<const char*, const char*> cases[] = {
        {"hello", "hello."},
        {"hello,", "hello."},
        {"hello, \"", "hello.\""},
        {"Really?", "Really?"},
        {"wait\u2026", "wait\u2026"},
        {",,,", ""},
        {"", ""},
        {"He said \"hi\"", "He said \"hi\"."},
        {"(aside)", "(aside)."},
        {"end -", "end."},
        {"list: (a, b) ;", "list: (a, b)."},
        {"so \u2014 \u00BB", "so.\u00BB"},
        {"  ", "  "},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pts::withTerminalPunctuation(text), expected);
    }
}

TEST(PocketTtsTextChunkingTest, BudgetsAndEstimates) {
    // 512 - 126 - 1 = 385. The next lines show a smaller request passing unchanged and position
    // 510 leaving the minimum of one token; 511 would leave none and throws below.
    EXPECT_EQ(pts::effectiveMaxTokensPerChunk(512, 126, 512), 385);
    EXPECT_EQ(pts::effectiveMaxTokensPerChunk(50, 126, 512), 50);
    EXPECT_EQ(pts::effectiveMaxTokensPerChunk(512, 0, 512), 511);
    EXPECT_EQ(pts::effectiveMaxTokensPerChunk(512, 510, 512), 1);
    const std::pair<std::function<int()>, const char*> failures[] = {
        {[] { return pts::effectiveMaxTokensPerChunk(0, 126, 512); },
         "Processing failed: PocketTTS maxTokensPerChunk must be greater than zero"},
        {[] { return pts::effectiveMaxTokensPerChunk(512, -1, 512); },
         "Processing failed: PocketTTS voice cache position cannot be negative"},
        {[] { return pts::effectiveMaxTokensPerChunk(512, 511, 512); },
         "Processing failed: PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too "
         "little room "
         "for generation"},
    };
    for (const auto& [call, text] : failures) {
        SCOPED_TRACE(text);
        try {
            call();
            // Reached only when the call returns; an exception of another type escapes the catch
            // and fails the test as well.
            ADD_FAILURE() << "no failure";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
            EXPECT_STREQ(error.what(), text);
        }
    }

    PocketTtsVoiceData prompt{std::vector<float>(125 * 1024), 125, std::nullopt};
    // 125 rows plus the row before the voice. A voice with neither rows nor snapshot, checked
    // next, takes no place at all, so the extra row is not counted there.
    EXPECT_EQ(pts::voiceCachePosition(prompt), 126);
    EXPECT_EQ(pts::voiceCachePosition(PocketTtsVoiceData{}), 0);
    PocketTtsVoiceCacheSnapshot snapshot{{{{}, 120}, {{}, 125}}, 125};
    // The largest layer offset is used as it is, with no extra row added as for a prompt.
    EXPECT_EQ(pts::voiceCachePosition(PocketTtsVoiceData{{}, 0, snapshot}), 125);
    EXPECT_EQ(pts::voiceCachePosition(PocketTtsVoiceData{{}, 0, PocketTtsVoiceCacheSnapshot{{}, 7}}), 7);
    snapshot.layers[0].offset = std::int64_t{1} << 40;  // a crafted file: refused by the budget, not wrapped
    // The offset is held at the largest int. Given to effectiveMaxTokensPerChunk with a cache of
    // 512, it leaves negative room without overflowing, so the call throws.
    EXPECT_EQ(pts::voiceCachePosition(PocketTtsVoiceData{{}, 0, snapshot}), std::numeric_limits<int>::max());

    // The two estimates round in opposite directions: one word gives 31.25, raised to 32 for the
    // cache, but 37.5, cut to 37 for the maximum. They also split words differently: a tab
    // separates two words for the first estimate only, and a double space adds no empty word to
    // the second.
    EXPECT_EQ(pts::estimateRequiredCacheFrames(""), 25);
    EXPECT_EQ(pts::estimateRequiredCacheFrames("one"), 32);
    EXPECT_EQ(pts::estimateRequiredCacheFrames("one\ttwo"), 38);
    EXPECT_EQ(pts::estimateMaxFrames("one"), 37);
    EXPECT_EQ(pts::estimateMaxFrames("one  two"), 50);
    EXPECT_EQ(pts::estimateMaxFrames(""), 25);
    EXPECT_EQ(pts::estimateMaxFrames("one two three four"), 75);
    EXPECT_EQ(pts::estimateMaxFrames("one\ttwo"), 37);
}

TEST(PocketTtsTextChunkingTest, EmbedsTokensClampingStrayIds) {
    testing::LogCapture logs;
    PocketTtsConstantsBundle constants;
    // Values within a row spread by about 1 while rows lie 10 apart, so no two rows share values
    // and a match identifies the row that was copied.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 1024; ++column)
            constants.textEmbedTable.push_back(row * 10.0f + column * 0.001f);
    const std::vector<int> ids{-3, 2};
    const auto rows = pts::embedTokens(ids, constants);
    // Stops here on a wrong size, because the comparisons below step 1024 values into the result.
    ASSERT_EQ(rows.size(), 2u * 1024);
    EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + 1024, constants.textEmbedTable.begin()));
    EXPECT_TRUE(std::equal(rows.begin() + 1024, rows.end(), constants.textEmbedTable.begin() + 2 * 1024));
    // Comparing the full list also proves that the valid id 2 caused no warning.
    EXPECT_EQ(logs.lines(), Strings{"WARN PocketTtsSynthesizer: Token ID -3 out of range [0, 4), clamping"});
    const auto high = pts::embedTokens(std::vector<int>{9}, constants);
    EXPECT_TRUE(std::equal(high.begin(), high.end(), constants.textEmbedTable.begin() + 3 * 1024));
    EXPECT_TRUE(logs.contains("Token ID 9 out of range [0, 4), clamping"));
    EXPECT_TRUE(pts::embedTokens({}, constants).empty());

    const PocketTtsConstantsBundle empty;
    // No ids need no row, so an empty table is accepted; with ids there is no row to clamp to, and
    // the call below must throw.
    EXPECT_TRUE(pts::embedTokens({}, empty).empty());
    try {
        pts::embedTokens(ids, empty);
        ADD_FAILURE() << "embedded from an empty table";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    }
}

}  // namespace
}  // namespace aurelon
