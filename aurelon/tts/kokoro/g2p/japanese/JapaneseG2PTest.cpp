/*
 * Runs the converter against a small dictionary folder that the fixture writes anew for each test.
 * The tests cover the phonemes and error messages of conversion, the splitting of the word list,
 * and which error comes out of a damaged folder. Tests that need another folder state overwrite or
 * remove single files and then build a new converter, since files are read at construction.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseG2P.h"

#include <gtest/gtest.h>

#include <system_error>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MecabDictionaryWriter.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;

class JapaneseG2PTest : public ::testing::Test {
protected:
    JapaneseG2PTest() { tk::writeMecabDictionary(tmp.path(), tk::sampleJapaneseDictionary()); }

    // On success the phonemes come back behind "no error: ", so a conversion that should have
    // failed shows its output in the failed comparison.
    static std::string failure(const JapaneseG2P& g2p, std::string_view text) {
        try {
            return "no error: " + g2p.phonemize(text);
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            return error.text();
        }
    }

    testing::TemporaryDirectory tmp;
};

TEST_F(JapaneseG2PTest, ConvertsTrimmedTextAndNamesWhatItCannotConvert) {
    const JapaneseG2P g2p(tmp.path());
    EXPECT_EQ(g2p.phonemize("かんぱい、がっこう。"), "kampai, ɡaʔkoɯ.");
    EXPECT_EQ(g2p.phonemize(" \n\u3000がっこう"), g2p.phonemize("がっこう"));
    EXPECT_EQ(failure(g2p, ""), "Japanese G2P received empty text.");
    EXPECT_EQ(failure(g2p, " \n\t\u3000\r\n"), "Japanese G2P received empty text.");
    // The message quotes the text with its blank and newline, although the conversion itself saw
    // the trimmed form.
    EXPECT_EQ(failure(g2p, " 漢\n"), "Japanese G2P produced no phonemes for ' 漢\n'.");
    EXPECT_EQ(failure(g2p, "々"), "Japanese G2P produced no phonemes for '々'.");
    EXPECT_EQ(g2p.tokens("がっこう").size(), 1u);
}

TEST_F(JapaneseG2PTest, TheWordListSplitsAtEveryNewlineAndMayBeEmpty) {
    const std::vector<std::string> expected{"かんぱい", "東京", "a b"};
    // The literal is split after \x0C because a hex escape takes in every hex digit that follows
    // and would swallow the "a".
    for (const char* text : {"かんぱい\n東京\n a b\t\n", "かんぱい\r\n東京\r\n\r\na b", "かんぱい\r東京\x0B\x0C" "a b",
                             "かんぱい\u0085東京\u2028\u3000a b\u2029"}) {
        EXPECT_EQ(JapaneseG2P::wordListLines(text), expected) << text;
    }
    EXPECT_EQ(JapaneseG2P::wordListLines(" \n"), std::vector<std::string>{""});

    tmp.write("ja_words.txt", "");
    const JapaneseG2P empty(tmp.path());
    EXPECT_EQ(empty.dictionaryWords().size(), 0u);
    // The same text gives "kampai" once the list holds the word, so this pair shows that the list
    // affects the result.
    EXPECT_EQ(empty.phonemize("かんぱい"), "kaɴ pai");
    tmp.write("ja_words.txt", "x\r\nかんぱい\r\n");
    EXPECT_EQ(JapaneseG2P(tmp.path()).phonemize("かんぱい"), "kampai");
}

TEST_F(JapaneseG2PTest, FolderErrorsPassUnchanged) {
    tmp.write("ja_words.txt", "かんぱい\xFF\n");
    EXPECT_THROW(JapaneseG2P g2p(tmp.path()), std::system_error);
    std::filesystem::remove(tmp.path() / "ja_words.txt");
    EXPECT_THROW(JapaneseG2P g2p(tmp.path()), std::system_error);
    // The word list is still missing here, yet the dictionary's error is expected because the
    // dictionary is read first.
    tmp.write("sys.dic", "short");
    try {
        JapaneseG2P g2p(tmp.path());
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
        EXPECT_EQ(error.text(), "MeCab dictionary sys.dic is truncated");
    }
}

}  // namespace
}  // namespace aurelon
