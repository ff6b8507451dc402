/*
 * Loads a pack's folder into one record, then serves voices and text embeddings from it. Loading
 * takes the two JSON descriptions first and checks their sizes, because those numbers set the
 * exact length expected of the raw tables read next. The record keeps the folder paths, so voices
 * are listed and read from disk at each call, while embedding lookups use only the table in
 * memory. Wrong or missing binary files are reported as LoadError, and failed system calls as
 * std::system_error.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"

namespace aurelon {

namespace fs = std::filesystem;
using PocketTtsConstantsLoader::LoadError;
using PocketTtsConstantsLoader::SafetensorsTensor;

namespace {

// The files hold little-endian numbers, as every machine this runs on does.
static_assert(std::endian::native == std::endian::little);

// The most floats whose byte size, four times the count, still fits a signed 64-bit integer.
constexpr std::int64_t largestFloatCount = std::numeric_limits<std::int64_t>::max() / 4;

// An open file, read with plain system calls so a table goes from the disk into its own buffer in
// one read, with no stream buffering or intermediate copy in between.
class OpenFile {
public:
    // When opening fails the constructor throws, so the destructor does not run and close is never
    // given a negative descriptor. O_CLOEXEC keeps the descriptor from passing to a program
    // started with exec.
    explicit OpenFile(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) fail(errno);
    }
    ~OpenFile() { ::close(fd_); }
    // A copy would hold the same descriptor, and it would then be closed twice.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // The size the file system reports, before anything is read.
    std::int64_t size() const {
        // Asks the open descriptor, not the path, so the size belongs to the file being read even
        // if the path is replaced meanwhile.
        struct stat info {};
        if (::fstat(fd_, &info) != 0) fail(errno);
        // Opening a directory for reading succeeds on POSIX systems, so it has to be turned away
        // here, before its size is taken for a data length.
        if (S_ISDIR(info.st_mode)) fail(EISDIR);
        return static_cast<std::int64_t>(info.st_size);
    }

    // Up to `count` bytes into `into`; fewer only when the file ends first.
    std::size_t read(void* into, std::size_t count) const {
        auto* out = static_cast<char*>(into);
        std::size_t done = 0;
        // One read call may return less than was asked for without being at the end, so the loop
        // goes on until the count is met or a call returns 0.
        while (done < count) {
            const ssize_t got = ::read(fd_, out + done, count - done);
            if (got < 0) {
                // A signal arrived before any byte was transferred; nothing is lost by asking
                // again.
                if (errno == EINTR) continue;
                fail(errno);
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    // The error number comes in as an argument, so it is fixed before building the message, which
    // could change errno.
    [[noreturn]] void fail(int error) const {
        throw std::system_error(error, std::generic_category(), "cannot read " + path_.string());
    }

    // Must stay declared before fd_: members are built in this order, and a failed open uses the
    // path in its message.
    fs::path path_;
    int fd_;
};

// The floats of a raw table whose element count (byte size / 4) the file system gives as `count`.
std::vector<float> readFloats(const OpenFile& file, const std::string& label, std::int64_t expected,
                              std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    const std::size_t bytes = values.size() * sizeof(float);
    const std::size_t got = file.read(values.data(), bytes);
    // A file that shrank since its size was taken is judged by what it still held.
    if (got < bytes) throw LoadError::invalidSize(label, expected, static_cast<std::int64_t>(got / 4));
    return values;
}

// A required or optional raw table of exactly `expected` floats.
std::vector<float> readTable(const fs::path& path, const std::string& label, std::int64_t expected) {
    if (!fs::exists(path)) throw LoadError::fileNotFound(label);
    const OpenFile file(path);
    const std::int64_t count = file.size() / 4;
    // Compared before anything is allocated, so a file of the wrong length costs no buffer. With
    // ldim 10, a 48-byte bos_emb.bin holds 12 floats and is refused as 12 instead of 10.
    if (count != expected) throw LoadError::invalidSize(label, expected, count);
    return readFloats(file, label, expected, count);
}

// The whole file, in one read.
std::string readWhole(const fs::path& path) {
    const OpenFile file(path);
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    // Trims the buffer to what was really read, so a file that shrank after its size was taken
    // does not end in zero bytes.
    bytes.resize(file.read(bytes.data(), bytes.size()));
    return bytes;
}

// Gives messages such as "arch.json: d_model is 0, must be at least 1".
void requireAtLeast(const char* file, const char* key, std::int64_t value, std::int64_t least) {
    if (value < least)
        throw LoadError::malformed(std::string(file) + ": " + key + " is " + std::to_string(value) +
                                   ", must be at least " + std::to_string(least));
}

// Whether `factors` (each at least 1) multiply to a float count whose bytes fit a 64-bit size.
bool productFits(std::initializer_list<std::int64_t> factors) {
    std::int64_t product = 1;
    for (std::int64_t factor : factors)
        if (__builtin_mul_overflow(product, factor, &product)) return false;
    // A product can fit 64 bits while its byte size does not: 2^61 floats would take 2^63 bytes,
    // one more than the largest signed value, and are refused.
    return product <= largestFloatCount;
}

// The sizes every later step multiplies, divides or allocates by.
void checkSizes(const PocketTtsSmallArch& arch, const PocketTtsSmallStateInfo& state) {
    // The lower bounds come before the products, because productFits expects factors of at least
    // 1. dModel is also a divisor later on.
    requireAtLeast("arch.json", "d_model", arch.dModel, 1);
    // Zero layers is accepted; loadVoice then runs no loop pass and returns a voice without
    // layers.
    requireAtLeast("arch.json", "num_layers", arch.numLayers, 0);
    requireAtLeast("arch.json", "num_kv_heads", arch.numKvHeads, 1);
    requireAtLeast("arch.json", "head_dim", arch.headDim, 1);
    requireAtLeast("arch.json", "ldim", arch.ldim, 1);
    requireAtLeast("arch.json", "text_vocab", arch.textVocab, 1);
    requireAtLeast("arch.json", "frame_size", arch.frameSize, 1);
    // Lets load multiply these two without an overflow check of its own.
    if (!productFits({arch.textVocab, arch.dModel}))
        throw LoadError::malformed("arch.json: text_vocab * d_model is too large (" +
                                   std::to_string(arch.textVocab) + " * " + std::to_string(arch.dModel) +
                                   ")");
    if (!productFits({state.kvCacheLen, arch.numKvHeads, arch.headDim}))
        throw LoadError::malformed(
            "pocket_state.json: kv_cache_len * num_kv_heads * head_dim is too large (" +
            std::to_string(state.kvCacheLen) + " * " + std::to_string(arch.numKvHeads) + " * " +
            std::to_string(arch.headDim) + ")");
}

// Keeps a voice name to one path component: "a/b" becomes "ab". A leading slash matters most,
// since joining a folder with an absolute path discards the folder.
std::string withoutSlashes(std::string_view name) {
    std::string out(name);
    std::erase(out, '/');
    return out;
}

// "[2, 1, 37, 8, 64]"
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) out += (k ? ", " : "") + std::to_string(shape[k]);
    return out + "]";
}

// The caller must have made sure that the range lies inside bytes. The data is copied with memcpy
// because a tensor may start at an offset not aligned for floats, and the count check avoids
// passing it the possibly null pointer of an empty vector.
std::vector<float> floatsAt(std::string_view bytes, std::int64_t offset, std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    if (count > 0)
        std::memcpy(values.data(), bytes.data() + offset, static_cast<std::size_t>(count) * sizeof(float));
    return values;
}

}  // namespace

PocketTtsSmallConstants PocketTtsSmallConstants::load(const fs::path& packDirectory) {
    PocketTtsSmallConstants constants;
    constants.arch = PocketTtsSmallArch::load(packDirectory);
    constants.state = PocketTtsSmallStateInfo::load(packDirectory);
    const PocketTtsSmallArch& arch = constants.arch;
    // Has to run before the first table is read, since the expected lengths below are built from
    // these numbers.
    checkSizes(arch, constants.state);

    const fs::path folder = packDirectory / "constants_bin";
    constants.bosEmbedding = readTable(folder / "bos_emb.bin", "bos_emb.bin", arch.ldim);
    constants.textEmbedTable =
        readTable(folder / "text_embed_table.bin", "text_embed_table.bin", arch.textVocab * arch.dModel);

    const fs::path before = folder / "bos_before_voice.bin";
    // Absence is fine for this table, but a file that is there must have exactly dModel floats.
    if (fs::exists(before)) constants.bosBeforeVoice = readTable(before, "bos_before_voice.bin", arch.dModel);

    const fs::path projection = folder / "speaker_proj_weight.bin";
    if (fs::exists(projection)) {
        const OpenFile file(projection);
        const std::int64_t count = file.size() / 4;
        // The JSON does not give this table's other dimension, so any positive multiple of dModel
        // is accepted: with dModel 24, 240 floats pass and 250 do not. The error reports dModel
        // itself as the expected size.
        if (count < 1 || count % arch.dModel != 0)
            throw LoadError::invalidSize("speaker_proj_weight.bin", arch.dModel, count);
        constants.speakerProjWeight = readFloats(file, "speaker_proj_weight.bin", arch.dModel, count);
    }

    const fs::path tokenizer = folder / "tokenizer.model";
    if (!fs::exists(tokenizer)) throw LoadError::fileNotFound("tokenizer.model");
    constants.tokenizer = SentencePieceTokenizer(readWhole(tokenizer));

    constants.constantsBinDirectory = folder;
    // Stored without checking that it exists: voiceNames treats a missing folder as empty, and
    // loadVoiceConditioning reports the file as not found.
    constants.voicesDirectory = packDirectory / "voices";
    return constants;
}

// Merges the voices of both folders, so a listed name may have a snapshot, a conditioning file or
// both; hasKVSnapshot tells whether loadVoice has a file to read.
std::vector<std::string> PocketTtsSmallConstants::voiceNames() const {
    static constexpr std::string_view ending = ".safetensors";
    std::vector<std::string> names;
    for (const fs::path& folder : {constantsBinDirectory, voicesDirectory}) {
        std::error_code error;
        // With an error code, a folder that cannot be opened yields no names instead of throwing,
        // and a failure while advancing ends that folder's listing but keeps the names found so
        // far.
        fs::directory_iterator entries(folder, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            std::string name = entries->path().filename().string();
            if (!name.ends_with(ending)) continue;
            name.resize(name.size() - ending.size());
            names.push_back(std::move(name));
        }
    }
    // Directory order is unspecified, and unique removes only neighbouring duplicates, so sorting
    // must come first. A voice found in both folders is then listed once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool PocketTtsSmallConstants::hasKVSnapshot(std::string_view name) const {
    // Takes the form of exists that reports through an error code, so a folder that cannot be
    // examined counts as no snapshot.
    std::error_code error;
    return fs::exists(constantsBinDirectory / (withoutSlashes(name) + ".safetensors"), error);
}

// Reads a saved attention cache, one cache and offset tensor pair per layer, and splits each cache
// into keys and values. Every layer must agree with arch and with the other layers on length; the
// first mismatch throws, so no partly filled voice is returned.
PocketTtsSmallVoice PocketTtsSmallConstants::loadVoice(std::string_view name) const {
    const std::string voice = withoutSlashes(name);
    const std::string fileName = voice + ".safetensors";
    const fs::path path = constantsBinDirectory / fileName;
    if (!fs::exists(path)) throw LoadError::fileNotFound(fileName);
    const std::string bytes = readWhole(path);
    // The tensors hold offsets into bytes, not data of their own, so bytes must stay alive and
    // unchanged until the last copy.
    const auto tensors = PocketTtsConstantsLoader::parseSafetensors(bytes, voice);

    const std::int64_t heads = arch.numKvHeads;
    const std::int64_t width = arch.headDim;
    PocketTtsSmallVoice result;
    result.name = voice;
    // Layers are looked up by number up to arch.numLayers; further tensors in the file are not
    // looked at.
    for (std::int64_t layer = 0; layer < arch.numLayers; ++layer) {
        const std::string index = std::to_string(layer);
        const std::string prefix = "transformer.layers." + index + ".self_attn/";
        const auto cache = tensors.find(prefix + "cache");
        const auto offset = tensors.find(prefix + "offset");
        if (cache == tensors.end() || offset == tensors.end())
            throw LoadError::malformed(fileName + ": missing layer " + index);

        const SafetensorsTensor& values = cache->second;
        const std::vector<std::int64_t>& shape = values.shape;
        // The rank is tested before the indexing that depends on it. Only shape[2], the number of
        // cached positions, is left free.
        if (values.dtype != "F32" || shape.size() != 5 || shape[0] != 2 || shape[1] != 1 ||
            shape[3] != heads || shape[4] != width)
            throw LoadError::malformed(fileName + ": layer " + index + " cache shape " + shapeText(shape) +
                                       " does not match [2,1,n," + std::to_string(heads) + "," +
                                       std::to_string(width) + "] F32");
        const std::int64_t length = shape[2];
        // Two blocks (keys, values) of 4-byte floats; a product beyond the range cannot match any
        // byte count of the file, so it is reported at the largest value.
        std::int64_t expected = 0;
        std::int64_t half = 0;
        // For shape [2, 1, 37, 8, 64], half is 37 * 8 * 64 = 18944 floats and expected is 18944 *
        // 8 = 151552 bytes.
        if (__builtin_mul_overflow(length, heads, &half) || __builtin_mul_overflow(half, width, &half) ||
            __builtin_mul_overflow(half, std::int64_t{8}, &expected))
            expected = std::numeric_limits<std::int64_t>::max();
        // The copies at the end of the loop rely on this match: it is what ties half, taken from
        // the shape, to the bytes the tensor really has.
        if (values.byteCount != expected)
            throw LoadError::invalidSize(fileName + " layer " + index + " cache", expected, values.byteCount);

        const SafetensorsTensor& counter = offset->second;
        // At least 8 bytes are needed because the copy below takes a full 64-bit integer.
        if (counter.dtype != "I64" || counter.byteCount < 8)
            throw LoadError::malformed(fileName + ": layer " + index + " offset is not an I64 scalar");
        std::int64_t position = 0;
        std::memcpy(&position, bytes.data() + counter.byteOffset, sizeof position);
        // The stored position must equal the cache length, so a cache with unused room after its
        // last position is refused.
        if (position != length)
            throw LoadError::malformed(fileName + ": layer " + index + " offset " + std::to_string(position) +
                                       " != cache length " + std::to_string(length));
        // Layer 0 has nothing to be compared with; it sets the length that the later layers must
        // repeat.
        if (layer > 0 && length != result.promptLength)
            throw LoadError::malformed(fileName + ": layers differ in length");

        result.promptLength = length;
        result.kLayers.push_back(floatsAt(bytes, values.byteOffset, half));
        // The values follow the keys directly, half * 4 bytes further on: 75776 bytes in the
        // example above.
        result.vLayers.push_back(floatsAt(bytes, values.byteOffset + half * 4, half));
    }
    return result;
}

PocketTtsSmallVoiceConditioning PocketTtsSmallConstants::loadVoiceConditioning(std::string_view name) const {
    const std::string voice = withoutSlashes(name);
    const std::string label = "voices/" + voice + ".safetensors";
    const fs::path path = voicesDirectory / (voice + ".safetensors");
    if (!fs::exists(path)) throw LoadError::fileNotFound(label);
    const std::string bytes = readWhole(path);
    const auto tensors = PocketTtsConstantsLoader::parseSafetensors(bytes, voice);

    auto found = tensors.find("emb");
    if (found == tensors.end()) {
        // A file with a single tensor is accepted whatever its name; with several and no "emb"
        // there is no telling which one is meant.
        if (tensors.size() != 1) throw LoadError::malformed(label + ": no emb tensor");
        found = tensors.begin();
    }
    const SafetensorsTensor& emb = found->second;
    // Only the last dimension is fixed, and the emptiness test must come before back(). With
    // dModel 24, a shape of [1, 125, 24] is flattened into 125 rows.
    if (emb.dtype != "F32" || emb.shape.empty() || emb.shape.back() != arch.dModel)
        throw LoadError::malformed(label + ": emb " + shapeText(emb.shape) + " " + emb.dtype +
                                   ", expected [..., " + std::to_string(arch.dModel) + "] F32");

    PocketTtsSmallVoiceConditioning conditioning;
    conditioning.rows = floatsAt(bytes, emb.byteOffset, emb.byteCount / 4);
    // load guarantees a positive dModel; the test keeps a record filled in by hand from dividing
    // by zero.
    if (arch.dModel > 0)
        conditioning.count = static_cast<std::int64_t>(conditioning.rows.size()) / arch.dModel;
    return conditioning;
}

// Joins one table row per id, in order and with repeats, into a flat buffer of ids.size() * dModel
// floats.
std::vector<float> PocketTtsSmallConstants::embed(std::span<const int> ids) const {
    const std::int64_t width = arch.dModel;
    // A loaded pack has exactly textVocab rows; the table's own size bounds a hand-made record too.
    const std::int64_t rows =
        width < 1 ? 0 : std::min(arch.textVocab, static_cast<std::int64_t>(textEmbedTable.size()) / width);
    // Without a single full row the result is empty even when ids is not. It also keeps rows - 1
    // from going negative in the clamp below.
    if (rows < 1) return {};
    std::vector<float> out;
    out.reserve(ids.size() * static_cast<std::size_t>(width));
    for (const int id : ids) {
        // Ids outside the table take the nearest end instead of failing: with 50 rows, -1 reads
        // row 0 and 50 reads row 49.
        const std::int64_t row = std::clamp<std::int64_t>(id, 0, rows - 1);
        const auto begin = textEmbedTable.begin() + row * width;
        out.insert(out.end(), begin, begin + width);
    }
    return out;
}

}  // namespace aurelon
