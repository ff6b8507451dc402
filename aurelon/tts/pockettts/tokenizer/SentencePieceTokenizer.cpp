/*
 * Turns text into token ids by a Viterbi search over a trie of pieces. The constructor parses the
 * model, builds the trie in ordered maps and flattens it into the arrays that child reads. encode
 * and viterbiDecode bring their text into composed scalars and pass it to search, which fills a
 * table of best scores from left to right and then collects the ids from the end backwards. Pieces
 * and text both go through appendComposedScalars, and they can match scalar by scalar only because
 * of that.
 */
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"

#include <algorithm>
#include <limits>

#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;
using SentencePieceProto::PieceType;

constexpr char32_t kWordBoundary = U'\u2581';

// Appends the scalars of `text` in composed form, spaces turned into word-boundary marks when asked.
// Scalars below U+0300 are already composed and compose with nothing before them, so text made only
// of them (ASCII, Latin-1, most European text) skips the normaliser.
void appendComposedScalars(std::u32string& out, std::string_view text, bool spacesAsBoundaries) {
    const auto mapped = [&](char32_t c) { return spacesAsBoundaries && c == U' ' ? kWordBoundary : c; };
    // A byte below 0x80 is a scalar by itself, so ASCII needs no decoding and no second buffer.
    // Empty text also takes this path and appends nothing.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) out.push_back(mapped(static_cast<char32_t>(c)));
        return;
    }
    std::u32string scalars = unicode::toCodePoints(text);
    // One such scalar is enough to recompose the whole text, since a combining mark changes what
    // stands before it: U+0065 U+0301 becomes U+00E9.
    if (std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return c >= 0x300; }))
        scalars = unicode::toCodePoints(unicode::nfc(text));
    for (char32_t c : scalars) out.push_back(mapped(c));
}

// Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9 and counts 1. This
// holds for valid UTF-8, which parseModel has checked for piece texts.
std::size_t scalarCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte a piece "<0xAB>" stands for (either case of hex digits), or -1.
int bytePieceValue(const std::string& piece) {
    // The size is tested first, which keeps indexes 3 to 5 in range. "<0xC3>" gives 12 * 16 + 3 =
    // 195, while "<0xzz>" has the right shape and fails on its digits.
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
    const int high = hexDigit(piece[3]), low = hexDigit(piece[4]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

// The single node is a root without edges, so child has something to look at. The tables must be
// filled with -1, as their initial 0 is a valid id.
SentencePieceTokenizer::SentencePieceTokenizer() : nodes_(1) {
    asciiRoot_.fill(-1);
    byteIds_.fill(-1);
}

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) : SentencePieceTokenizer() {
    const SentencePieceProto::Model model = SentencePieceProto::parseModel(modelData);

    // The trie is built with ordered child maps, then flattened.
    std::vector<std::map<char32_t, std::int32_t>> children(1);
    // Grows in step with children: one index means the same node in both, and -1 marks a node
    // where no piece ends.
    std::vector<std::int32_t> pieceIds(1, -1);
    std::u32string key;
    const auto addPiece = [&](const std::string& text, int id) {
        key.clear();
        appendComposedScalars(key, text, false);
        // A later piece with the same composed text takes over the id here and at its trie node,
        // so the two stay in agreement.
        pieceToId_[unicode::fromCodePoints(key)] = id;
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int>(scalarCount(text)));
        std::int32_t node = 0;
        for (char32_t c : key) {
            // The size of children is the number the new node will get. If the child exists,
            // try_emplace leaves it alone, and so "ab" and "ac" share the node for "a".
            const auto [it, added] =
                children[node].try_emplace(c, static_cast<std::int32_t>(children.size()));
            const std::int32_t next = it->second;  // read before the vector of maps may move
            if (added) {
                children.emplace_back();
                pieceIds.push_back(-1);
            }
            node = next;
        }
        // An empty text ends at the root. search reads pieceId only after a step down, so that id
        // is never matched.
        pieceIds[node] = id;
    };

    scores_.resize(model.pieces.size());
    float lowestNormal = std::numeric_limits<float>::infinity();
    for (std::size_t index = 0; index < model.pieces.size(); ++index) {
        const SentencePieceProto::Piece& piece = model.pieces[index];
        const int id = static_cast<int>(index);
        // Stored before the switch, so pieces that never enter the trie keep their slot and
        // scores_ can be indexed by token id.
        scores_[index] = piece.score;
        switch (piece.type) {
            case PieceType::normal:
                // A piece scored -infinity or NaN can end no segmentation; matched, it would leave
                // its end unreached (and the unknown step is not offered where a piece matches).
                if (!(piece.score > -std::numeric_limits<float>::infinity())) break;
                addPiece(piece.piece, id);
                lowestNormal = std::min(lowestNormal, piece.score);
                break;
            case PieceType::unknown:
                if (!unknownId_) unknownId_ = id;
                break;
            case PieceType::userDefined:
                addPiece(piece.piece, id);
                // Replaces the score from the file: "abcde" has 5 bytes and gets 0.1 * 4 = 0.4.
                // The file's score does not enter lowestNormal either.
                scores_[index] = static_cast<float>(0.1 * (static_cast<double>(piece.piece.size()) - 1));
                break;
            case PieceType::byte:
                // Byte pieces stay out of the trie, so the literal text "<0x41>" does not match
                // one. search reaches them through byteIds_ alone.
                if (model.byteFallback) {
                    if (const int value = bytePieceValue(piece.piece); value >= 0) {
                        byteToId_[static_cast<std::uint8_t>(value)] = id;
                        byteIds_[static_cast<std::size_t>(value)] = id;
                    }
                }
                break;
            case PieceType::control:
            case PieceType::unused:
                break;
        }
    }
    // Infinity here means that no normal piece lowered the minimum. Subtracting 10 would leave it
    // infinite, hence the fixed value.
    unknownScore_ = lowestNormal == std::numeric_limits<float>::infinity() ? -10.0f : lowestNormal - 10.0f;

    nodes_.assign(children.size(), Node{});
    // Each node's edges are written in one go and so lie side by side. The maps yield them by
    // ascending scalar, which the binary search in child relies on.
    for (std::size_t node = 0; node < children.size(); ++node) {
        nodes_[node].firstEdge = static_cast<std::int32_t>(edgeScalars_.size());
        nodes_[node].edgeCount = static_cast<std::int32_t>(children[node].size());
        nodes_[node].pieceId = pieceIds[node];
        for (const auto& [scalar, target] : children[node]) {
            edgeScalars_.push_back(scalar);
            edgeTargets_.push_back(target);
        }
    }
    // child asks only this table for ASCII scalars at the root; an edge missing from it would hide
    // the pieces that start with that character.
    for (const auto& [scalar, target] : children[0])
        if (scalar < 128) asciiRoot_[scalar] = target;
}

std::int32_t SentencePieceTokenizer::child(std::int32_t node, char32_t scalar) const {
    if (node == 0 && scalar < 128) return asciiRoot_[scalar];
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    const char32_t* first = edgeScalars_.data() + n.firstEdge;
    const char32_t* last = first + n.edgeCount;
    // Short edge lists are scanned, longer ones bisected. lower_bound may stop at a larger scalar,
    // so the hit is compared again below.
    const char32_t* found =
        n.edgeCount <= 8 ? std::find(first, last, scalar) : std::lower_bound(first, last, scalar);
    if (found == last || *found != scalar) return -1;
    return edgeTargets_[static_cast<std::size_t>(found - edgeScalars_.data())];
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::u32string scalars;
    scalars.reserve(text.size() + 1);
    scalars.push_back(kWordBoundary);
    appendComposedScalars(scalars, text, true);
    return search(scalars);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(std::string_view prepared) const {
    if (prepared.empty()) return {};
    std::u32string scalars;
    scalars.reserve(prepared.size());
    // Spaces are left as they are here, so a U+0020 matches only pieces that contain one.
    appendComposedScalars(scalars, prepared, false);
    return search(scalars);
}

std::vector<int> SentencePieceTokenizer::search(std::u32string_view s) const {
    const std::size_t n = s.size();
    // best: the highest score of a segmentation of s[0, end); token/start: its last step (token -1 is
    // an unknown step over one scalar).
    struct Cell {
        double best;
        std::size_t start;
        std::int32_t token;
    };
    // Cells are indexed by end position, which takes n + 1 of them. Cell 0 is the empty
    // segmentation with score 0, and -infinity lets the first candidate for any other cell win.
    std::vector<Cell> cells(n + 1, Cell{-std::numeric_limits<double>::infinity(), 0, 0});
    cells[0].best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // This cell is final, because whatever ends at i starts before i. It has also been
        // reached, since the step before offered either a one-scalar piece or the unknown step.
        const double base = cells[i].best;
        bool singleScalarPiece = false;
        std::int32_t node = 0;
        // Walking the trie tries every piece starting at i, shortest first; at equal scores the first
        // candidate of an end position stays, which is the one with the longest last piece.
        for (std::size_t end = i; end < n; ++end) {
            node = child(node, s[end]);
            if (node < 0) break;
            const std::int32_t id = nodes_[static_cast<std::size_t>(node)].pieceId;
            // A node inside a longer piece, such as "he" on the way to "hello": nothing ends here,
            // but the walk goes on.
            if (id < 0) continue;
            if (end == i) singleScalarPiece = true;
            const double score = base + static_cast<double>(scores_[static_cast<std::size_t>(id)]);
            if (score > cells[end + 1].best) cells[end + 1] = {score, i, id};
        }
        // Pieces of two or more scalars starting here do not rule out the unknown step. Without it
        // cell i + 1 could stay unreached, and the segmentations through it would be lost.
        if (!singleScalarPiece) {
            const double score = base + static_cast<double>(unknownScore_);
            if (score > cells[i + 1].best) cells[i + 1] = {score, i, -1};
        }
    }

    std::vector<int> reversed;
    reversed.reserve(n);
    bool afterUnknown = false;
    std::string utf8;
    for (std::size_t at = n; at > 0;) {
        const Cell& cell = cells[at];
        if (cell.token >= 0) {
            reversed.push_back(cell.token);
            afterUnknown = false;
        } else {
            utf8.clear();
            unicode::appendUtf8(utf8, s[cell.start]);
            // The map is empty unless byte fallback is on. One byte without a piece rejects the
            // whole character, so ids for part of a character are never given.
            const bool allBytes = !byteToId_.empty() && std::all_of(utf8.begin(), utf8.end(), [&](char byte) {
                return byteIds_[static_cast<unsigned char>(byte)] >= 0;
            });
            if (allBytes) {
                // Last byte first, because the whole list is turned round at the end: "é" is
                // pushed as A9, C3 and comes out as C3, A9.
                for (auto byte = utf8.rbegin(); byte != utf8.rend(); ++byte)
                    reversed.push_back(byteIds_[static_cast<unsigned char>(*byte)]);
                afterUnknown = false;
            } else {
                // A run of uncovered scalars gives one unknown id.
                if (unknownId_ && !afterUnknown) reversed.push_back(*unknownId_);
                afterUnknown = true;
            }
        }
        // A step starts before its end, so the position falls each time and the loop reaches 0.
        at = cell.start;
    }
    return {reversed.rbegin(), reversed.rend()};
}

}  // namespace aurelon
