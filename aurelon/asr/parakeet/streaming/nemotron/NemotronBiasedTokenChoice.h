#pragma once

#include <cstdint>
#include <iosfwd>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

class NemotronVocabularyBias;
class NemotronMultilingualTokenizer;

// Whether every token choice the vocabulary bias changes is written to standard error, from
// "AURELON_BIAS_LOG" read once per process (thread-safe); later changes of the variable do nothing.
bool nemotronBiasLogEnabled();
// The rule behind it for a variable's text (nullptr: not set): on unless unset, empty, "0" or "false"
// in any letter case.
bool nemotronBiasLogSwitch(const char* value);

// The token of one decoder step from its logits (one per vocabulary entry, blank included; read in
// place through the array's strides, float16 widened): the first index of the greatest value, unless
// a candidate of `bias` beats it, a candidate scoring its logit plus its boost and winning only when
// strictly greater than the best so far (ids not below the logit count are ignored). When the bias
// changed the choice and `flipLog` is given, one line goes there:
//   bias-flip: '<argmax piece>'(<argmax logit>) -> '<chosen piece>'(<chosen logit>)
// with "<blank>" for `blankIdx`, "?" for an id without a piece (or without a tokenizer), and both
// logits unboosted in the shortest form that reads back as the same float. Logits that are no float
// array, or an empty one, give `blankIdx`.
std::int64_t selectNemotronToken(const platform::coreml::MLMultiArray& logits, NemotronVocabularyBias* bias,
                                 const NemotronMultilingualTokenizer* tokenizer, std::int64_t blankIdx,
                                 std::ostream* flipLog);

}  // namespace aurelon
