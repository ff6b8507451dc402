/*
 * Checks the digests against fixed vectors, piecewise feeding against the one-shot helper, and the
 * git blob ids both in one call and streamed.
 */
#include "platform/crypto/Digest.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

TEST(DigestTest, KnownVectors) {
    struct Case {
        std::string input;
        std::string sha256;
        std::string sha1;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Digest::sha256Hex(c.input), c.sha256);
        EXPECT_EQ(Digest::sha1Hex(c.input), c.sha1);
    }
}

TEST(DigestTest, PiecewiseUpdatesEqualOneShot) {
    std::string data;
    // The cast keeps the low eight bits; as 31 is odd, all 256 byte values occur before the
    // pattern repeats.
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
    Digest digest(Digest::Algorithm::sha256);
    // 4093 is not a multiple of the 64-byte SHA-256 block, so pieces end inside blocks. The last
    // one is shorter, 1768 bytes, because substr stops at the end.
    for (std::size_t at = 0; at < data.size(); at += 4093)
        digest.update(std::string_view(data).substr(at, 4093));
    EXPECT_EQ(digest.hexDigest(), Digest::sha256Hex(data));
    // hexDigest() above has finalized the digest, so it takes no more input.
    EXPECT_THROW(digest.update("more"), std::logic_error);
}

TEST(DigestTest, GitBlobIdsMatchGit) {
    // `git hash-object` of an empty file and of "hello\n".
    EXPECT_EQ(Digest::gitBlobSha1Hex(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_EQ(Digest::gitBlobSha1Hex("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
    // The size given up front must equal the total streamed below, 3 + 3 bytes.
    Digest streamed = Digest::gitBlobSha1(6);
    streamed.update("hel");
    streamed.update("lo\n");
    EXPECT_EQ(streamed.hexDigest(), "ce013625030ba8dba906f756967f9e9ca394464a");
}

}  // namespace
}  // namespace platform::crypto
