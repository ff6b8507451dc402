/*
 * Builds the data file and the scripted model that stand for a grapheme-to-phoneme repository. The
 * tables supply the vocabularies, number words and lexicons that dataJson() turns into JSON, while
 * writeModel() assembles a graph that echoes input ids without knowing the tables. The two meet in
 * the ids: the model returns the batch size as an id, so ids 1 to 64 have to spell batch sizes in
 * the output vocabulary. spelled() gives the text that decoding should then produce.
 */
#include "testing/molvane/MolvaneG2PFiles.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/foundation/Unicode.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::molvane {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;
using mil::i32;
using mil::ints;
using mil::let;

namespace {

const char* const kCodes[] = {"en-us", "en-gb", "hi", "fr", "es"};

std::string scalarText(char32_t c) {
    std::string text;
    unicode::appendUtf8(text, c);
    return text;
}

// Every key the number reading of a language may ask for.
std::vector<std::string> numberKeys(const std::string& code) {
    // The common part has 110 keys: 0 to 99, the nine hundreds and "thousand". With the extras,
    // "hi" gets 112 keys, "fr" 114 and "es", which takes the last branch, 113.
    std::vector<std::string> keys;
    for (int n = 0; n <= 99; ++n) keys.push_back(std::to_string(n));
    for (int n = 100; n <= 900; n += 100) keys.push_back(std::to_string(n));
    keys.emplace_back("thousand");
    if (code == "hi") {
        keys.emplace_back("lakh");
        keys.emplace_back("crore");
    } else if (code == "fr") {
        for (const char* key : {"million", "millions", "milliard", "milliards"}) keys.emplace_back(key);
    } else {
        for (const char* key : {"100+", "mill\xC3\xB3n", "millones"}) keys.emplace_back(key);
    }
    return keys;
}

}  // namespace

std::string numberWord(const std::string& code, const std::string& key) {
    return "\xCB\x88" + code.substr(0, 1) + key + (code == "es" ? "o" : "");
}

// An entry's index is its id, so each step pushes to both vocabularies and keeps them the same
// length. The order is fixed by this: after the 64 batch entries come the language tags at 65 to
// 69, "<s1>" at 70, "<s2>" at 71 and "<unk>" at 72. An entry inserted earlier would shift all
// later ids.
Tables defaultTables() {
    Tables tables;
    tables.in.emplace_back("<pad>");
    tables.out.emplace_back("");
    for (int b = 1; b <= 64; ++b) {
        tables.in.push_back("<b" + std::to_string(b) + ">");
        tables.out.push_back("[" + std::to_string(b) + "]");
    }
    for (const char* code : kCodes) {
        tables.in.push_back("<" + std::string(code) + ">");
        tables.out.emplace_back(code);
    }
    const std::pair<const char*, const char*> fixed[] = {{"<s1>", "{"}, {"<s2>", "}"}, {"<unk>", "?"}};
    for (const auto& [tag, spelling] : fixed) {
        tables.in.emplace_back(tag);
        tables.out.emplace_back(spelling);
    }
    // Each scalar spells itself. "#" gets id 73, the apostrophe 74, "a" 75 and "0" 101; the
    // accented letters start at 111 and the Devanagari block at 132.
    std::u32string scalars = U"#'abcdefghijklmnopqrstuvwxyz0123456789";
    scalars += U"àâæçéèêëîïôœùûüÿáíñóú";
    for (char32_t c = 0x0900; c <= 0x097F; ++c) scalars.push_back(c);
    for (const char32_t c : scalars) {
        tables.in.push_back(scalarText(c));
        tables.out.push_back(scalarText(c));
    }
    for (const char* code : {"hi", "fr", "es"})
        for (const std::string& key : numberKeys(code)) tables.numbers[code][key] = numberWord(code, key);

    // "colour" has different phonemes in the two English lexicons, so a result shows which one was
    // read.
    tables.lexicon["en-us"].words = {{"colour", "US-colour"}, {"Paris", "US-Paris"}};
    tables.lexicon["en-gb"].words = {{"colour", "GB-colour"}};
    tables.lexicon["hi"].words = {
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", "nəməste"}};
    tables.lexicon["fr"].words = {{"pour", "puʁ"}, {"cent", "sɑ̃"}, {"Bonjour", "bɔ̃ʒuʁ"}};
    tables.lexicon["es"].words = {{"por", "poɾ"}, {"ciento", "θjento"}};
    return tables;
}

std::int32_t inputId(const Tables& tables, const std::string& entry) {
    // The search runs from the back, so the highest id wins for a repeated entry. The test comes
    // before the decrement, so index 0 is still looked at and an empty vocabulary ends the loop at
    // once.
    for (std::size_t i = tables.in.size(); i-- > 0;)
        if (tables.in[i] == entry) return static_cast<std::int32_t>(i);
    throw std::invalid_argument("no input " + entry);
}

std::string dataJson(const Tables& tables) {
    nlohmann::json lexicon = nlohmann::json::object();
    for (const auto& [code, entry] : tables.lexicon)
        lexicon[code] = {{"w", entry.words}, {"c", entry.inContext}};
    const nlohmann::json document = {
        {"vocab", {{"in", tables.in}, {"out", tables.out}}},
        {"numbers", tables.numbers.empty() ? nlohmann::json::object() : nlohmann::json(tables.numbers)},
        {"lexicon", lexicon},
    };
    // dump() throws if a table holds text that is not valid UTF-8.
    return document.dump();
}

void writeDataFile(const fs::path& file, const Tables& tables) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << dataJson(tables);
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// For one row with chars (68, 73) and no padding, "flat" is 68 68 0 73 73 0 and "full" is 1 68 0
// 73 73 0. Greedy decoding merges repeats and drops blanks, which gives "[1]fr#". Each id is
// emitted twice so that the first one survives when the batch size overwrites its first copy, and
// the blank keeps equal neighbours apart, as in "ss".
void writeModel(const fs::path& bundle, Best best, const std::string& charsName) {
    const std::string any2 = i32({-1, -1});
    std::string body =
        let(any2, "real", "sub(x = int32(1), y = pad)") +
        let(any2, "ids", "mul(x = " + charsName + ", y = real)") +
        let(any2, "blank", "mul(x = ids, y = int32(0))") +
        let(i32({-1, -1, 3}), "triple", "stack(values = (ids, ids, blank), axis = int32(2))") +
        let(any2, "flat", "reshape(x = triple, shape = " + ints({0, -1}) + ")") +
        let(i32({2}), "dims", "shape(x = " + charsName + ")") +
        let(i32({1}), "batch",
            "slice_by_index(x = dims, begin = " + ints({0}) + ", end = " + ints({1}) + ")") +
        let(i32({-1, 1}), "firstColumn",
            "slice_by_index(x = flat, begin = " + ints({0, 0}) + ", end = " + ints({0, 1}) +
                ", begin_mask = " + mil::bools({true, false}) + ", end_mask = " + mil::bools({true, false}) +
                ")") +
        let(i32({-1, 1}), "zeroColumn", "mul(x = firstColumn, y = int32(0))") +
        let(i32({-1, 1}), "batchColumn", "add(x = zeroColumn, y = batch)") +
        let(any2, "rest",
            "slice_by_index(x = flat, begin = " + ints({0, 1}) + ", end = " + ints({0, 0}) +
                ", begin_mask = " + mil::bools({true, false}) + ", end_mask = " + mil::bools({true, true}) +
                ")") +
        let(any2, "full", "concat(values = (batchColumn, rest), axis = int32(1), interleave = bool(false))");
    // Without "best" the model hands out "ids", which has one column per position instead of
    // three.
    std::string output = best == Best::missing ? "ids" : "best";
    std::string dataType = "Int32";
    switch (best) {
        case Best::int32:
            body += let(any2, "best", "identity(x = full)");
            break;
        case Best::float32:
            body += let(mil::f32({-1, -1}), "best", "cast(x = full, dtype = string(\"fp32\"))");
            dataType = "Float32";
            break;
        case Best::float16:
            body += let(mil::f16({-1, -1}), "best", "cast(x = full, dtype = string(\"fp16\"))");
            dataType = "Float16";
            break;
        case Best::short_:
            // An end of -1 leaves out the last column, so two positions give 5 outputs instead of
            // 6.
            body += let(any2, "best",
                        "slice_by_index(x = full, begin = " + ints({0, 0}) + ", end = " + ints({0, -1}) +
                            ", begin_mask = " + mil::bools({true, true}) +
                            ", end_mask = " + mil::bools({true, false}) + ")");
            break;
        case Best::missing:
            break;
    }
    BundleWriter writer(bundle);
    writer.program(
        mil::program("tensor<int32, [?, ?]> " + charsName + ", tensor<int32, [?, ?]> pad", body, output));
    // The batch stops at 64 because the batch size is emitted as an id: 65 would decode as "en-us"
    // under the default tables.
    for (const std::string& name : {charsName, std::string("pad")})
        writer.input({name, "MultiArray", "Int32", {1, 1}, {{1, 64}, {1, 65}}, {}});
    writer.output({output, "MultiArray", dataType, {1, 3}, {}, {}});
    writer.write();
}

void writeRepository(const fs::path& folder, const Tables& tables, Best best) {
    writeDataFile(folder / "molvane_g2p.json", tables);
    writeModel(folder / "MolvaneG2P.mlmodelc", best);
}

// Only the word is lower-cased; the context is inserted as given. Characters outside the default
// vocabulary are not turned into "?" here.
std::string spelled(int batch, const std::string& code, const std::string& before, const std::string& word,
                    const std::string& after) {
    return "[" + std::to_string(batch) + "]" + code + before + "{" + unicode::lowercased(word) + "}" + after;
}

}  // namespace testing::molvane
