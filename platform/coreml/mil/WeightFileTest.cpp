/*
 * Tests opening weight files and reading their blobs, along with the unpacking of sub-byte
 * integers and the decoding of 8-bit floats. Files are built in memory by BundleWriter, damaged
 * where a case needs it, written to a temporary directory and opened through WeightFile. The cases
 * poke bytes at fixed offsets, so they depend on the layout the writer produces.
 */
#include "platform/coreml/mil/WeightFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Constants.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

// The stream closes on return, so the bytes are on disk before the caller opens the path. The name
// is fixed: a second call with the same directory overwrites the first file.
std::filesystem::path writeFile(const ::testing::TemporaryDirectory& tmp,
                                const std::vector<std::uint8_t>& bytes) {
    const auto path = tmp.path() / "weight.bin";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Layout the tests rely on: the header at 0, the record of "a" at 64 and its data at 128, then the
// record of "b" at 192. "a" takes the writer's default type, half precision, so its three values
// fill 6 bytes.
std::vector<std::uint8_t> twoBlobs() {
    ::testing::BundleWriter writer("unused");
    writer.weight("a", std::vector<float>{1, 2, 3}, {3});
    writer.weight("b", std::vector<float>{4, 5}, {2}, ::testing::BundleWriter::WeightType::float32);
    return writer.weightFileBytes();
}

TEST(WeightFileTest, ReadsBlobsByTheirRecordOffset) {
    ::testing::TemporaryDirectory tmp;
    auto file = WeightFile::open(writeFile(tmp, twoBlobs()));
    EXPECT_EQ(file->blobCount(), 2u);
    const auto a = file->blob(64);
    EXPECT_EQ(a.type, BlobDataType::float16);
    EXPECT_EQ(a.size, 6u);
    const auto b = file->blob(192);
    EXPECT_EQ(b.type, BlobDataType::float32);
    float values[2];
    // Copied out rather than read through a cast pointer, so the test assumes nothing about the
    // alignment of the data.
    std::memcpy(values, b.data, 8);
    EXPECT_EQ(values[0], 4.0f);
    EXPECT_EQ(values[1], 5.0f);
}

TEST(WeightFileTest, DamagedFilesAreErrorsNeverReadsPastTheMapping) {
    struct Case {
        const char* label;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::uint64_t offset;
        const char* message;
    };
    // Offsets are written as record start plus field: +0 sentinel, +4 type code, +8 size, +16 data
    // offset. Setting byte 64 + 17 to 0x10 changes the second byte of the data offset, turning 128
    // into 4224. The huge size fills all eight bytes with 0xFF, which catches a bounds check whose
    // sum wraps.
    const Case cases[] = {
        {"wrong sentinel", [](auto& bytes) { bytes[64] = 0; }, 64, "blob at offset 64 has no blob sentinel"},
        {"record past the end", [](auto&) {}, 1 << 20, "blob at offset 1048576 lies outside the file"},
        {"record in the header", [](auto&) {}, 0, "blob at offset 0 lies outside the file"},
        {"record straddling the end", [](auto& bytes) { bytes.resize(192 + 32); }, 192,
         "lies outside the file"},
        {"data past the end", [](auto& bytes) { bytes[64 + 17] = 0x10; }, 64, "past the end of the file"},
        {"huge size", [](auto& bytes) { std::memset(&bytes[64 + 8], 0xFF, 8); }, 64,
         "past the end of the file"},
        {"unknown data type", [](auto& bytes) { bytes[64 + 4] = 99; }, 64, "unknown data type 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ::testing::TemporaryDirectory tmp;
        auto bytes = twoBlobs();
        c.damage(bytes);
        // Opened outside the capture because none of the cases touches the header: opening has to
        // succeed, and the error has to come from blob().
        auto file = WeightFile::open(writeFile(tmp, bytes));
        const std::string message = ::testing::errorMessage([&] { file->blob(c.offset); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(WeightFileTest, HeaderIsChecked) {
    ::testing::TemporaryDirectory tmp;
    MLModelError::Code code{};
    std::string message =
        ::testing::errorMessage([&] { WeightFile::open(tmp.path() / "missing.bin"); }, &code);
    EXPECT_EQ(code, MLModelError::Code::io);
    EXPECT_NE(message.find("cannot open weight file"), std::string::npos) << message;

    // Ten bytes are fewer than the 64-byte header, so the length is refused before the zero
    // version is looked at.
    message = ::testing::errorMessage(
        [&] { WeightFile::open(writeFile(tmp, std::vector<std::uint8_t>(10, 0))); }, &code);
    EXPECT_EQ(code, MLModelError::Code::parameters);
    EXPECT_NE(message.find("truncated header"), std::string::npos) << message;

    auto bytes = twoBlobs();
    // Byte 4 is the low byte of the little-endian version, so this turns version 2 into 3.
    bytes[4] = 3;
    message = ::testing::errorMessage([&] { WeightFile::open(writeFile(tmp, bytes)); });
    EXPECT_NE(message.find("unsupported storage version 3"), std::string::npos) << message;
}

// Only a regular file can be mapped. A FIFO with no writer used to hold the load in open() for
// ever (this test then never returned); now it is refused as a directory is.
TEST(WeightFileTest, AWeightPathThatIsNoRegularFileIsRefusedWithoutWaiting) {
    ::testing::TemporaryDirectory tmp;
    const auto fifo = tmp.path() / "fifo.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const auto folder = tmp.path() / "folder.bin";
    std::filesystem::create_directory(folder);
    // Both paths can be opened for reading, the FIFO because of O_NONBLOCK, so the refusal comes
    // from the file type check and not from open() failing.
    for (const auto& path : {fifo, folder}) {
        SCOPED_TRACE(path.string());
        MLModelError::Code code{};
        const std::string message = ::testing::errorMessage([&] { WeightFile::open(path); }, &code);
        EXPECT_EQ(code, MLModelError::Code::io);
        EXPECT_NE(message.find("weight file " + path.string() + " is not a regular file"), std::string::npos)
            << message;
    }
}

TEST(WeightFileTest, UnpacksSubByteIntegersLeastSignificantBitsFirst) {
    // 3-bit fields cross byte boundaries.
    const std::vector<std::int32_t> values = {0, 1, 2, 3, 4, 5, 6, 7, 5, 2};
    ::testing::BundleWriter writer("unused");
    writer.weight("u3", values, {10}, ::testing::BundleWriter::WeightType::uint3);
    const auto bytes = writer.weightFileBytes();
    std::vector<std::int32_t> out(values.size());
    // Ten 3-bit fields take 30 bits, so four bytes. The third value lies in bits 6 to 8, across
    // the first byte boundary. The data starts at 128, after the header and one record.
    unpackBits(bytes.data() + 128, values.size(), 3, false, out.data());
    EXPECT_EQ(out, values);

    // The low nibble comes first, so 0x8F gives F then 8. Sign extension makes F into -1, 8 into
    // -8 and A into -6, while 7 stays positive.
    const std::vector<std::uint8_t> packed = {0x8F, 0x7A};  // int4 fields: F, 8, A, 7
    std::int32_t signedOut[4];
    unpackBits(packed.data(), 4, 4, true, signedOut);
    EXPECT_EQ(std::vector<std::int32_t>(signedOut, signedOut + 4),
              (std::vector<std::int32_t>{-1, -8, -6, 7}));
}

TEST(WeightFileTest, EightBitFloatsDecode) {
    EXPECT_EQ(float8e4m3ToFloat(0x38), 1.0f);    // exponent 7, mantissa 0
    EXPECT_EQ(float8e4m3ToFloat(0xC4), -3.0f);   // -1.5 * 2
    EXPECT_EQ(float8e4m3ToFloat(0x7E), 448.0f);  // largest finite
    // This format has no infinities: 0x7F is NaN and its neighbour 0x7E is still finite. The other
    // format, below, keeps an infinity at 0x7C, with all exponent bits set and a zero mantissa.
    EXPECT_TRUE(std::isnan(float8e4m3ToFloat(0x7F)));
    EXPECT_EQ(float8e4m3ToFloat(0x01), 0.001953125f);  // smallest subnormal, 2^-9
    EXPECT_EQ(float8e5m2ToFloat(0x3C), 1.0f);
    EXPECT_TRUE(std::isinf(float8e5m2ToFloat(0x7C)));
}

}  // namespace
}  // namespace platform::coreml::mil
