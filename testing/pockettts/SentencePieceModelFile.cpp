/*
 * Writes SentencePiece model files byte by byte and supplies a large deterministic vocabulary with
 * prose to match. The proto functions build on one another: a key is a varint, and each field is a
 * key followed by its payload, so messages nest by passing one encoded string as the payload of
 * another. SentencePieceModelFile::bytes() uses them to encode the pieces in order, and write()
 * stores the result. The synthetic tokenizer and syntheticProse() draw on the same word lists, so
 * a change to a list alters both the vocabulary and the generated text.
 */
#include "testing/pockettts/SentencePieceModelFile.h"

#include <bit>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

namespace testing::pockettts {

// Emits seven bits per byte, lowest group first, with the top bit set while more bytes follow: 300
// becomes AC 02. The test sits at the end of the loop so that zero still yields one byte, 00.
std::string protoVarint(std::uint64_t value) {
    std::string out;
    do {
        auto byte = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
    return out;
}

// The wire type takes the low three bits and the field number the rest. Field 1 with type 2 is the
// single byte 0A; field 35 with type 0 is 280, which needs two bytes, 98 02. The wire type is not
// masked, so a value above 7 would spill into the field number.
std::string protoKey(std::uint64_t field, int wireType) {
    return protoVarint((field << 3) | static_cast<std::uint64_t>(wireType));
}

std::string protoVarintField(std::uint64_t field, std::uint64_t value) {
    return protoKey(field, 0) + protoVarint(value);
}

// The length counts bytes, not characters, so "▁" has length 3. The payload is copied as it stands
// and may itself be an encoded message, which is how bytes() nests piece records.
std::string protoBytesField(std::uint64_t field, std::string_view payload) {
    return protoKey(field, 2) + protoVarint(payload.size()) + std::string(payload);
}

// Wire type 5 is a fixed four-byte value, least significant byte first, with no length in front:
// 1.0f is 0x3F800000 and is written 00 00 80 3F.
std::string protoFloatField(std::uint64_t field, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    std::string out = protoKey(field, 5);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
    return out;
}

// Sets both score and type, so the record carries both fields even for a normal piece. To leave
// one out, push a Piece with an empty optional onto `pieces` directly.
SentencePieceModelFile& SentencePieceModelFile::add(std::string text, float score, std::uint64_t type) {
    pieces.push_back({std::move(text), score, type});
    return *this;
}

SentencePieceModelFile& SentencePieceModelFile::addBytePieces() {
    static const char* const hex = "0123456789ABCDEF";
    // The upper hex digit is value / 16 and the lower value % 16, so 10 becomes "<0x0A>". The
    // pieces go in by ascending byte value, which makes their positions consecutive from wherever
    // the list ended before the call.
    for (int value = 0; value < 256; ++value)
        add(std::string("<0x") + hex[value / 16] + hex[value % 16] + ">", 0.0f, piece_type::byte);
    return *this;
}

std::string SentencePieceModelFile::bytes() const {
    std::string out;
    // A piece's id in a SentencePiece model is its position among these records, so reordering
    // `pieces` renumbers the vocabulary.
    for (const Piece& piece : pieces) {
        std::string record = protoBytesField(1, piece.text);
        // This asks whether a score is present, not whether it is nonzero: a score of 0.0f is
        // still written. The type below works the same way.
        if (piece.score) record += protoFloatField(2, *piece.score);
        if (piece.type) record += protoVarintField(3, *piece.type);
        // Field number 1 has two meanings by level: inside the record it is the text, and here in
        // the outer message it is the piece record itself.
        out += protoBytesField(1, record);
    }
    // Presence decides here too. A byteFallback of 0 writes a trainer spec that states the switch
    // is off, while an empty optional writes no trainer spec.
    if (byteFallback) {
        // A few other trainer settings around the switch, as real files have them.
        const std::string trainerSpec = protoVarintField(3, 4001) + protoBytesField(7, "unigram") +
                                        protoVarintField(35, *byteFallback) + protoFloatField(20, 0.9995f);
        out += protoBytesField(2, trainerSpec);
    }
    return out + trailing;
}

std::filesystem::path SentencePieceModelFile::write(const std::filesystem::path& path) const {
    // A bare file name has no parent, so there is no directory to create for it.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string data = bytes();
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open leaves the stream in a failed state and the write does not clear it, so this
    // one test reports both.
    if (!file) throw std::runtime_error("cannot write " + path.string());
    return path;
}

namespace {

// Order matters: a word's place in the list lowers its score in buildSyntheticPackTokenizer(), so
// earlier words rank as more frequent. Repeats are harmless there, as with "main", which is also
// in the French list.
const char* const kEnglishWords[] = {
    "the",      "of",       "and",      "to",       "a",         "in",       "is",       "it",
    "you",      "that",     "he",       "was",      "for",       "on",       "are",      "with",
    "as",       "i",        "his",      "they",     "be",        "at",       "one",      "have",
    "this",     "from",     "or",       "had",      "by",        "not",      "word",     "but",
    "what",     "some",     "we",       "can",      "out",       "other",    "were",     "all",
    "there",    "when",     "up",       "use",      "your",      "how",      "said",     "an",
    "each",     "she",      "which",    "do",       "their",     "time",     "if",       "will",
    "way",      "about",    "many",     "then",     "them",      "write",    "would",    "like",
    "so",       "these",    "her",      "long",     "make",      "thing",    "see",      "him",
    "two",      "has",      "look",     "more",     "day",       "could",    "go",       "come",
    "did",      "number",   "sound",    "no",       "most",      "people",   "my",       "over",
    "know",     "water",    "than",     "call",     "first",     "who",      "may",      "down",
    "side",     "been",     "now",      "find",     "any",       "new",      "work",     "part",
    "take",     "get",      "place",    "made",     "live",      "where",    "after",    "back",
    "little",   "only",     "round",    "man",      "year",      "came",     "show",     "every",
    "good",     "me",       "give",     "our",      "under",     "name",     "very",     "through",
    "just",     "form",     "sentence", "great",    "think",     "say",      "help",     "low",
    "line",     "differ",   "turn",     "cause",    "much",      "mean",     "before",   "move",
    "right",    "boy",      "old",      "too",      "same",      "tell",     "does",     "set",
    "three",    "want",     "air",      "well",     "also",      "play",     "small",    "end",
    "put",      "home",     "read",     "hand",     "port",      "large",    "spell",    "add",
    "even",     "land",     "here",     "must",     "big",       "high",     "such",     "follow",
    "act",      "why",      "ask",      "men",      "change",    "went",     "light",    "kind",
    "off",      "need",     "house",    "picture",  "try",       "us",       "again",    "animal",
    "point",    "mother",   "world",    "near",     "build",     "self",     "earth",    "father",
    "head",     "stand",    "own",      "page",     "should",    "country",  "found",    "answer",
    "school",   "grow",     "study",    "still",    "learn",     "plant",    "cover",    "food",
    "sun",      "four",     "between",  "state",    "keep",      "eye",      "never",    "last",
    "let",      "thought",  "city",     "tree",     "cross",     "farm",     "hard",     "start",
    "might",    "story",    "saw",      "far",      "sea",       "draw",     "left",     "late",
    "run",      "while",    "press",    "close",    "night",     "real",     "life",     "few",
    "north",    "open",     "seem",     "together", "next",      "white",    "children", "begin",
    "got",      "walk",     "example",  "ease",     "paper",     "group",    "always",   "music",
    "those",    "both",     "mark",     "often",    "letter",    "until",    "mile",     "river",
    "car",      "feet",     "care",     "second",   "book",      "carry",    "took",     "science",
    "eat",      "room",     "friend",   "began",    "idea",      "fish",     "mountain", "stop",
    "once",     "base",     "hear",     "horse",    "cut",       "sure",     "watch",    "color",
    "face",     "wood",     "main",     "enough",   "plain",     "girl",     "usual",    "young",
    "ready",    "above",    "ever",     "red",      "list",      "though",   "feel",     "talk",
    "bird",     "soon",     "body",     "dog",      "family",    "direct",   "pose",     "leave",
    "song",     "measure",  "door",     "product",  "black",     "short",    "numeral",  "class",
    "wind",     "question", "happen",   "complete", "ship",      "area",     "half",     "rock",
    "order",    "fire",     "south",    "problem",  "piece",     "told",     "knew",     "pass",
    "since",    "top",      "whole",    "king",     "space",     "heard",    "best",     "hour",
    "better",   "true",     "during",   "hundred",  "five",      "remember", "step",     "early",
    "hold",     "west",     "ground",   "interest", "reach",     "fast",     "verb",     "sing",
    "listen",   "six",      "table",    "travel",   "less",      "morning",  "ten",      "simple",
    "several",  "vowel",    "toward",   "war",      "lay",       "against",  "pattern",  "slow",
    "center",   "love",     "person",   "money",    "serve",     "appear",   "road",     "map",
    "rain",     "rule",     "govern",   "pull",     "cold",      "notice",   "voice",    "unit",
    "power",    "town",     "fine",     "certain",  "fly",       "fall",     "lead",     "cry",
    "dark",     "machine",  "note",     "wait",     "plan",      "figure",   "star",     "box",
    "noun",     "field",    "rest",     "correct",  "able",      "pound",    "done",     "beauty",
    "drive",    "stood",    "contain",  "front",    "teach",     "week",     "final",    "gave",
    "green",    "oh",       "quick",    "develop",  "ocean",     "warm",     "free",     "minute",
    "strong",   "special",  "mind",     "behind",   "clear",     "tail",     "produce",  "fact",
    "street",   "inch",     "multiply", "nothing",  "course",    "stay",     "wheel",    "full",
    "force",    "blue",     "object",   "decide",   "surface",   "deep",     "moon",     "island",
    "foot",     "system",   "busy",     "test",     "record",    "boat",     "common",   "gold",
    "possible", "plane",    "stead",    "dry",      "wonder",    "laugh",    "thousand", "ago",
    "ran",      "check",    "game",     "shape",    "equate",    "hot",      "miss",     "brought",
    "heat",     "snow",     "tire",     "bring",    "yes",       "distant",  "fill",     "east",
    "paint",    "language", "among",    "doctor",   "professor", "speech",   "model",    "chunk",
    "token",    "voice",
};

// These words rank after the English ones in the vocabulary, and syntheticProse() picks one for
// about one word in forty. The text is UTF-8, so an accented letter takes more than one byte and
// must not be cut by byte index.
const char* const kFrenchWords[] = {
    "le",       "la",      "les",        "de",        "des",     "du",       "un",       "une",
    "et",       "est",     "à",          "il",        "elle",    "nous",     "vous",     "ils",
    "en",       "que",     "qui",        "dans",      "pour",    "pas",      "sur",      "avec",
    "ce",       "cette",   "mais",       "plus",      "par",     "son",      "sa",       "ses",
    "au",       "aux",     "bonjour",    "merci",     "très",    "être",     "avoir",    "faire",
    "dire",     "aller",   "voir",       "savoir",    "pouvoir", "vouloir",  "venir",    "prendre",
    "mettre",   "donner",  "parler",     "aimer",     "passer",  "trouver",  "rester",   "penser",
    "temps",    "année",   "jour",       "homme",     "femme",   "enfant",   "monde",    "vie",
    "main",     "chose",   "fois",       "maison",    "ville",   "pays",     "école",    "eau",
    "père",     "mère",    "frère",      "sœur",      "ami",     "amie",     "livre",    "porte",
    "tête",     "cœur",    "nuit",       "matin",     "soir",    "déjà",     "là",       "où",
    "après",    "avant",   "toujours",   "jamais",    "encore",  "aussi",    "bien",     "mal",
    "beaucoup", "peu",     "grand",      "petit",     "nouveau", "vieux",    "bon",      "mauvais",
    "français", "anglais", "directrice", "directeur", "madame",  "monsieur", "première", "dernière",
    "été",      "hiver",   "printemps",  "automne",   "garçon",  "fille",    "voiture",  "chemin",
    "leçon",    "façon",   "reçu",       "noël",      "où",      "ça",       "voilà",
};

const char* const kPunctuation[] = {".", ",", "!", "?", ";", ":", "'", "\"", "(", ")", "-", "…", "«", "»"};

// Changes only an ASCII first letter. "été" or a number comes back as it was, because its first
// byte lies outside a to z.
std::string capitalised(const std::string& word) {
    std::string out = word;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Byte ranges of whole UTF-8 characters of a word.
std::vector<std::string> characters(const std::string& word) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < word.size();) {
        // The first byte is taken without a test, so the loop advances even on malformed text.
        // Continuation bytes, those of the form 10xxxxxx, then join it: "été" has five bytes and
        // gives three strings.
        std::size_t end = at + 1;
        while (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) ++end;
        out.push_back(word.substr(at, end - at));
        at = end;
    }
    return out;
}

// Fills the vocabulary from the most wanted pieces to the least until it holds exactly kPieces.
// The order of the steps is part of the result: it fixes the ids, the first score given to a text
// wins, and what comes after the limit is dropped.
SentencePieceModelFile buildSyntheticPackTokenizer() {
    constexpr std::size_t kPieces = 4001;
    const std::string boundary = "\xE2\x96\x81";  // ▁
    SentencePieceModelFile model;
    // Zero rather than absent, so the encoded file has a trainer spec with byte fallback
    // explicitly off.
    model.byteFallback = 0;
    std::set<std::string> seen;
    const auto add = [&](const std::string& text, float score) {
        // The size test comes first, so once the vocabulary is full nothing more is recorded in
        // `seen`. A repeated text is skipped and keeps its earlier score and id.
        if (model.pieces.size() >= kPieces || !seen.insert(text).second) return;
        model.add(text, score);
    };
    // These three go straight to model.add() because they need their own types; the helper adds
    // normal pieces. Being first, they take ids 0, 1 and 2.
    model.add("<unk>", 0.0f, piece_type::unknown);
    model.add("<s>", 0.0f, piece_type::control);
    model.add("</s>", 0.0f, piece_type::control);

    add(boundary, -3.0f);
    for (const char* mark : kPunctuation) add(mark, -4.0f);
    for (char digit = '0'; digit <= '9'; ++digit) {
        add(std::string(1, digit), -6.0f);
        add(boundary + digit, -6.5f);
    }
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        // Single letters let a word without longer pieces still be spelled out, which matters
        // because byte fallback is off. Their low scores make that a last resort: each extra
        // letter costs about 10.
        add(std::string(1, letter), -10.0f);
        add(boundary + letter, -9.5f);
        add(std::string(1, static_cast<char>(letter - 'a' + 'A')), -10.5f);
        add(boundary + static_cast<char>(letter - 'a' + 'A'), -10.0f);
    }
    for (const char* accented : {"é", "è", "ê", "à", "â", "ç", "ô", "û", "ù", "î", "ï", "ë", "œ", "É", "À"})
        add(accented, -10.0f);

    std::vector<std::string> words;
    for (const char* word : kEnglishWords) words.emplace_back(word);
    for (const char* word : kFrenchWords) words.emplace_back(word);
    float rank = 0;
    for (const std::string& word : words) {
        // With a little over 600 words the rank penalty stays below 1.3, so even the last
        // capitalised word scores near -6.8, above the best subword at -8.02. One-letter words
        // such as "a" were already added with the letters and keep -9.5, still better than "▁"
        // plus "a" at -13.
        add(boundary + word, -5.0f - rank * 0.002f);
        // For a word that capitalised() leaves alone, such as "été", this repeats the text just
        // added and is dropped.
        add(boundary + capitalised(word), -5.5f - rank * 0.002f);
        rank += 1;
    }
    // Subwords: word starts with "▁", then inner pieces of two to four characters.
    for (const std::string& word : words) {
        const auto chars = characters(word);
        // The bound stops two characters short of the whole word: "water" gives "▁wa" and "▁wat"
        // but not "▁wate". Adding 1 on the left avoids the unsigned wrap that size() - 1 would
        // have on an empty word.
        for (std::size_t length = 2; length + 1 < chars.size() && length <= 4; ++length) {
            std::string start = boundary;
            for (std::size_t k = 0; k < length; ++k) start += chars[k];
            add(start, -8.0f - static_cast<float>(length) * 0.01f);
        }
    }
    // Length is the outer loop so that all words contribute their pairs before any triple is
    // tried; when space runs out, longer pieces are the ones lost. The size test here only saves
    // work, since the helper refuses extra pieces anyway.
    for (std::size_t length = 2; length <= 4 && model.pieces.size() < kPieces; ++length) {
        for (const std::string& word : words) {
            const auto chars = characters(word);
            // Slides over whole characters, the full word included: "the" gives "th" and "he" at
            // length 2, then "the" at length 3, this time without the "▁".
            for (std::size_t begin = 0; begin + length <= chars.size(); ++begin) {
                std::string piece;
                for (std::size_t k = begin; k < begin + length; ++k) piece += chars[k];
                // Longer pieces score slightly higher, -8.8 for two characters and -8.6 for four,
                // so one long piece beats several short ones.
                add(piece, -9.0f + static_cast<float>(length) * 0.1f);
            }
        }
    }
    // Whatever is still missing: rare letter pairs.
    for (char a = 'a'; a <= 'z' && model.pieces.size() < kPieces; ++a)
        for (char b = 'a'; b <= 'z'; ++b) add(std::string{a, b}, -9.5f);
    // The helper never passes kPieces, so a mismatch means too few pieces, for instance after the
    // word lists were cut down.
    if (model.pieces.size() != kPieces) throw std::logic_error("the synthetic vocabulary is short");
    return model;
}

}  // namespace

const SentencePieceModelFile& syntheticPackTokenizer() {
    // Built on the first call, and thread-safe as a local static. If the build throws, the next
    // call tries again. Callers share this one object and should copy it before making a variant.
    static const SentencePieceModelFile model = buildSyntheticPackTokenizer();
    return model;
}

std::string syntheticProse(int words, unsigned seed) {
    std::mt19937 random(seed);
    // Returns 0 to count - 1 and advances the shared generator, so adding, removing or moving a
    // call changes all text after it. The standard fixes the output of mt19937 but not that of the
    // distribution, so exact text can differ between standard libraries.
    const auto pick = [&](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); };
    const int english = static_cast<int>(std::size(kEnglishWords));
    const int french = static_cast<int>(std::size(kFrenchWords));
    std::string out;
    // pick(15) gives 0 to 14, hence sentences of 6 to 20 words.
    int inSentence = 0, sentenceLength = 6 + pick(15);
    for (int k = 0; k < words; ++k) {
        std::string word;
        // Out of 40 outcomes, 0 gives a number, 1 a French word and the other 38 an English one.
        const int kind = pick(40);
        if (kind == 0)
            word = std::to_string(pick(2000)) + (pick(2) ? ".5" : "");
        else if (kind == 1)
            word = kFrenchWords[pick(french)];
        else
            word = kEnglishWords[pick(english)];
        if (inSentence == 0) word = capitalised(word);
        if (!out.empty()) out += ' ';
        out += word;
        // The last word closes its sentence whatever the count, so the text ends in punctuation
        // and the final sentence may be shorter than six words. The increment comes first in the
        // test so that it runs for each word.
        if (++inSentence == sentenceLength || k + 1 == words) {
            out += pick(6) == 0 ? "?" : ".";
            inSentence = 0;
            sentenceLength = 6 + pick(15);
        } else if (pick(9) == 0) {
            out += ',';
        }
    }
    return out;
}

}  // namespace testing::pockettts
