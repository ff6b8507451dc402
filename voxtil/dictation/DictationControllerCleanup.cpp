// The clean-up and polish requests of a dictation: pieces, one request of each kind per distinct
// piece, the results as they arrive, and the text built from the best of them.

#include <algorithm>

#include "voxtil/dictation/DictationController.h"
#include "voxtil/dictation/DictationControllerRun.h"
#include "voxtil/dictation/PolishChunks.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {
namespace {

// Cuts dictated text into pieces and keeps at most one on-device and one cloud request per
// distinct piece, keyed by the piece's own text. startCleanup can be called again with changed
// text: pieces that stayed the same find their request in the maps and are not sent twice. The
// jobs run on the work queue and their results return on the main loop into maps, where assemble
// and slowestPolishMs look them up by the same key. A result made for an earlier dictation still
// resolves its request but stays out of those maps.
constexpr int pieceTargetWords = 30;
constexpr std::size_t minimumCloudWords = 4;
constexpr std::size_t minimumLocalWords = 2;

}  // namespace

std::vector<std::string> DictationController::startCleanup(const std::string& text,
                                                           const FieldContext& context,
                                                           const std::vector<std::string>& terms) {
    std::vector<std::string> pieces = PolishChunks::split(text, pieceTargetWords);
    // The text of a secure field goes to neither cleaner. The pieces are still returned, so the
    // caller can assemble the spoken words from them.
    if (context.isSecureField) return pieces;

    // Counts the words of the whole text; each piece must reach the same minimum again below.
    const bool cloudAllowed =
        s_.settings.polishEnabled() && polishConfigured_ && textscan::wordCount(text) >= minimumCloudWords;

    // When a last piece "tail one two three" grows by a word, its old text is no longer among the
    // pieces and its unfinished request is cancelled. Cloud requests are not touched here.
    for (auto& [piece, request] : localRequests_) {
        if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end() &&
            localFinished_.count(piece) == 0) {
            request->cancel();
        }
    }

    const bool onDevice = s_.settings.localCleanupEnabled() && localReady_;
    for (const auto& piece : pieces) {
        const std::size_t words = textscan::wordCount(piece);
        // The count check also covers a piece that occurs twice in one text: one request is made
        // and its result serves both places.
        if (onDevice && words >= minimumLocalWords && localRequests_.count(piece) == 0) {
            localRequests_[piece] = requestLocal(piece);
        }
        if (cloudAllowed && words >= minimumCloudWords && polishRequests_.count(piece) == 0) {
            polishRequests_[piece] = requestPolish(piece, terms);
        }
    }
    return pieces;
}

// Applies the same conditions as the cloud part of startCleanup without sending anything; a change
// to one belongs in the other too.
bool DictationController::canPolish(const std::string& text, const FieldContext& context) const {
    return s_.settings.polishEnabled() && polishConfigured_ && !context.isSecureField &&
           textscan::wordCount(text) >= minimumCloudWords;
}

std::shared_ptr<DictationController::LocalRequest> DictationController::requestLocal(
    const std::string& piece) {
    auto request = LocalRequest::make();
    auto cleaner = s_.cleaner;
    const std::uint64_t dictation = dictation_;
    // The callback holds a strong reference. With a weak one, background() would drop the callback
    // once the controller had gone and the request would not be resolved.
    auto self = shared_from_this();
    background<std::optional<LocalCleaner::Result>>(
        WorkKind::cleaner,
        [cleaner, piece, stop = request->stopToken()]() -> std::optional<LocalCleaner::Result> {
            // A request always ends, so nothing waits for it forever.
            try {
                return cleaner->clean(piece, stop);
            } catch (...) {
                return std::nullopt;
            }
        },
        [self, request, piece, dictation](std::optional<LocalCleaner::Result> result) {
            if (dictation == self->dictation_) {
                if (result) self->localDone_[piece] = *result;
                // Recorded even when the cleaner gave nothing: localFinished_ means the request
                // ended, localDone_ that there is a text to use.
                self->localFinished_.insert(piece);
            }
            // Resolved after the maps are filled, so whoever waits on the request finds the result
            // there, and outside the check, so waiters of an earlier dictation end as well.
            request->resolve(std::move(result));
        });
    return request;
}

std::shared_ptr<DictationController::PolishRequest> DictationController::requestPolish(
    const std::string& piece, const std::vector<std::string>& terms) {
    auto request = PolishRequest::make();
    auto polish = s_.polish;
    // Read on the main loop when the request is made; a later change of the setting affects later
    // requests only.
    const PolishLevel level = s_.settings.polishLevel();
    const std::uint64_t dictation = dictation_;
    auto self = shared_from_this();
    background<std::optional<PolishClient::Result>>(
        WorkKind::polish,
        [polish, piece, terms, level, stop = request->stopToken()]() -> std::optional<PolishClient::Result> {
            try {
                return polish->polish(piece, terms, level, stop);
            } catch (...) {
                return std::nullopt;
            }
        },
        [self, request, piece, dictation](std::optional<PolishClient::Result> result) {
            if (dictation == self->dictation_) {
                if (result) {
                    self->polishDone_[piece] = *result;
                } else {
                    self->polishFailed_.insert(piece);
                }
            }
            request->resolve(std::move(result));
        });
    return request;
}

std::string DictationController::assemble(const std::vector<std::string>& pieces) const {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += ' ';
        const std::string& piece = pieces[i];
        // The cloud text wins over the on-device text, and a piece with neither goes in as spoken,
        // so this can be called at any moment, even before a result is in.
        if (auto cloud = polishDone_.find(piece); cloud != polishDone_.end()) {
            text += cloud->second.text;
        } else if (auto local = localDone_.find(piece); local != localDone_.end()) {
            text += local->second.text;
        } else {
            text += piece;
        }
    }
    return text;
}

// Gives the largest time, not the sum: 120.5 and 480.25 give 480.25. Pieces without a cloud result
// are passed over, and nullopt means that none has one.
std::optional<double> DictationController::slowestPolishMs(const std::vector<std::string>& pieces) const {
    std::optional<double> slowest;
    for (const auto& piece : pieces) {
        if (auto found = polishDone_.find(piece); found != polishDone_.end()) {
            slowest = slowest ? std::max(*slowest, found->second.ms) : found->second.ms;
        }
    }
    return slowest;
}

}  // namespace voxtil
