// The array and token helpers of the decoding loop.
#include <algorithm>
#include <cstring>

#include "aurelon/asr/cohere/CoherePipeline.h"
#include "platform/accelerate/Float16.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Stays finite and fits a 16-bit float exactly (their largest magnitude is 65504), so a mask holds
// the same value in every floating type.
constexpr float kClosed = -10000.0f;
// Applied to 32-bit scores only; a 16-bit float could not hold it.
constexpr float kBanned = -1e9f;
// "▁", the word-start mark of the pieces.
constexpr std::string_view kWordMark = "\xE2\x96\x81";

// Returns -1 for a character that is no hex digit, so callers can test the sign.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes read as UTF-8, every invalid byte as U+FFFD.
void appendDecoded(std::string& text, const std::string& bytes) {
    namespace unicode = platform::foundation::unicode;
    // Valid bytes are appended unchanged; only broken ones take the detour through code points,
    // which is where the replacement happens.
    if (unicode::isValidUtf8(bytes))
        text += bytes;
    else
        text += unicode::fromCodePoints(unicode::toCodePoints(bytes));
}

}  // namespace

// Only the closed tail is written; the open frames keep the zeros a new array starts with. With 10
// frames and 4 valid, positions 4 to 9 become -10000.
std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                      MLMultiArrayDataType dtype) {
    auto mask = MLMultiArray::create({1, 1, 1, encoderSeqLen}, dtype);
    // A negative count closes every frame, and one above the length leaves every frame open.
    const int valid = std::clamp(encoderValid, 0, encoderSeqLen);
    fill(*mask, valid, encoderSeqLen, kClosed);
    return mask;
}

void CoherePipeline::zeroFill(MLMultiArray& array) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32:
            // Clears the whole storage, padding between rows included, which works because zero is
            // all zero bits in these types.
            std::memset(array.dataPointer(), 0, array.storageByteCount());
            return;
        case MLMultiArrayDataType::float64:
            break;
    }
    for (std::int64_t k = 0; k < array.count(); ++k) array.setValue(k, 0.0);
}

// The range is clipped to the array first, so an end past the last element is allowed. The 16- and
// 32-bit float branches write straight through the data pointer, so positions count stored
// elements and the array must have no padding.
void CoherePipeline::fill(MLMultiArray& array, std::int64_t begin, std::int64_t end, float value) {
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min(end, array.count());
    if (begin >= end) return;
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16: {
            // Converted once, then the same bits are stored at every position.
            const std::uint16_t half = platform::accelerate::floatToHalfBits(value);
            std::fill(array.data<std::uint16_t>() + begin, array.data<std::uint16_t>() + end, half);
            return;
        }
        case MLMultiArrayDataType::float32:
            std::fill(array.data<float>() + begin, array.data<float>() + end, value);
            return;
        case MLMultiArrayDataType::float64:
        case MLMultiArrayDataType::int32:
            break;
    }
    for (std::int64_t k = begin; k < end; ++k) array.setValue({0, 0, 0, k}, value);
}

void CoherePipeline::copyLogitsFloat32(const MLMultiArray& array, std::vector<float>& buffer) {
    const auto count = static_cast<std::size_t>(array.count());
    // The decoding loop can pass the same buffer at each step without a new allocation. Old
    // contents don't matter, since every element is overwritten below.
    if (buffer.size() != count) buffer.assign(count, 0.0f);
    // A block copy reads count adjacent elements, so it is right only without gaps; other layouts
    // and types go through the logical index below.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        platform::accelerate::convertHalfToFloat(array.data<std::uint16_t>(), buffer.data(), count);
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(buffer.data(), array.data<float>(), count * sizeof(float));
    } else {
        for (std::size_t k = 0; k < count; ++k)
            buffer[k] = static_cast<float>(array.value(static_cast<std::int64_t>(k)));
    }
}

void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const int> history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    const auto size = static_cast<std::int64_t>(scores.size());
    for (std::size_t i = 0; i < history.size(); ++i) {
        const int id = history[i];
        // Ids with no score are skipped rather than treated as errors.
        if (id < 0 || id >= size) continue;
        // Each id once, however often the history holds it.
        if (std::find(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(i), id) !=
            history.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        float& score = scores[static_cast<std::size_t>(id)];
        // Both branches lower the score when the penalty is above 1: with penalty 2, 4 becomes 2
        // and -4 becomes -8. Dividing a negative score would raise it instead.
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const int> history, int n) {
    const auto length = static_cast<std::int64_t>(history.size());
    // With fewer than n - 1 tokens there is no full suffix to compare, and the subspan below would
    // start before the history.
    if (n < 1 || length < n - 1) return;
    const auto size = static_cast<std::int64_t>(scores.size());
    const auto ban = [&](int id) {
        if (id >= 0 && id < size) scores[static_cast<std::size_t>(id)] = kBanned;
    };
    if (n == 1) {
        for (const int id : history) ban(id);
        return;
    }
    // The last n - 1 tokens; every earlier place they occur bans the token that followed there.
    const auto suffix = history.subspan(static_cast<std::size_t>(length - (n - 1)));
    // The bound keeps the follower at i + n - 1 inside the history and stops before the suffix
    // matches itself. For 5 6 7 5 6 and n = 3 the suffix is 5 6; it matches at i = 0, so 7 is
    // banned.
    for (std::int64_t i = 0; i + n <= length; ++i) {
        const auto start = history.begin() + i;
        if (std::equal(suffix.begin(), suffix.end(), start))
            ban(history[static_cast<std::size_t>(i + n - 1)]);
    }
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // The length is tested first, so the fixed positions read afterwards exist. The x must be
    // lower case, the digits may be either case.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    const int high = hexDigit(piece[3]);
    const int low = hexDigit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(std::span<const int> ids, const Vocabulary& vocabulary) {
    if (ids.empty()) return {};
    std::string text;
    std::string bytes;
    // One character may be spread over several byte pieces, so bytes are collected and decoded
    // only when the run ends.
    const auto flush = [&] {
        if (bytes.empty()) return;
        appendDecoded(text, bytes);
        bytes.clear();
    };
    for (const int id : ids) {
        // Skipped ids go on without a flush, so one standing between two byte pieces does not
        // split their character.
        if (id >= 0 && id <= 4) continue;
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end()) continue;
        const std::string& piece = found->second;
        if (piece.empty() || piece.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(piece)) {
            bytes.push_back(static_cast<char>(*byte));
            continue;
        }
        // Pending bytes come before this piece and must reach the text first.
        flush();
        text += piece;
    }
    flush();

    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        // Marks are replaced after joining, so one spelled by three byte pieces also becomes a
        // space. Stepping by single bytes is fine, as a UTF-8 character cannot match in the middle
        // of another.
        if (text.compare(k, kWordMark.size(), kWordMark) == 0) {
            spaced.push_back(' ');
            k += kWordMark.size();
        } else {
            spaced.push_back(text[k++]);
        }
    }
    const auto first = spaced.find_first_not_of(" \t");
    // Text of nothing but spaces and tabs gives an empty string. Newlines are not trimmed.
    if (first == std::string::npos) return {};
    const auto last = spaced.find_last_not_of(" \t");
    return spaced.substr(first, last - first + 1);
}

}  // namespace aurelon
