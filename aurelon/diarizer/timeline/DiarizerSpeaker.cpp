/*
 * Guards one speaker's name, slot and two segment lists with a single mutex. Segments come in
 * through the append and set methods, pass from tentative to finalized in finalize(), and can be
 * taken back off the end by the pop methods. Public methods lock once and then use helpers that
 * don't lock, because the mutex can't be taken twice by one thread. Getters return copies, so
 * separate calls may see different states; takeSnapshot() reads everything under one lock.
 */
#include "aurelon/diarizer/timeline/DiarizerSpeaker.h"

#include <utility>

#include "platform/foundation/Identifiers.h"

namespace aurelon {

namespace {

// Adds the segments one by one without merging, so overlapping ranges count twice. The caller must
// hold the speaker's mutex, as for the two helpers below.
float durationOf(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
    std::int64_t total = 0;
    for (const auto& segment : segments) total += segment.length();
    return total;
}

// Moves the segment out before its slot in the list is destroyed; an empty list gives none.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
    if (list.empty()) return std::nullopt;
    std::optional<DiarizerSegment> last(std::move(list.back()));
    list.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::string id, std::int64_t index, std::optional<std::string> name)
    : id_(std::move(id)), name_(std::move(name)), index_(index) {}

// A snapshot carries no identity, so two speakers built from the same one have different ids.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& from)
    : id_(platform::foundation::makeUuidString()),
      name_(from.name),
      index_(from.index),
      finalizedSegments_(from.finalizedSegments),
      tentativeSegments_(from.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

std::int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalizedSegments_;
}

// Replaces the whole list as given; neither the flags nor the order of the segments are checked.
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalizedSegments_ = std::move(segments);
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentativeSegments_;
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentativeSegments_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}

std::int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(finalizedSegments_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(tentativeSegments_.size());
}

// Last means the back of a list, that is the latest one added, not the one with the greatest end
// frame.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}

// Both lists are summed under one lock. Adding the results of the two separate getters could count
// a segment twice or miss it if finalize() ran on another thread in between.
float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalizedSegments_) + durationOf(tentativeSegments_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalizedSegments_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalizedSegments_) + framesOf(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalizedSegments_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(tentativeSegments_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

// Changes the speaker's slot alone; segments already stored keep their own speakerIndex.
void DiarizerSpeaker::reassign(std::int64_t toSlot) {
    std::lock_guard guard(lock_);
    index_ = toSlot;
}

void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    finalizedSegments_.insert(finalizedSegments_.end(), std::make_move_iterator(tentativeSegments_.begin()),
                              std::make_move_iterator(tentativeSegments_.end()));
    // The moved-from segments are still elements of the list, so without this they would be
    // counted again. It also makes a second finalize() add nothing.
    tentativeSegments_.clear();
}

void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}

// Copies out of the snapshot, so the same one can be rolled back to again. Segments added since it
// was taken are dropped.
void DiarizerSpeaker::rollback(const Snapshot& to, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = to.index;
    finalizedSegments_ = to.finalizedSegments;
    tentativeSegments_ = to.tentativeSegments;
    if (!keepingName) name_ = to.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // Filled by position, so this order must follow the field order of Snapshot.
    return Snapshot{name_, index_, finalizedSegments_, tentativeSegments_};
}

// clear() keeps the allocation for the next round of provisional segments; swapping with an empty
// temporary hands the memory back.
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    if (keepingCapacity)
        tentativeSegments_.clear();
    else
        std::vector<DiarizerSegment>().swap(tentativeSegments_);
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    tentativeSegments_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    finalizedSegments_.push_back(std::move(segment));
}

// The flag is read to choose the list before push_back moves the segment's contents.
void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalizedSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}

// Picks the list whose back is the current last segment. A list it returns is not empty, so
// callers may use back() directly. The caller must hold the mutex for as long as it uses the
// pointer.
std::vector<DiarizerSegment>* DiarizerSpeaker::candidateList() {
    if (!tentativeSegments_.empty()) return &tentativeSegments_;
    if (!finalizedSegments_.empty()) return &finalizedSegments_;
    return nullptr;
}

// Choosing the list and popping from it share one lock, so no other thread can empty the list in
// between.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    auto* list = candidateList();
    return list ? popBack(*list) : std::nullopt;
}

// The predicate sees one candidate. If it refuses the last tentative segment, the finalized list
// is not tried and nothing is removed.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastMatching(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    auto* list = candidateList();
    if (!list || !predicate(list->back())) return std::nullopt;
    return popBack(*list);
}

}  // namespace aurelon
