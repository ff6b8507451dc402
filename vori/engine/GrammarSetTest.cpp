#include "vori/engine/GrammarSet.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "vori.h"
#include "vori/api/Interface.h"
#include "vori/engine/TestGrammars.h"

namespace vori::fst {
namespace {

using testing::rewrite_grammar;

// Grammar sets made by the test: every language classifies "1" into one token and verbalizes it
// into a word of its own, with a two-token text for the separator check.
class TestGrammars {
public:
    void add(const std::string& language, GrammarRole role, const std::string& member) {
        blobs_[{language, role}] = member;
    }

    void add_language(const std::string& language, bool post) {
        add(language, GrammarRole::classify,
            testing::gzip(rewrite_grammar({{"1", "tokens { n: \"1\" }"},
                                           {"1 1", "tokens { n: \"1\" } tokens { n: \"1\" }"}})
                              .to_binary()));
        add(language, GrammarRole::verbalize,
            testing::gzip(rewrite_grammar({{" tokens { n: \"1\"  } ", "one-" + language}}).to_binary()));
        if (post) {
            add(language, GrammarRole::post,
                testing::gzip(rewrite_grammar({{"one-" + language, "ONE-" + language}}).to_binary()));
        }
    }

    GrammarSource source() const {
        return [this](std::string_view language, GrammarRole role) -> std::optional<GrammarBlob> {
            const auto found = blobs_.find({std::string(language), role});
            if (found == blobs_.end()) return std::nullopt;
            return GrammarBlob{reinterpret_cast<const unsigned char*>(found->second.data()),
                               found->second.size()};
        };
    }

private:
    std::map<std::pair<std::string, GrammarRole>, std::string> blobs_;
};

TEST(GrammarSetTest, SelectsALanguageByItsExactTwoLetterCode) {
    TestGrammars grammars;
    for (const char* code : {"en", "hi"}) grammars.add_language(code, true);
    for (const char* code : {"de", "es", "fr", "it", "ja", "zh"}) grammars.add_language(code, false);
    GrammarLibrary library(grammars.source());

    for (const char* code : {"e", "eng", "En", "EN", "pt", ""}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(library.normalize_lang("1", code), std::nullopt);
    }
    // Only English and Hindi run a post-process grammar; Japanese and Chinese join tokens directly.
    EXPECT_EQ(library.normalize_lang("1", "en"), "ONE-en");
    EXPECT_EQ(library.normalize_lang("1", "hi"), "ONE-hi");
    EXPECT_EQ(library.normalize_lang("1", "it"), "one-it");
    EXPECT_EQ(library.normalize_lang("1 1", "de"), "one-de one-de");
    EXPECT_EQ(library.normalize_lang("1 1", "ja"), "one-jaone-ja");
    EXPECT_EQ(library.normalize_lang("1 1", "zh"), "one-zhone-zh");
}

TEST(GrammarSetTest, LoadsALanguageOnceOnFirstUse) {
    TestGrammars grammars;
    grammars.add_language("en", true);
    grammars.add_language("de", false);
    GrammarLibrary library(grammars.source());
    EXPECT_EQ(library.loads(), 0u);
    // Even an empty text loads the whole set first.
    EXPECT_EQ(library.normalize_lang("", "en"), "");
    EXPECT_EQ(library.loads(), 3u);
    EXPECT_EQ(library.normalize_lang("1", "en"), "ONE-en");
    EXPECT_EQ(library.loads(), 3u);
    EXPECT_EQ(library.normalize_lang("1", "de"), "one-de");
    EXPECT_EQ(library.loads(), 5u);
}

TEST(GrammarSetTest, ConcurrentFirstCallersShareOneLoad) {
    TestGrammars grammars;
    grammars.add_language("hi", true);
    GrammarLibrary library(grammars.source());
    std::vector<std::optional<std::string>> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&library, &result] { result = library.normalize_lang("1", "hi"); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "ONE-hi");
    EXPECT_EQ(library.loads(), 3u);
}

TEST(GrammarSetTest, ALanguageWhoseGrammarsDoNotShipGivesTheTextBack) {
    TestGrammars grammars;
    GrammarLibrary library(grammars.source());
    EXPECT_EQ(library.normalize_lang("  keep me  ", "es"), "  keep me  ");
    EXPECT_EQ(library.loads(), 0u);
}

TEST(GrammarSetTest, AGrammarThatFailsToLoadFailsEveryCallThatNeedsIt) {
    TestGrammars grammars;
    grammars.add_language("en", true);
    grammars.add_language("de", false);
    grammars.add("de", GrammarRole::verbalize, "not gzip at all");
    grammars.add_language("fr", false);
    grammars.add("fr", GrammarRole::classify, testing::gzip("not an fst"));
    GrammarLibrary library(grammars.source());

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            library.normalize_lang("1", "de");
            FAIL() << "expected a GrammarError";
        } catch (const GrammarError& error) {
            EXPECT_STREQ(error.what(), "bundled grammar is valid gzip");
        }
        try {
            library.normalize_lang("1", "fr");
            FAIL() << "expected a GrammarError";
        } catch (const GrammarError& error) {
            EXPECT_STREQ(error.what(), "bundled grammar is valid OpenFST binary");
        }
    }
    // Decoded once each and not retried: German classify and verbalize, French classify (whose
    // failure stops the call before its verbalize grammar is needed).
    EXPECT_EQ(library.loads(), 3u);
    // Other languages are not affected.
    EXPECT_EQ(library.normalize_lang("1", "en"), "ONE-en");

    // At the interface the failure is contained: NULL, every time, and the process goes on.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(api::tn_fst("1", "de", library), nullptr);
        EXPECT_EQ(api::tn_fst("1", "fr", library), nullptr);
    }
    char* english = api::tn_fst("1", "en", library);
    ASSERT_NE(english, nullptr);
    EXPECT_STREQ(english, "ONE-en");
    vori_free_string(english);
}

TEST(GrammarSetTest, EmbeddedGrammarPathCopiesTextItCannotRewrite) {
    // No grammar is embedded in this build unless vori/grammars holds one; either way a text without
    // anything to read aloud comes back as an equal, newly allocated copy.
    const char* input = "hello";
    char* result = vori_tn_fst(input, "en");
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, input);
    EXPECT_STREQ(result, "hello");
    vori_free_string(result);
}

}  // namespace
}  // namespace vori::fst
