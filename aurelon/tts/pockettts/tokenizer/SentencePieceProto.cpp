/*
 * Decodes the protocol-buffer wire format by hand, as far as the piece list and one switch need
 * it. parseModel walks the top-level message and passes length-delimited submessages to readPiece
 * or readByteFallback, which walk them with a MessageReader of their own. A reader is a cursor
 * over a view into the caller's bytes, so a length inside a record is checked against that record
 * and not against the file. An unwanted field must still be consumed through skip, or the next key
 * would be read from the middle of a value. Failures leave as ParseError exceptions, so no partial
 * model is returned.
 */
#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/foundation/Unicode.h"

namespace aurelon::SentencePieceProto {
namespace {

// There is no default label, so compilers can warn when a new Kind has no text; the return after
// the switch serves values outside the enumerators.
const char* describe(ParseError::Kind kind) {
    switch (kind) {
        case ParseError::Kind::invalidData:
            return "SentencePiece model holds data of a kind the reader does not handle";
        case ParseError::Kind::unexpectedEnd:
            return "SentencePiece model ends in the middle of a field";
        case ParseError::Kind::invalidUtf8:
            return "SentencePiece model holds a piece that is not valid UTF-8";
    }
    return "SentencePiece model cannot be read";
}

// Model files are little-endian, as is every machine this runs on.
static_assert(std::endian::native == std::endian::little);

// The low three bits of a key. 3 and 4 (group start and end), 6 and 7 have no entry here, which
// makes skip reject them.
enum WireType : std::uint64_t { varintType = 0, fixed64Type = 1, lengthDelimitedType = 2, fixed32Type = 5 };

// One message's bytes [at, end) read front to back.
class MessageReader {
public:
    explicit MessageReader(std::string_view bytes) : bytes_(bytes) {}

    bool atEnd() const { return at_ == bytes_.size(); }

    // Seven payload bits per byte, lowest group first, high bit set while more follow: AC 02 gives
    // 0x2C + (2 << 7) = 300. The tenth group is shifted by 63, so only its lowest bit is kept.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int group = 0; group < 10; ++group) {
            if (at_ == bytes_.size()) throw ParseError::unexpectedEnd();
            const auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * group);
            if ((byte & 0x80) == 0) return value;
        }
        throw ParseError::invalidData();
    }

    std::string_view bytes(std::uint64_t length) {
        // at_ never passes the size, so this subtraction cannot wrap, while at_ + length could: 11
        // + (2^64 - 1) would come out as 10.
        if (length > bytes_.size() - at_) throw ParseError::unexpectedEnd();
        const std::string_view out = bytes_.substr(at_, static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return out;
    }

    std::string_view lengthDelimited() { return bytes(varint()); }

    float fixed32Float() {
        const std::string_view raw = bytes(4);
        std::uint32_t bits = 0;
        // Copied because the four bytes may sit at any alignment; no byte swap is needed under the
        // assertion above.
        std::memcpy(&bits, raw.data(), 4);
        return std::bit_cast<float>(bits);
    }

    // Skips a field that is not read, by its wire type.
    void skip(std::uint64_t wireType) {
        switch (wireType) {
            case varintType:
                varint();
                return;
            case fixed64Type:
                bytes(8);
                return;
            case lengthDelimitedType:
                lengthDelimited();
                return;
            case fixed32Type:
                bytes(4);
                return;
            default:
                throw ParseError::invalidData();
        }
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The range is tested on all 64 bits before the cast, so 2^32 + 2 becomes normal and is not cut
// down to 2.
PieceType pieceType(std::uint64_t raw) {
    return raw >= 1 && raw <= 6 ? static_cast<PieceType>(raw) : PieceType::normal;
}

Piece readPiece(std::string_view bytes) {
    Piece piece;
    MessageReader reader(bytes);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.varint();
        // Key 0x0A is field 1 with wire type 2. Both parts must match below; a known field with
        // another wire type goes to skip.
        const std::uint64_t field = key >> 3, wireType = key & 7;
        if (field == 1 && wireType == lengthDelimitedType) {
            const std::string_view text = reader.lengthDelimited();
            // Checked before it is stored, so no Piece carries broken text.
            if (!platform::foundation::unicode::isValidUtf8(text)) throw ParseError::invalidUtf8();
            piece.piece.assign(text);
        } else if (field == 2 && wireType == fixed32Type) {
            piece.score = reader.fixed32Float();
        } else if (field == 3 && wireType == varintType) {
            piece.type = pieceType(reader.varint());
        } else {
            reader.skip(wireType);
        }
    }
    return piece;
}

// Starts from false on each call, so a repeated trainer spec replaces the earlier answer and is
// not merged with it.
bool readByteFallback(std::string_view bytes) {
    bool byteFallback = false;
    MessageReader reader(bytes);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.varint();
        const std::uint64_t field = key >> 3, wireType = key & 7;
        if (field == 35 && wireType == varintType)
            byteFallback = reader.varint() != 0;
        else
            reader.skip(wireType);
    }
    return byteFallback;
}

}  // namespace

ParseError::ParseError(Kind kind) : Error(describe(kind)), kind_(kind) {}

Model parseModel(std::string_view bytes) {
    Model model;
    MessageReader reader(bytes);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.varint();
        const std::uint64_t field = key >> 3, wireType = key & 7;
        // A record is appended whatever its text or type, since leaving one out would shift the
        // ids of the pieces after it.
        if (field == 1 && wireType == lengthDelimitedType)
            model.pieces.push_back(readPiece(reader.lengthDelimited()));
        else if (field == 2 && wireType == lengthDelimitedType)
            model.byteFallback = readByteFallback(reader.lengthDelimited());
        else
            reader.skip(wireType);
    }
    return model;
}

}  // namespace aurelon::SentencePieceProto
