/*
 * Turns sample counts into encoder frames and minimum lengths, and finds which ids of a vocabulary
 * stand for sentence-final punctuation. The id search compares stripped pieces with the shared
 * punctuation set, which is built once on first use.
 */
#include "aurelon/shared/ASRConstants.h"

#include <cmath>

namespace aurelon {

const std::vector<int>& ASRConstants::punctuationTokens() {
    static const std::vector<int> tokens = {7883, 7956, 8020};
    return tokens;
}

const std::set<std::string>& ASRConstants::sentenceFinalPunctuation() {
    static const std::set<std::string> pieces = {".",           "?", "!", "\xE3\x80\x82", "\xEF\xBC\x9F",
                                                 "\xEF\xBC\x81"};
    return pieces;
}

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t samples) {
    // The division is done in double so that ceil sees the fraction: 1281 samples give 2 frames.
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t ASRConstants::minimumRequiredSamples(std::int64_t rate) {
    return static_cast<std::int64_t>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

std::set<int> ASRConstants::punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    std::set<int> ids;
    const auto& finals = sentenceFinalPunctuation();
    for (const auto& [id, piece] : vocabulary) {
        std::string_view rest = piece;
        // substr clamps to the piece's length, so short or empty pieces simply fail to match.
        if (rest.substr(0, sentencePieceWordBoundary.size()) == sentencePieceWordBoundary) {
            rest.remove_prefix(sentencePieceWordBoundary.size());
        } else if (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        if (finals.count(std::string(rest))) ids.insert(id);
    }
    return ids;
}

}  // namespace aurelon
