#include "voxtil/desktop/PasteboardInserter.h"

namespace voxtil {

using platform::appkit::PasteboardEntry;
using platform::appkit::PasteboardItem;

struct PasteboardInserter::Core : std::enable_shared_from_this<Core> {
    struct Request {
        std::string text;
        bool remember = false;
        std::function<void()> done;
    };

    // What one board held before an insertion, its change count right after the write, and whether
    // the write took.
    struct Saved {
        std::shared_ptr<platform::appkit::Pasteboard> board;
        std::vector<PasteboardItem> snapshot;
        long written = 0;
        bool taken = false;
    };

    platform::dispatch::MainLoop& loop;
    // The clipboard first, then the PRIMARY selection when there is one.
    std::vector<std::shared_ptr<platform::appkit::Pasteboard>> boards;
    PostPaste postPaste;
    TypeText typeText;

    std::optional<std::string> lastText;
    std::string pendingText;
    bool wasRead = false;
    // The inserter object is gone: a restore still waiting treats the text as read.
    bool inserterGone = false;
    // From the start of an insertion until its restore has finished.
    bool busy = false;
    std::deque<Request> queue;
    platform::dispatch::Timer keystroke;
    platform::dispatch::Timer restore;

    Core(platform::dispatch::MainLoop& l, std::shared_ptr<platform::appkit::Pasteboard> p, PostPaste post,
         std::shared_ptr<platform::appkit::Pasteboard> primary, TypeText type)
        : loop(l), postPaste(std::move(post)), typeText(std::move(type)) {
        boards.push_back(std::move(p));
        if (primary) boards.push_back(std::move(primary));
    }

    double nowMs() const { return loop.clock().milliseconds(); }

    void next() {
        if (busy || queue.empty()) return;
        Request request = std::move(queue.front());
        queue.pop_front();
        busy = true;
        if (request.remember) lastText = request.text;
        // The snapshots come first, before anything is written.
        takeSnapshots(std::move(request), {});
    }

    // Snapshots the boards one after another, then writes.
    void takeSnapshots(Request request, std::vector<Saved> saved) {
        if (saved.size() == boards.size()) {
            write(std::move(request), std::move(saved));
            return;
        }
        auto self = shared_from_this();
        auto board = boards[saved.size()];
        board->snapshot([self, board, request = std::move(request),
                         saved = std::move(saved)](std::vector<PasteboardItem> snapshot) mutable {
            saved.push_back({board, std::move(snapshot), 0, false});
            self->takeSnapshots(std::move(request), std::move(saved));
        });
    }

    void write(Request request, std::vector<Saved> saved) {
        pendingText = request.text;
        wasRead = false;
        std::vector<PasteboardEntry> extras;
        for (const auto& type : transientTypes()) extras.push_back({type, "", 8, ""});
        if (!request.remember) {
            for (const auto& entry : concealedEntries()) extras.push_back(entry);
        }
        std::weak_ptr<Core> weak = weak_from_this();
        // A write that leaves a board's count as it was did not take (a desktop portal that has not
        // granted its clipboard): the paste key would paste what the clipboard held before.
        bool onClipboard = true;
        for (auto& one : saved) {
            const long before = one.board->changeCount();
            one.board->writeLazyText(
                [weak, text = request.text] {
                    auto self = weak.lock();
                    if (!self) return text;
                    self->wasRead = true;
                    return self->pendingText;
                },
                extras);
            one.written = one.board->changeCount();
            one.taken = one.written != before;
            if (one.board == boards.front() && !one.taken) onClipboard = false;
        }

        auto self = shared_from_this();
        keystroke = loop.schedule(keystrokeDelay, [self, saved = std::move(saved), text = request.text,
                                                   onClipboard, done = std::move(request.done)]() mutable {
            // Typed text never asks the boards for it; it is in the window already.
            if (onClipboard) {
                if (self->postPaste && self->postPaste(text)) self->wasRead = true;
            } else if (self->typeText && text.find_first_of("\r\n") == std::string::npos &&
                       self->typeText(text)) {
                self->wasRead = true;
            }
            self->startRestore(std::move(saved));
            if (done) done();
        });
    }

    void startRestore(std::vector<Saved> saved) {
        const double start = nowMs();
        auto self = shared_from_this();
        // The timer's task keeps this core alive until the restore is done, even when the inserter
        // goes away in between.
        restore = loop.scheduleRepeating(restoreStep, [self, start, saved = std::move(saved)] {
            const double elapsed = self->nowMs() - start;
            const bool read = self->inserterGone || self->wasRead;
            if (!(elapsed >= restoreLimitMs || (elapsed >= restoreAfterReadMs && read))) return;
            for (const auto& one : saved) {
                // A board that did not take the text still holds what it held, the owner's own
                // contents (a copy of them, bounded as snapshots are, would take their place and go
                // when this program does). Somebody else wrote to it since the insertion: theirs stays.
                if (!one.taken || one.board->changeCount() != one.written) continue;
                one.board->clearContents();
                if (!one.snapshot.empty()) one.board->writeItems(one.snapshot);
            }
            self->finishRestore();
        });
    }

    void finishRestore() {
        busy = false;
        // Dropping the timer here releases what its task holds once the loop lets go of it.
        auto finished = std::move(restore);
        finished.cancel();
        keystroke.cancel();
        next();
    }
};

const std::vector<std::string>& PasteboardInserter::transientTypes() {
    static const std::vector<std::string> types = {"org.nspasteboard.TransientType",
                                                   "org.nspasteboard.AutoGeneratedType"};
    return types;
}

const std::vector<PasteboardEntry>& PasteboardInserter::concealedEntries() {
    static const std::vector<PasteboardEntry> entries = {{"org.nspasteboard.ConcealedType", "", 8, ""},
                                                         {"x-kde-passwordManagerHint", "", 8, "secret"}};
    return entries;
}

PasteboardInserter::PasteboardInserter(platform::dispatch::MainLoop& loop,
                                       std::shared_ptr<platform::appkit::Pasteboard> pasteboard,
                                       PostPaste postPaste,
                                       std::shared_ptr<platform::appkit::Pasteboard> primary,
                                       TypeText typeText)
    : core_(std::make_shared<Core>(loop, std::move(pasteboard), std::move(postPaste), std::move(primary),
                                   std::move(typeText))) {}

PasteboardInserter::~PasteboardInserter() {
    core_->inserterGone = true;
    // Insertions not yet begun are dropped with the inserter; a running one completes its restore.
    core_->queue.clear();
}

void PasteboardInserter::insert(const std::string& text, bool remember, std::function<void()> done) {
    core_->queue.push_back({text, remember, std::move(done)});
    core_->next();
}

std::optional<std::string> PasteboardInserter::lastText() const {
    return core_->lastText;
}

bool PasteboardInserter::wasRead() const {
    return core_->wasRead;
}

}  // namespace voxtil
