#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The four tags of the word segmenter; a state's raw value is its index into the tables.
enum class JiebaHmmState : int {
    begin = 0,   // B: first character of a multi-character word
    middle = 1,  // M: inner character of a word of three or more characters
    end = 2,     // E: last character of a multi-character word
    single = 3,  // S: a one-character word
};

// The state of a raw value 0 to 3; nothing for any other.
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int rawValue);
// All four, in raw-value order.
inline constexpr std::array<JiebaHmmState, 4> allJiebaHmmStates{JiebaHmmState::begin, JiebaHmmState::middle,
                                                                JiebaHmmState::end, JiebaHmmState::single};

// The log-probability tables of the word segmenter, read from the three jieba HMM files of the
// Mandarin assets (all little-endian float32, widened to double):
//   "jieba_hmm_start.bin": 16 bytes, start[B, M, E, S]
//   "jieba_hmm_trans.bin": 64 bytes, trans[from][to] at byte 16·from + 4·to
//   "jieba_hmm_emit.bin":  20-byte records: code point (u32), then the B, M, E, S values
// Immutable once built.
class MandarinJiebaHmmTables {
public:
    using Row = std::array<double, 4>;
    // Character (one Unicode scalar) → emission log probabilities in B, M, E, S order.
    using Emit = std::unordered_map<char32_t, Row>;

    class LoadError : public Error {
    public:
        enum class Kind { truncated, wrongSize };
        // "Jieba HMM table <name> is truncated"
        static LoadError truncated(std::string name);
        // "Jieba HMM table <name> has size <actual> bytes, expected <expected>"
        static LoadError wrongSize(std::string name, std::int64_t expected, std::int64_t actual);

        Kind kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }

    private:
        LoadError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual,
                  const std::string& message);
        Kind kind_;
        std::string name_;
        std::int64_t expected_ = 0;
        std::int64_t actual_ = 0;
    };

    // The emission value of every state for a character the table does not know.
    static constexpr double unknownCharLogProb = -3.14e38;

    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emit emit);
    // The three files' bytes. Fails with LoadError: start not 16 bytes or trans not 64 ("start",
    // "trans"), emit not a whole number of records ("emit (size not a multiple of 20)"), a record's
    // code point not a Unicode scalar ("emit codepoint U+D800"). A later record for the same character
    // (also a canonically equivalent one) replaces the values of the earlier one.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    // Reads "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" from the folder, in
    // that order; an unreadable file fails with std::system_error.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::string start;
        std::string trans;
        std::string emit;
    };
    // The three files written back: values narrowed to float32, one emit record per entry, sorted by
    // code point.
    Encoded encoded() const;

    const Row& start() const { return start_; }
    const std::array<Row, 4>& trans() const { return trans_; }
    const Emit& emit() const { return emit_; }

    // The emission row of a user-perceived character, found under canonical equivalence (a
    // compatibility ideograph finds its unified ideograph); nullptr when the table has none.
    const Row* emission(std::string_view character) const;

private:
    void indexNonCanonicalKeys();

    Row start_;
    std::array<Row, 4> trans_;
    Emit emit_;
    // Keys whose canonical form is not the key itself, by that form: how a character written in
    // canonical form finds them.
    std::unordered_map<std::string, char32_t> aliases_;
};

}  // namespace aurelon
