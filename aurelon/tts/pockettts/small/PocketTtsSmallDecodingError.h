#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// A small pack's JSON file ("arch.json", "pocket_state.json") that cannot be read into its record.
// what() is the file name, ": " and what is wrong:
//   keyNotFound     key "<key>" not found
//   valueNotFound   key "<key>" is null
//   typeMismatch    key "<key>" is not <what the key holds>
//   dataCorrupted   the text is not a JSON object, or a number does not fit its field
class PocketTtsSmallDecodingError : public Error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    static PocketTtsSmallDecodingError keyNotFound(std::string file, std::string key);
    static PocketTtsSmallDecodingError valueNotFound(std::string file, std::string key);
    // `expected` reads after "is not": "an integer", "a string", ...
    static PocketTtsSmallDecodingError typeMismatch(std::string file, std::string key,
                                                    const std::string& expected);
    // `key` may be empty when the fault is not one key's.
    static PocketTtsSmallDecodingError dataCorrupted(std::string file, std::string key,
                                                     const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& file() const noexcept { return file_; }
    // The key at fault, with the member or index for nested values ("mimi_state.attn_k[2]").
    const std::string& key() const noexcept { return key_; }

private:
    PocketTtsSmallDecodingError(Kind kind, std::string file, std::string key, const std::string& message);

    Kind kind_;
    std::string file_;
    std::string key_;
};

}  // namespace aurelon
