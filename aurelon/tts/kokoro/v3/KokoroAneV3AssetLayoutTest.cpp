// The release layout and the checks that need no hub: variant folders, the manifest check, the file
// selection, base package prefixes, asset paths, voice names and JSON voice rows.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3PinnedAssets.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroFiles.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Assets = KokoroAneV3PinnedAssets;
using Manifest = Assets::Manifest;

// Runs `call` and gives the error's text, or "" when it did not throw a KokoroAneError.
std::string errorOf(const std::function<void()>& call) {
    // Only KokoroAneError is turned into text. Another exception, such as one from the JSON
    // library, escapes and fails the test instead of looking like an expected message.
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error.what();
    }
    return "";
}

KokoroAneV3Release release() {
    KokoroAneV3Release value;
    // The three revisions use different letters, so that mixing them up changes the paths and the
    // manifest check.
    value.release = std::string(40, 'a');
    value.baseRevision = std::string(40, 'b');
    value.vocoderRevision = std::string(40, 'c');
    value.repository = "owner/kokoro";
    value.folder = "kokoro";
    return value;
}

// A manifest of `language` that passes every check: all required packages with one file each.
Manifest manifestFor(const std::string& language) {
    Manifest manifest;
    manifest.schemaVersion = 1;
    manifest.language = language;
    // Repository and revision repeat those of `release()`, because checkManifest compares the
    // manifest with the release it was constructed from. Changing one without the other makes the
    // valid cases fail.
    manifest.base = {"owner/kokoro", std::string(40, 'b'), language == "zh" ? "ANE-zh" : "ANE",
                     {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody", "KokoroNoise_v2",
                      "KokoroVocoder", "KokoroTail"}};
    for (const std::string& package : Assets::requiredPackages(language))
        manifest.files.push_back({package + ".mlpackage/Manifest.json", 1, std::string(64, '0')});
    // Files besides the packages: the native source, which the selection requires, vocab.json and
    // extra.bin, which are selected, and notes.txt and a voice, which are left out.
    for (const char* path : {"fast/native-source.json", "vocab.json", "extra.bin", "notes.txt", "voices/af_x.json"})
        manifest.files.push_back({path, 1, std::string(64, '0')});
    return manifest;
}

TEST(KokoroAneV3AssetLayoutTest, VariantsMapToTheirFoldersPrefixesAndBaseDirectories) {
    struct Case {
        KokoroAneVariant variant;
        const char *code, *prefix, *base, *voice;
    };
    // Folder, prefix and base directory do not vary together. Spanish and French share the English
    // folder and differ in their default voice, while Japanese has its own folder but takes its
    // base from ANE, like English.
    const Case cases[] = {
        {KokoroAneVariant::english, "en", "ANE-v3", "ANE", "af_heart"},
        {KokoroAneVariant::spanish, "en", "ANE-v3", "ANE", "ef_dora"},
        {KokoroAneVariant::french, "en", "ANE-v3", "ANE", "ff_siwis"},
        {KokoroAneVariant::mandarin, "zh", "ANE-v3/zh", "ANE-zh", "zf_001"},
        {KokoroAneVariant::japanese, "ja", "ANE-v3/ja", "ANE", "jf_alpha"},
    };
    testing::TemporaryDirectory root;
    Assets assets(release());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant.rawValue()));
        EXPECT_EQ(Assets::folderCode(c.variant), c.code);
        EXPECT_EQ(Assets::prefix(c.variant), c.prefix);
        EXPECT_EQ(Assets::baseDirectory(c.variant), c.base);
        EXPECT_EQ(Assets::defaultVoice(c.variant), c.voice);
        // The release revision is part of the path, so two releases never share a folder. The
        // variant's code comes last.
        EXPECT_EQ(assets.cacheDirectory(c.variant, root.path()),
                  root.path() / "kokoro" / "ANE-v3" / std::string(40, 'a') / c.code);
    }
    EXPECT_FALSE(fs::exists(root.path() / "kokoro")) << "finding the folder creates nothing";
}

TEST(KokoroAneV3AssetLayoutTest, WithoutADirectoryTheReleasesLieInTheSynthesisCache) {
    testing::TemporaryDirectory home;
    // Replaces HOME for this scope, so the expected path does not depend on the account that runs
    // the test.
    testing::ScopedEnvironment homeVariable("HOME", home.path().c_str());
    EXPECT_EQ(Assets(release()).releasesDirectory(std::nullopt),
              home.path() / ".cache" / "aurelon" / "Models" / "kokoro" / "ANE-v3");
}

TEST(KokoroAneV3AssetLayoutTest, UnsafePathsAreRefusedByName) {
    // Dots within a name are allowed, as in `c..d`, while a component that is just `.` or `..` is
    // refused. A leading, doubled or trailing slash leaves an empty component and fails too. In a
    // URL, `?` and `#` would end the path and `%2e` would stand for a dot.
    const std::pair<const char*, bool> cases[] = {
        {"fast/KokoroAlbert_32.mlpackage/Manifest.json", true},
        {"extra.bin", true},
        {"a.b/c..d", true},
        {"", false},
        {"/etc/passwd", false},
        {"fast//x", false},
        {"fast/", false},
        {"fast/../x", false},
        {"..", false},
        {"./x", false},
        {"a\\b", false},
        {"a?b", false},
        {"a#b", false},
        {"a%2e", false},
    };
    for (const auto& [path, safe] : cases) {
        SCOPED_TRACE(path);
        // The message repeats the path as given, so for the empty path it ends right after the
        // colon and space.
        EXPECT_EQ(errorOf([&] { Assets::validatePath(path); }),
                  safe ? "" : "KokoroAne download failed: Unsafe asset path: " + std::string(path));
    }
}

TEST(KokoroAneV3AssetLayoutTest, TheManifestCheckComesBeforeTheFileSelection) {
    struct Case {
        const char* name;
        KokoroAneVariant variant;
        std::function<void(Manifest&)> change;
        const char* error;
    };
    // The expected text shows which check speaks first. Wrong dependencies and a wrong schema are
    // found by checkManifest, missing or repeated files by selectedFiles. An unsafe path is
    // reported even for a file that the selection would have dropped.
    const Case cases[] = {
        {"models reordered and repeated", KokoroAneVariant::english,
         [](Manifest& m) {
             // Neither order nor repetition of the model names matters, so the list is compared as
             // a set.
             std::reverse(m.base.models.begin(), m.base.models.end());
             m.base.models.push_back("KokoroTail");
         },
         ""},
        {"a renamed model", KokoroAneVariant::english,
         [](Manifest& m) { m.base.models[3] = "KokoroProsody_v2"; }, "Unexpected v3 checkpoint dependencies"},
        {"schema 2", KokoroAneVariant::english, [](Manifest& m) { m.schemaVersion = 2; }, "Unsupported v3 manifest"},
        {"schema 2 at another revision", KokoroAneVariant::english,
         [](Manifest& m) {
             // Two faults at once: the dependency error wins over "Unsupported v3 manifest", which
             // schema 2 alone produces in the case before.
             m.schemaVersion = 2;
             m.base.revision = std::string(40, 'f');
         },
         "Unexpected v3 checkpoint dependencies"},
        {"another repository", KokoroAneVariant::spanish, [](Manifest& m) { m.base.repoId = "other/kokoro"; },
         "Unexpected v3 checkpoint dependencies"},
        {"japanese from ANE-ja", KokoroAneVariant::japanese,
         [](Manifest& m) {
             // The language is set to the right one for Japanese, which leaves the directory as
             // the sole mismatch. Japanese builds on ANE, and a directory named after the language
             // is not accepted.
             m.language = "ja";
             m.base.directory = "ANE-ja";
         },
         "Unexpected v3 checkpoint dependencies"},
        {"mandarin language for english", KokoroAneVariant::english, [](Manifest& m) { m.language = "zh"; },
         "Unexpected v3 checkpoint dependencies"},
        {"a dropped file with an unsafe path", KokoroAneVariant::english,
         [](Manifest& m) { m.files.push_back({"notes//readme.txt", 1, ""}); },
         "Unsafe asset path: notes//readme.txt"},
        {"no fold 240", KokoroAneVariant::french,
         [](Manifest& m) {
             // Removes the files of one required package. French uses the English layout, so it
             // needs the fold packages too.
             std::erase_if(m.files, [](const KokoroAneV3File& f) { return f.path.starts_with("fold/KokoroGeneratorFold_240"); });
         },
         "Incomplete v3 manifest"},
        {"a path twice", KokoroAneVariant::english, [](Manifest& m) { m.files.push_back(m.files.front()); },
         "Incomplete v3 manifest"},
        {"no native source", KokoroAneVariant::english,
         [](Manifest& m) {
             // The native source is not among the required packages, yet a manifest without it
             // counts as incomplete.
             std::erase_if(m.files, [](const KokoroAneV3File& f) { return f.path == "fast/native-source.json"; });
         },
         "Incomplete v3 manifest"},
    };
    const Assets assets(release());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manifest for each case, so changes do not add up. It is always the English one;
        // cases for other languages change the field themselves.
        Manifest manifest = manifestFor("en");
        c.change(manifest);
        // Unfolded: the fold packages are required even when not selected.
        const std::string error = errorOf([&] {
            // Both calls share one errorOf, so the first to throw supplies the text and
            // selectedFiles is not reached after a failed check.
            assets.checkManifest(manifest, c.variant);
            Assets::selectedFiles(manifest, false, false);
        });
        EXPECT_EQ(error, *c.error ? "KokoroAne download failed: " + std::string(c.error) : "");
    }
}

TEST(KokoroAneV3AssetLayoutTest, TheOptionsSelectTheirFilesInManifestOrder) {
    // Reduces a selection to one letter per group found. The letters follow the order of `marks`
    // and not that of the files, which is why the file order has its own check below.
    const auto groups = [](const std::vector<KokoroAneV3File>& files) {
        std::string found;
        const std::pair<const char*, const char*> marks[] = {{"fast/KokoroAlbert", "A"},
                                                             {"fast/KokoroSourceGenerator", "S"},
                                                             {"fast/native-source.json", "N"},
                                                             {"decoder/", "D"},
                                                             {"fold/", "F"},
                                                             {"vocab.json", "V"},
                                                             {"extra.bin", "B"}};
        for (const auto& [start, mark] : marks)
            if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.path.starts_with(start); }))
                found += mark;
        return found;
    };
    struct Case {
        bool fast, folded;
        const char* groups;
    };
    // `folded` matters only without `fast`: both fast rows select the same groups. With neither
    // option, the source generator, native source, decoder and fold groups are all left out,
    // although the manifest must still contain them.
    const Case cases[] = {{true, false, "ASNDVB"}, {true, true, "ASNDVB"}, {false, true, "ANDFVB"}, {false, false, "AVB"}};
    const Manifest manifest = manifestFor("en");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fast) + std::to_string(c.folded));
        const auto files = Assets::selectedFiles(manifest, c.fast, c.folded);
        EXPECT_EQ(groups(files), c.groups);
        // Compares files by their position in the manifest. Its paths are distinct, so `find`
        // gives each selected file its own position.
        EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [&](const auto& a, const auto& b) {
            const auto at = [&](const auto& f) {
                return std::find(manifest.files.begin(), manifest.files.end(), f) - manifest.files.begin();
            };
            return at(a) < at(b);
        }));
    }
    // A Japanese release needs the five common packages only.
    Manifest japanese = manifestFor("ja");
    EXPECT_EQ(Assets::requiredPackages("ja").size(), 5u);
    // The manifest lists two more files, notes.txt and the voice, which the selection drops.
    EXPECT_EQ(Assets::selectedFiles(japanese, true, false).size(), 5u + 3u) << "packages, native source, vocab, extra.bin";
    // The English release requires 18 packages, 13 more than the Japanese one.
    EXPECT_EQ(Assets::requiredPackages("en").size(), 5u + 1u + 5u + 7u);
}

TEST(KokoroAneV3AssetLayoutTest, BasePackagePrefixesFollowTheBaseDirectory) {
    Manifest manifest = manifestFor("en");
    // The manifest names seven models but six prefixes come out, none for KokoroAlignment. Prosody
    // and Tail are taken from compiled `_v2` folders, whatever name the manifest lists. The
    // closing slash limits a prefix to the contents of that one folder.
    EXPECT_EQ(Assets::basePackagePrefixes(manifest),
              (std::vector<std::string>{"ANE/KokoroAlbert.mlpackage/", "ANE/KokoroPostAlbert.mlpackage/",
                                        "ANE/KokoroProsody_v2.mlmodelc/", "ANE/KokoroNoise_v2.mlpackage/",
                                        "ANE/KokoroVocoder.mlpackage/", "ANE/KokoroTail_v2.mlmodelc/"}));
    manifest.base.directory = "ANE-zh";
    // Index 3 is the noise model: under ANE-zh it is a compiled `.mlmodelc`, under ANE an
    // `.mlpackage`.
    EXPECT_EQ(Assets::basePackagePrefixes(manifest)[3], "ANE-zh/KokoroNoise_v2.mlmodelc/");
}

TEST(KokoroAneV3AssetLayoutTest, VoiceNamesBelongToTheirVariant) {
    struct Case {
        const char* voice;
        KokoroAneVariant variant;
        bool belongs;
    };
    // English accepts both `af_` and `bm_` names, and digits are allowed. The refused names cover
    // a prefix of another variant, a capital letter, a hyphen, a letter outside ASCII, an empty
    // name, an unknown prefix and path characters.
    const Case cases[] = {
        {"af_heart", KokoroAneVariant::english, true}, {"bm_lewis2", KokoroAneVariant::english, true},
        {"ef_dora", KokoroAneVariant::spanish, true},  {"zf_001", KokoroAneVariant::mandarin, true},
        {"af_heart", KokoroAneVariant::spanish, false}, {"af_Heart", KokoroAneVariant::english, false},
        {"af-heart", KokoroAneVariant::english, false}, {"af_h\xc3\xa9", KokoroAneVariant::english, false},
        {"", KokoroAneVariant::english, false},        {"xx_heart", KokoroAneVariant::english, false},
        {"af_../x", KokoroAneVariant::english, false},  {"jf_alpha", KokoroAneVariant::mandarin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voice);
        // The error names the voice and the variant's raw value, so the caller can see which
        // pairing was refused.
        const std::string expected = c.belongs ? ""
                                               : "KokoroAne voice pack is invalid: Voice '" + std::string(c.voice) +
                                                     "' does not belong to " + std::string(c.variant.rawValue());
        EXPECT_EQ(errorOf([&] { Assets::validateVoice(c.voice, c.variant); }), expected);
    }
}

// A row of 256 numbers whose first is `first`.
std::string rowStartingWith(const std::string& first) {
    // The first number is taken as text and not as a float, so that literals such as 1e39, which
    // no float can hold, reach the decoder unchanged. The 255 zeros complete the row.
    std::string row = "[" + first;
    for (int i = 1; i < 256; ++i) row += ",0";
    return row + "]";
}

TEST(KokoroAneV3AssetLayoutTest, JsonVoiceRowsBecomeTheTable) {
    using testing::kokoro::JsonVoice;
    struct Case {
        const char* name;
        std::function<void(JsonVoice&)> change;
        int badRow;  // 0: decodes
    };
    // Each case edits a complete voice: `omittedKeys` takes rows out, `entries` adds or replaces
    // them. The required keys run from 1 to 510, and the error names the row that is missing or
    // bad.
    const Case cases[] = {
        {"complete", [](JsonVoice&) {}, 0},
        {"keys 0 and 511 besides",
         [](JsonVoice& v) {
             // Keys outside 1 to 510 are ignored: these rows hold a single number, which would be
             // refused in a required row.
             v.entries = {{"0", "[1]"}, {"511", "[2]"}};
         },
         0},
        {"rows 1 to 509", [](JsonVoice& v) { v.omittedKeys = {510}; }, 510},
        {"row 7 of 255",
         [](JsonVoice& v) {
             // Keys count from 1 and rowText from 0, so row text 6 belongs to key 7. Its 255
             // numbers are one too few.
             v.entries = {{"7", JsonVoice::rowText(6, 255)}};
         },
         7},
        {"row 7 written 007",
         [](JsonVoice& v) {
             // The row itself is good, but keys are matched as text, so "007" does not stand in
             // for the missing "7".
             v.omittedKeys = {7};
             v.entries = {{"007", JsonVoice::rowText(6)}};
         },
         7},
        {"row 3 beyond float range",
         [](JsonVoice& v) {
             // The largest float is about 3.4e38, so 1e39 is a valid JSON number without a finite
             // float value.
             v.entries = {{"3", rowStartingWith("1e39")}};
         },
         3},
        // The models read the styles as halves, where these would be infinite.
        {"row 4 above the half maximum",
         [](JsonVoice& v) {
             // The limit is 65504 itself and is applied before any rounding: 65504.5 is refused
             // although 65504 is its nearest half.
             v.entries = {{"4", rowStartingWith("65504.5")}};
         },
         4},
        {"row 9 below the half minimum",
         [](JsonVoice& v) {
             v.entries = {{"9", rowStartingWith("-1e5")}};
         },
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonVoice voice;
        c.change(voice);
        if (c.badRow == 0) {
            // The decoded table must equal the binary form of the same voice byte for byte.
            EXPECT_EQ(Assets::decodeVoiceRows(voice.text()), testing::kokoro::binaryVoice());
        } else {
            EXPECT_EQ(errorOf([&] { Assets::decodeVoiceRows(voice.text()); }),
                      "KokoroAne voice pack is invalid: Invalid voice row " + std::to_string(c.badRow));
        }
    }
    // The half-precision extremes themselves are voices like any other.
    JsonVoice extremes;
    extremes.entries = {{"2", rowStartingWith("65504")}, {"5", rowStartingWith("-65504")}};
    const std::string table = Assets::decodeVoiceRows(extremes.text());
    float value = 0;
    // Key "2" becomes table row 1 and key "5" row 4, since the table starts with key "1" and has
    // no row for key "0".
    for (const auto& [row, expected] : {std::pair{1, 65504.0f}, std::pair{4, -65504.0f}}) {
        // A row is 256 floats of 4 bytes, so row 1 starts at byte 1024 and row 4 at byte 4096. The
        // bytes are copied into a float because the string's storage is not a float array.
        std::memcpy(&value, table.data() + 4 * 256 * row, 4);
        EXPECT_EQ(value, expected);
    }
    EXPECT_TRUE(
        Assets::isValidVoiceTable({reinterpret_cast<const std::uint8_t*>(table.data()), table.size()}));
    // With no rows at all, the first one missing is reported. JSON of the wrong structure, as in
    // the next two checks, raises the JSON library's own exception instead.
    EXPECT_EQ(errorOf([] { Assets::decodeVoiceRows("{}"); }), "KokoroAne voice pack is invalid: Invalid voice row 1");
    EXPECT_THROW(Assets::decodeVoiceRows("[1, 2]"), nlohmann::json::exception);
    EXPECT_THROW(Assets::decodeVoiceRows(R"({"1": "row"})"), nlohmann::json::exception);
}

TEST(KokoroAneV3AssetLayoutTest, ManifestAndListingJsonFailWithTheDecodersError) {
    // Well-formed JSON, 200 arrays deep. Both decoders must answer it with an exception that
    // callers can catch.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // In turn: an object where a list is expected, an entry without a path, a size given as text
    // and an entry that is not an object.
    const char* listings[] = {"{}", R"([{"type": "file"}])", R"([{"type": "file", "path": "a", "size": "12"}])",
                              "[1]"};
    for (const char* text : listings) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Assets::decodeListing(text), nlohmann::json::exception);
    }
    EXPECT_THROW(Assets::decodeListing(deep), nlohmann::json::exception);
    EXPECT_THROW(Assets::decodeManifest(deep), nlohmann::json::exception);
    EXPECT_THROW(Assets::decodeManifest(R"({"schema_version": "1"})"), nlohmann::json::exception);
    // The two entries leave out different optional fields, so the round trip shows that an absent
    // value stays absent and does not come back as zero or an empty string.
    const std::vector<Assets::TreeFile> entries{{"file", "ANE/a", 3, "x", std::nullopt},
                                                {"file", "ANE/b", std::nullopt, std::nullopt, "y"}};
    EXPECT_EQ(Assets::decodeListing(Assets::encodeListing(entries)), entries);
}

TEST(KokoroAneV3AssetLayoutTest, EntriesMatchBySizeAndTheirListedDigest) {
    const std::string content = "weights";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    // As sha256sum, git hash-object and sha1sum give them for "weights".
    const std::string sha256 = "9a129038d9a00aed0cf6a7ea059ca50a813449061ab87848cf1a13eafdf33b2c";
    // Git hashes a header with the type and length, "blob 7" and a zero byte, before the content.
    // The same seven bytes therefore have a different plain SHA-1, which must not be accepted in
    // its place.
    const std::string gitBlob = "3ab313fff6f41bb35969cd359e9ddfb8033b3ac2";
    const std::string plainSha1 = "5cab97f5a209481481ceb0b3c9dab9cba6bd17ce";
    // The same digest in capitals, to show that digests are compared as exact text.
    std::string upper = sha256;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        const char* name;
        Assets::TreeFile entry;
        bool matches;
    };
    // The size must be listed and equal. Then the SHA-256, if there is one, decides alone: a wrong
    // git id beside it does no harm, and a right one does not rescue a wrong SHA-256. The git id
    // counts only when no SHA-256 is listed, and an entry with neither never matches.
    const Case cases[] = {
        {"lfs", {"file", "p", 7, gitBlob, sha256}, true},
        {"lfs beats a wrong git id", {"file", "p", 7, plainSha1, sha256}, true},
        {"git blob", {"file", "p", 7, gitBlob, std::nullopt}, true},
        {"sha-1 without the blob header", {"file", "p", 7, plainSha1, std::nullopt}, false},
        {"wrong lfs over a right git id", {"file", "p", 7, gitBlob, std::string(64, '0')}, false},
        {"upper-case digest", {"file", "p", 7, std::nullopt, upper}, false},
        {"no size", {"file", "p", std::nullopt, gitBlob, sha256}, false},
        {"another size", {"file", "p", 8, gitBlob, sha256}, false},
        {"no digest", {"file", "p", 7, std::nullopt, std::nullopt}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Assets::matches(bytes, c.entry), c.matches);
    }
    // Manifest files carry one SHA-256 and no git id, and follow the same rules for size and
    // letter case.
    EXPECT_TRUE(Assets::matches(bytes, KokoroAneV3File{"w", 7, sha256}));
    EXPECT_FALSE(Assets::matches(bytes, KokoroAneV3File{"w", 6, sha256}));
    EXPECT_FALSE(Assets::matches(bytes, KokoroAneV3File{"w", 7, upper}));
}

}  // namespace
}  // namespace aurelon
