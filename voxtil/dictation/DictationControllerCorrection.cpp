// The in-place correction: when cloud results were late, the pasted text is selected again and
// replaced by the polished one, if the user is still where the text went.

#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/DictationController.h"
#include "voxtil/dictation/DictationControllerRun.h"

namespace voxtil {
namespace {

// Give the target application time to take the first paste before selecting it.
constexpr double settleAfterPasteMs = 150;

}  // namespace

// Replaces text that was already pasted once the cloud results for its pieces are in. A shared
// Swap carries the values of the finished dictation through the steps: wait for the requests one
// by one, build the corrected text, let the paste settle, check that the user has not moved on,
// select the old text and insert over it. The steps run on the main loop, with the selection alone
// done on the work queue. A new dictation can begin between any two steps, so the current state is
// read again shortly before the selection. A swap that is given up logs one polish line with the
// reason.
void DictationController::swapWhenPolished(std::vector<std::string> pieces, std::string pasted,
                                           double pastedAt, std::shared_ptr<const TextPolisher> polisher,
                                           FieldContext context, std::optional<std::int32_t> pid,
                                           std::string entry) {
    auto swap = std::make_shared<Swap>();
    swap->pieces = std::move(pieces);
    swap->pasted = std::move(pasted);
    swap->pastedAt = pastedAt;
    swap->polisher = std::move(polisher);
    swap->context = std::move(context);
    swap->pid = pid;
    swap->entry = std::move(entry);
    // Runs as its own task: post, so the finish run returns to idle first.
    std::weak_ptr<DictationController> weak = weak_from_this();
    s_.loop.post([weak, swap] {
        if (auto self = weak.lock()) self->swapAwaitPieces(swap, 0);
    });
}

// Resumes where it left off: with the first piece ready and the second pending, the loop passes
// the first, hangs a continuation on the second and returns; that continuation goes on at index 2.
// Pieces without a request, such as those too short for the cloud, are passed over.
void DictationController::swapAwaitPieces(std::shared_ptr<Swap> swap, std::size_t index) {
    // Wait for each piece's cloud request in turn; each ends by its own time-outs.
    for (; index < swap->pieces.size(); ++index) {
        auto found = polishRequests_.find(swap->pieces[index]);
        if (found == polishRequests_.end() || found->second->isReady()) continue;
        std::weak_ptr<DictationController> weak = weak_from_this();
        found->second->then([weak, swap, index](const std::optional<PolishClient::Result>&) {
            if (auto self = weak.lock()) self->swapAwaitPieces(swap, index + 1);
        });
        return;
    }
    swapAfterResults(std::move(swap));
}

void DictationController::swapAfterResults(std::shared_ptr<Swap> swap) {
    const std::size_t pieceCount = swap->pieces.size();
    swap->slowest = slowestPolishMs(swap->pieces);
    // One cloud result is enough to go on; assemble fills the other pieces with the on-device or
    // spoken text.
    if (!swap->slowest) {
        logPolish("failed", std::nullopt, pieceCount, 0);
        return;
    }
    // Fitted to the context of the original field, so the text carries the same leading space as
    // the paste and the comparison below sees real changes only.
    swap->corrected = swap->polisher->fit(swap->polisher->clean(assemble(swap->pieces)), swap->context);
    if (swap->corrected == swap->pasted) {
        logPolish("unchanged", swap->slowest, pieceCount, 0);
        return;
    }
    const double elapsed = now() - swap->pastedAt;
    if (elapsed < settleAfterPasteMs) {
        // With 100 ms gone since the paste, 50 ms are left to wait.
        const auto rest = std::chrono::milliseconds(static_cast<long long>(settleAfterPasteMs - elapsed));
        after(rest, [this, swap] { swapWhenDue(swap); });
        return;
    }
    swapWhenDue(std::move(swap));
}

void DictationController::swapWhenDue(std::shared_ptr<Swap> swap) {
    const std::size_t pieceCount = swap->pieces.size();
    // Checked after the waiting, since a key press may have started another dictation in the
    // meantime.
    if (activity_ != Activity::idle) {
        logPolish("swap_skipped_moved_on", swap->slowest, pieceCount, 0);
        return;
    }
    std::optional<std::int32_t> current;
    if (auto app = s_.workspace->frontmostApplication()) current = app->processIdentifier;
    // Both sides are optional: having no application in front counts as a match only if there was
    // none for the original text either.
    if (current != swap->pid) {
        logPolish("swap_skipped_moved_on", swap->slowest, pieceCount, 0);
        return;
    }
    auto source = s_.focusedElements;
    // Reading another application's field can take time, so it is kept off the main loop. An
    // exception becomes noField and so ends in a log line like other failures.
    background<FieldEditor::Outcome>(
        WorkKind::selection,
        [source, pasted = swap->pasted] {
            try {
                return FieldEditor::selectBeforeCursor(*source, pasted);
            } catch (...) {
                return FieldEditor::Outcome::noField;
            }
        },
        [this, swap](FieldEditor::Outcome outcome) { swapWithOutcome(swap, outcome); });
}

void DictationController::swapWithOutcome(std::shared_ptr<Swap> swap, FieldEditor::Outcome outcome) {
    const std::size_t pieceCount = swap->pieces.size();
    // Only with the old text selected does the insertion replace it; otherwise the text would
    // appear a second time.
    if (outcome != FieldEditor::Outcome::selected) {
        logPolish("swap_failed_" + std::string(rawValue(outcome)), swap->slowest, pieceCount, 0);
        return;
    }
    // The selection leaves the space in front of the pasted text standing, so the replacement must
    // not bring its own.
    const std::string replacement = platform::foundation::unicode::trimmed(swap->corrected);
    std::weak_ptr<DictationController> weak = weak_from_this();
    s_.inserter->insert(replacement, true, [weak, swap, replacement, pieceCount] {
        auto self = weak.lock();
        if (!self) return;
        // Looked up by id, not by position, as newer entries may have been added since. If the
        // entry is no longer in the list, nothing is changed.
        for (auto& entry : self->history_) {
            if (entry.id == swap->entry) {
                entry.text = replacement;
                entry.polish = "corrected after paste";
                break;
            }
        }
        self->logPolish("swapped", swap->slowest, pieceCount, 0);
    });
}

}  // namespace voxtil
