/*
 * Reads, checks and writes a voice's style table. The binary and the JSON loader each build a flat
 * float vector and hand it to the constructor, which holds the checks on count and value range
 * that both forms share. After that the vector is const and shared between copies, and slice() and
 * binaryData() read from it without further checks.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneVoicePack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {
namespace {

constexpr std::size_t rows = KokoroAneConstants::voicePackRows;
constexpr std::size_t columns = KokoroAneConstants::voicePackCols;
// 510 rows of 256 columns make 130,560 floats, and halfRow is 128.
constexpr std::size_t elementCount = rows * columns;
constexpr std::size_t halfRow = columns / 2;

// The byte copies and bit casts below treat a float as four IEC 559 bytes.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Starts at the last byte so that it ends up in the top bits: 00 00 80 3F becomes 0x3F800000,
// which is 1.0.
float fromLittleEndian(const unsigned char* bytes) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
    return std::bit_cast<float>(bits);
}

}  // namespace

// The count is checked first, then finiteness, then magnitude. Infinity would also fail the
// magnitude test, so this order gives it the more exact message; NaN compares false with
// everything and would slip through that test alone. Rows in these messages count from 0: element
// 1992 is in row 1992 / 256 = 7.
KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) {
    if (storage.size() != elementCount)
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(elementCount) +
                                               " fp32 elements, got " + std::to_string(storage.size()));
    // A style that is not finite would reach the models as it is and come out as noise or silence;
    // the models take the styles in half precision, where a value beyond 65504 becomes infinite.
    const auto bad = std::find_if(storage.begin(), storage.end(), [](float v) { return !std::isfinite(v); });
    if (bad != storage.end())
        throw KokoroAneError::invalidVoicePack(
            "style row " + std::to_string(static_cast<std::size_t>(bad - storage.begin()) / columns) +
            " holds a value that is not finite");
    const auto huge = std::find_if(storage.begin(), storage.end(), [](float v) {
        return std::fabs(v) > KokoroAneConstants::maxStyleMagnitude;
    });
    if (huge != storage.end())
        throw KokoroAneError::invalidVoicePack(
            "style row " + std::to_string(static_cast<std::size_t>(huge - storage.begin()) / columns) +
            " holds a value beyond the half-precision range");
    storage_ = std::make_shared<const std::vector<float>>(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& url) {
    std::error_code missing;
    // The error_code overload returns false instead of throwing when the file's status cannot be
    // read, so that case is reported as missing too.
    if (!std::filesystem::exists(url, missing)) throw KokoroAneError::voicePackMissing(url);
    const std::vector<std::uint8_t> bytes = platform::foundation::readFileBytes(url);
    // The division below rounds down, so without this check a file of 522,241 bytes would lose its
    // last byte and pass as 130,560 floats.
    if (bytes.size() % sizeof(float) != 0)
        throw KokoroAneError::invalidVoicePack(
            "file size " + std::to_string(bytes.size()) +
            " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    std::vector<float> storage(bytes.size() / sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes. The empty storage is then refused by the constructor.
        if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < storage.size(); ++i)
            storage[i] = fromLittleEndian(&bytes[i * sizeof(float)]);
    }
    return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::loadFromJSON(std::string_view bytes) {
    // Runs before the parser sees the text, and throws the parser's own exception type so that
    // callers handle deep nesting like any other malformed JSON.
    if (!platform::foundation::jsonDepthWithin(bytes))
        throw nlohmann::json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
    const nlohmann::json root = nlohmann::json::parse(bytes);
    if (!root.is_object()) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");

    std::vector<float> storage;
    storage.reserve(elementCount);
    for (std::size_t k = 1; k <= rows; ++k) {
        const auto rowError = [k](const std::string& what) {
            return KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(k) + what);
        };
        // Rows are looked up by key text, because the object iterates its keys in string order,
        // where "10" comes before "2".
        const auto it = root.find(std::to_string(k));
        if (it == root.end() || !it->is_array() || it->size() != columns)
            throw rowError(" missing or not " + std::to_string(columns) + " numbers");
        for (const nlohmann::json& value : *it) {
            if (!value.is_number()) throw rowError(" missing or not " + std::to_string(columns) + " numbers");
            const float number = static_cast<float>(value.get<double>());
            // A number such as 1e39 fits a double but turns infinite as a float. One such as 1e5
            // passes here and is refused by the constructor, which counts rows from 0: key "12" is
            // then reported as style row 11.
            if (!std::isfinite(number)) throw rowError(" holds a number beyond float range");
            storage.push_back(number);
        }
    }
    return KokoroAneVoicePack(std::move(storage));
}

std::string KokoroAneVoicePack::binaryData() const {
    const std::vector<float>& values = *storage_;
    std::string bytes(values.size() * sizeof(float), '\0');
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto bits = std::bit_cast<std::uint32_t>(values[i]);
            // Lowest byte first, the reverse of fromLittleEndian: 0x3F800000 is written as 00 00
            // 80 3F.
            for (std::size_t b = 0; b < sizeof(float); ++b)
                bytes[i * sizeof(float) + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
    }
    return bytes;
}

KokoroAneVoicePack::Style KokoroAneVoicePack::slice(std::int64_t tokenCount) const {
    // Clamping comes before the subtraction, so the smallest int64 cannot overflow. A count of 600
    // gives row 509, and 0 or -4 gives row 0.
    const std::int64_t row = std::clamp<std::int64_t>(tokenCount, 1, static_cast<std::int64_t>(rows)) - 1;
    const float* start = storage_->data() + static_cast<std::size_t>(row) * columns;
    // Style declares styleS first, so the second half of the row is passed first. Both halves are
    // copies and do not depend on the pack's lifetime.
    return Style{std::vector<float>(start + halfRow, start + columns),
                 std::vector<float>(start, start + halfRow)};
}

}  // namespace aurelon
