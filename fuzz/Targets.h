#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace voxtil::fuzz {

// One parser fed with untrusted bytes. A target returns 0; the errors the parser documents are
// caught inside it, so anything that escapes (another exception, a sanitizer report, a hang) is a
// fault of the parser.
using Target = int (*)(const std::uint8_t* data, std::size_t size);

struct NamedTarget {
    std::string_view name;  // also the folder of its corpus: fuzz/corpus/<name>, fuzz/regressions/<name>
    Target run;
};

// Every target (the replay test runs them all; each libFuzzer executable calls its own function).
std::span<const NamedTarget> targets();
const NamedTarget* targetNamed(std::string_view name);

// A folder of this process for targets whose parser reads files; created on first use.
const std::filesystem::path& scratch();
void writeFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size);
void writeFile(const std::filesystem::path& file, std::string_view text);

int milText(const std::uint8_t* data, std::size_t size);
int milBundle(const std::uint8_t* data, std::size_t size);
int milPrediction(const std::uint8_t* data, std::size_t size);
int weightBlob(const std::uint8_t* data, std::size_t size);
int metadataJson(const std::uint8_t* data, std::size_t size);
int modelPackage(const std::uint8_t* data, std::size_t size);
int userDefaults(const std::uint8_t* data, std::size_t size);
int audioFile(const std::uint8_t* data, std::size_t size);
int wavLayout(const std::uint8_t* data, std::size_t size);
int hubListing(const std::uint8_t* data, std::size_t size);
int vocabulary(const std::uint8_t* data, std::size_t size);
int providerFile(const std::uint8_t* data, std::size_t size);
int voriInterface(const std::uint8_t* data, std::size_t size);
int sentencepieceModel(const std::uint8_t* data, std::size_t size);
int voiceSafetensors(const std::uint8_t* data, std::size_t size);
int pocketConstants(const std::uint8_t* data, std::size_t size);
int veskTtsG2p(const std::uint8_t* data, std::size_t size);
int molvaneG2p(const std::uint8_t* data, std::size_t size);
int lfm3Tokenizer(const std::uint8_t* data, std::size_t size);
int lfm3PackConfig(const std::uint8_t* data, std::size_t size);
int nemotronMetadata(const std::uint8_t* data, std::size_t size);
int lseendMetadata(const std::uint8_t* data, std::size_t size);
int speakerDatabase(const std::uint8_t* data, std::size_t size);
int vadConfig(const std::uint8_t* data, std::size_t size);
int diarizerConfig(const std::uint8_t* data, std::size_t size);
int voriGrammar(const std::uint8_t* data, std::size_t size);
int pinyinSingles(const std::uint8_t* data, std::size_t size);
int pinyinPhrases(const std::uint8_t* data, std::size_t size);
int jiebaHmm(const std::uint8_t* data, std::size_t size);
int polyphoneCatalog(const std::uint8_t* data, std::size_t size);
int bertVocab(const std::uint8_t* data, std::size_t size);
int mandarinLexicon(const std::uint8_t* data, std::size_t size);
int mandarinG2p(const std::uint8_t* data, std::size_t size);
int supertonic3Config(const std::uint8_t* data, std::size_t size);
int supertonic3VoiceStyle(const std::uint8_t* data, std::size_t size);
int supertonic3Indexer(const std::uint8_t* data, std::size_t size);
int veskTtsTokens(const std::uint8_t* data, std::size_t size);
int japaneseMecab(const std::uint8_t* data, std::size_t size);

}  // namespace voxtil::fuzz
