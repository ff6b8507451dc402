/*
 * Reads the embedding tables and the voice from safetensors files into float tables and checks
 * their sizes against the model. A SafetensorsFile maps a file or owns a string, indexes the
 * header once, and then looks tensors up by name; `table` turns a tensor's shape into rows and
 * columns and has `floatValues` copy or widen the data. The load functions check that each tensor
 * is consistent in itself, while `validate` and `validateNano` compare sizes with the engine's
 * dimensions, so a loaded set has to pass one of them before ids are used as row numbers.
 */
#include "aurelon/tts/chatterbox/assets/ChatterboxTables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <variant>

#include "aurelon/shared/SafetensorsIndex.h"
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoConstants.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Parallel.h"
#include "platform/foundation/MappedFile.h"

namespace aurelon {
namespace chatterbox {
namespace {

// The files hold little-endian numbers, as every machine this runs on does.
static_assert(std::endian::native == std::endian::little);

std::string quoted(std::string_view name) {
    return "tensor '" + std::string(name) + "'";
}

// Half-precision bytes (any alignment) widened into `out`, through a small aligned buffer so the bulk
// conversion sees whole, aligned rows.
void widenHalves(const char* bytes, std::size_t count, float* out) {
    constexpr std::size_t block = 4096;
    std::array<std::uint16_t, block> halves;
    // The last block may be short: 10000 values go as 4096, 4096 and 1808.
    for (std::size_t done = 0; done < count; done += block) {
        const std::size_t n = std::min(block, count - done);
        // The source may start at an odd address, as the header before the data can have any
        // length; copying bytes is valid there, while reading 16-bit values in place would not be.
        std::memcpy(halves.data(), bytes + 2 * done, 2 * n);
        platform::accelerate::convertHalfToFloat(halves.data(), out + done, n);
    }
}

// `count` values of 4 ("F32", copied) or 2 bytes ("F16", widened) into `out`, in bands over the thread
// pool: a fresh table's pages are faulted in by its first writes, and bands spread those faults (most
// of a large table's reading time) over the cores.
void readValues(const char* bytes, std::size_t count, std::int64_t elementSize, float* out) {
    // An `elementSize` other than 4 is read as half precision, so the caller must have checked the
    // dtype.
    constexpr std::int64_t kCostPerValue = 4;
    if (count == 0) return;  // an empty table has no storage to write
    platform::accelerate::parallelFor(
        static_cast<std::int64_t>(count), kCostPerValue, [&](std::int64_t begin, std::int64_t end) {
            // The band [begin, end) is counted in values, not bytes, and bands write separate
            // parts of `out`, so they need no lock.
            const auto n = static_cast<std::size_t>(end - begin);
            if (elementSize == 4) {
                std::memcpy(out + begin, bytes + 4 * begin, 4 * n);
            } else {
                widenHalves(bytes + 2 * begin, n, out + begin);
            }
        });
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url)
    : mapped_(platform::foundation::MappedFile::map(url)) {
    // `data_` is a view into the mapping, which `mapped_` keeps alive as long as this object.
    data_ = std::string_view(reinterpret_cast<const char*>(mapped_->data()), mapped_->size());
    // The name is used in error messages. A path ending in a slash has no file name, so
    // "a/tables/" is reported by its parent's last part, "tables".
    index((url.has_filename() ? url : url.parent_path()).filename().string());
}

SafetensorsFile::SafetensorsFile(std::string data, std::string_view fileName) : owned_(std::move(data)) {
    // The view is taken from the member after the move, not from the parameter: a short string
    // keeps its characters inside the object, so a view of the parameter would dangle.
    data_ = owned_;
    index(std::string(fileName));
}

SafetensorsFile::~SafetensorsFile() = default;

// Needs `data_` to be set, and fills `dataStart_` and `entries_`, on which the lookups below rest.
void SafetensorsFile::index(const std::string& file) {
    // The shape's elements are bounded only by the 64-bit range here; the table view tests its
    // products for overflow.
    auto indexed = indexSafetensors(
        data_, {.skipNonObjectEntries = false, .maxDimension = std::numeric_limits<std::int64_t>::max()});
    if (auto* failure = std::get_if<SafetensorsFault>(&indexed)) {
        using Kind = SafetensorsFault::Kind;
        switch (failure->kind) {
            case Kind::truncated:
                throw ChatterboxError::malformedAsset(file + ": truncated header");
            case Kind::jsonSyntax:
                // A JSON syntax error keeps its own type and is not turned into a ChatterboxError.
                std::rethrow_exception(failure->jsonError);
            case Kind::lengthNegative:
            case Kind::lengthPastFile:
            case Kind::tooDeep:
            case Kind::notObject:
                throw ChatterboxError::malformedAsset(file + ": bad JSON header");
            default:
                // The remaining kinds concern a single tensor, so the message gives its name.
                throw ChatterboxError::malformedAsset(file + ": entry " + failure->name);
        }
    }
    const auto& tensors = std::get<SafetensorsIndex>(indexed);
    // The data area begins after the header; the index checked its length.
    std::uint64_t headerLength = 0;
    // The file starts with the header's length in 8 bytes. A header of 120 bytes puts the data
    // area at 128.
    std::memcpy(&headerLength, data_.data(), 8);
    dataStart_ = 8 + static_cast<std::int64_t>(headerLength);
    // The index gives offsets from the start of the file; entries keep them from the start of the
    // data area, with an exclusive end. With data at 128, a tensor of 16 bytes at offset 160
    // becomes 32 to 48.
    for (const auto& [name, tensor] : tensors)
        entries_.emplace(name, Entry{tensor.dtype, tensor.shape, tensor.byteOffset - dataStart_,
                                     tensor.byteOffset - dataStart_ + tensor.byteCount});
}

// The reference points into `entries_`, so it must not be kept longer than this object.
const SafetensorsFile::Entry& SafetensorsFile::entry(std::string_view name) const {
    const auto found = entries_.find(name);
    if (found == entries_.end())
        throw ChatterboxError::malformedAsset("missing tensor '" + std::string(name) + "'");
    return found->second;
}

TableValues SafetensorsFile::floatValues(std::string_view name) const {
    const Entry& found = entry(name);
    const char* bytes = data_.data() + dataStart_ + found.begin;
    const std::int64_t byteCount = found.end - found.begin;
    // Any dtype other than F32 is measured as 2 bytes wide here; F16 is the one such type that
    // gets past the dtype test below.
    const std::int64_t elementSize = found.dtype == "F32" ? 4 : 2;
    if (byteCount % elementSize != 0)
        throw ChatterboxError::malformedAsset(quoted(name) + ": " + std::to_string(byteCount) +
                                              " bytes not " + std::to_string(elementSize) + "-aligned");
    if (found.dtype != "F32" && found.dtype != "F16")
        throw ChatterboxError::malformedAsset(quoted(name) + ": unsupported dtype " + found.dtype);
    // Sized without a fill: every value is written by the read.
    TableValues values(static_cast<std::size_t>(byteCount / elementSize));
    readValues(bytes, values.size(), elementSize, values.data());
    return values;
}

// Takes I32 alone and copies the bits without conversion; the tensor's shape is not looked at, so
// the values come out as one flat list.
std::vector<std::int32_t> SafetensorsFile::int32Values(std::string_view name) const {
    const Entry& found = entry(name);
    if (found.dtype != "I32")
        throw ChatterboxError::malformedAsset(quoted(name) + ": expected I32, got " + found.dtype);
    const std::int64_t byteCount = found.end - found.begin;
    if (byteCount % 4 != 0)
        throw ChatterboxError::malformedAsset(quoted(name) + ": " + std::to_string(byteCount) +
                                              " bytes not 4-aligned");
    std::vector<std::int32_t> values(static_cast<std::size_t>(byteCount / 4));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(values.data(), data_.data() + dataStart_ + found.begin,
                    static_cast<std::size_t>(byteCount));
    return values;
}

// Views a tensor of any rank as rows by columns: leading dimensions of 1 are dropped, the last
// dimension is the columns and the product of those between is the rows. So [1, 34, 1024] gives 34
// rows of 1024, [2, 3, 4] gives 6 rows of 4, and [1, 192] gives one row of 192.
ChatterboxTables::Table SafetensorsFile::table(std::string_view name) const {
    const Entry& found = entry(name);
    std::size_t first = 0;
    while (first < found.shape.size() && found.shape[first] == 1) ++first;
    ChatterboxTables::Table table;
    // When all dimensions are 1, or there are none, nothing is left after the skip and the table
    // is 1 by 1.
    table.cols = first < found.shape.size() ? found.shape.back() : 1;
    table.rows = 1;
    // An empty shape is handled apart because size() - 1 would wrap around to a huge unsigned
    // number.
    const std::size_t last = found.shape.empty() ? 0 : found.shape.size() - 1;
    // The last dimension is left out, being the columns already. The builtin returns true on
    // overflow, so a header with huge dimensions ends in an error and not in a wrapped product.
    for (std::size_t k = first; k < last; ++k)
        if (__builtin_mul_overflow(table.rows, found.shape[k], &table.rows))
            throw ChatterboxError::malformedAsset(quoted(name) + ": shape overflow");
    std::int64_t count = 0;
    if (__builtin_mul_overflow(table.rows, table.cols, &count))
        throw ChatterboxError::malformedAsset(quoted(name) + ": shape overflow");
    table.values = floatValues(name);
    // The number of values comes from the tensor's byte range and `count` from its shape, and the
    // two must agree: an F32 tensor of shape [2, 3] needs 24 bytes. Without this test a row could
    // reach past the end of the storage.
    if (static_cast<std::int64_t>(table.values.size()) != count)
        throw ChatterboxError::malformedAsset(quoted(name) + " shape/data mismatch");
    return table;
}

}  // namespace chatterbox

namespace {

[[noreturn]] void tablesMismatch() {
    throw ChatterboxError::malformedAsset("tables dimensions mismatch");
}

// Shared by both model sets, which differ here just in the width of the conditioning rows. The
// prompt needs two mel rows per token, so 25 tokens go with 50 rows, and the limit of 1000 rows
// allows at most 500 tokens.
void validateVoice(const ChatterboxTables::Voice& voice, std::int64_t hiddenSize) {
    constexpr std::int64_t melColumns = 80;
    constexpr std::int64_t maxPromptFeatRows = 1000;  // the vocoder's mel-frame bucket
    constexpr std::size_t speakerEmbeddingSize = 192;
    const bool fits = voice.condEmb.cols == hiddenSize && voice.promptFeat.cols == melColumns &&
                      voice.promptFeat.rows <= maxPromptFeatRows &&
                      voice.promptFeat.rows == 2 * static_cast<std::int64_t>(voice.promptTokens.size()) &&
                      voice.embedding.size() == speakerEmbeddingSize;
    if (!fits) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace

// The values are copied out of the file, so the mapping can end with this function. A missing
// tensor fails with its name.
ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesURL) {
    const chatterbox::SafetensorsFile file(tablesURL);
    ChatterboxTables tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    tables.textPos = file.table("text_pos_emb");
    tables.speechPos = file.table("speech_pos_emb");
    return tables;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
    const chatterbox::SafetensorsFile file(voiceURL);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    // Read through `table` so that F16 and F32 both work and the shape is checked against the
    // data; the rows and columns are then dropped, as the voice keeps the embedding as a flat
    // list.
    const chatterbox::TableValues embedding = file.table("embedding").values;
    voice.embedding.assign(embedding.begin(), embedding.end());
    return voice;
}

// Reads two tables where `load` reads four: this set has no position tables.
ChatterboxTables::Nano ChatterboxTables::loadNano(const std::filesystem::path& tablesURL) {
    const chatterbox::SafetensorsFile file(tablesURL);
    Nano tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    return tables;
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice,
                                const ChatterboxDimensions& dimensions) {
    const std::int64_t width = dimensions.hiddenSize;
    // Widths must match exactly, because a row is used whole as a vector of the transformer's
    // size.
    for (const Table* table : {&tables.textEmb, &tables.speechEmb, &tables.textPos, &tables.speechPos})
        if (table->cols != width) tablesMismatch();
    // Row counts are lower bounds: a table may have spare rows, but each id or position below the
    // limit needs a row of its own.
    if (tables.textEmb.rows < ChatterboxConstants::textVocabSize ||
        tables.speechEmb.rows < ChatterboxConstants::outputVocabSize ||
        tables.textPos.rows < ChatterboxConstants::prefillLength ||
        tables.speechPos.rows < ChatterboxConstants::maxContext)
        tablesMismatch();
    validateVoice(voice, width);
}

// The same rule as in `validate`, with the nano vocabulary sizes and without the position tables.
void ChatterboxTables::validateNano(const Nano& tables, const Voice& voice,
                                    const ChatterboxDimensions& dimensions) {
    const std::int64_t width = dimensions.hiddenSize;
    if (tables.textEmb.cols != width || tables.speechEmb.cols != width ||
        tables.textEmb.rows < ChatterboxNanoConstants::textVocabSize ||
        tables.speechEmb.rows < ChatterboxNanoConstants::outputVocabSize)
        tablesMismatch();
    validateVoice(voice, width);
}

}  // namespace aurelon
