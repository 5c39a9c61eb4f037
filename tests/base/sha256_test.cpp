/*
 * Tests the SHA-256 code through its one-shot helpers, its streaming object and its two
 * block-compression routines, then through sha256_file_hex. The streaming object is built with
 * new_sha256, fed with update_sha256 any number of times, then taken by move into
 * finish_sha256_hex. Streamed and file digests are compared with the one-shot digest of the same
 * bytes, and the hardware routine with the portable one, so each path is checked against another.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A message and its expected lowercase hex digest.
struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples and well-known digests around the padding boundaries.
TEST(Sha256Test, StandardVectors) {
  // Lengths 55 to 65 straddle the padding. 55 bytes plus the 0x80 byte and the 8-byte length fill
  // exactly one 64-byte block, while 56 already needs a second block; 64 and 65 fill or cross a
  // whole block.
  const Vector cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {repeat('a', 55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {repeat('a', 56), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {repeat('a', 63), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {repeat('a', 64), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {repeat('a', 65), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message.size() << " bytes";
    // digest_hex of the raw digest must spell the same text as sha256_hex.
    EXPECT_EQ(digest_hex(sha256_digest(c.message)), c.digest);
  }
}

TEST(Sha256Test, PiecesNeverChangeTheDigest) {
  // A fixed seed keeps the random message the same on every run.
  std::mt19937 rng(7);
  std::string message(5000, '\0');
  for (auto& ch : message) ch = static_cast<char>(rng());
  const std::string whole = sha256_hex(message);
  // Piece sizes below, at and just above the 64-byte block make the streaming state carry partial
  // blocks across calls.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{127}}) {
    Sha256 s = new_sha256();
    for (size_t at = 0; at < message.size(); at += piece)
      update_sha256(s, std::string_view(message).substr(at, piece));
    EXPECT_EQ(finish_sha256_hex(std::move(s)), whole) << piece;
  }
  // A random mix of piece sizes, empty pieces included.
  Sha256 s = new_sha256();
  size_t at = 0;
  while (at < message.size()) {
    // rng() % 200 can be 0, so empty updates are fed too; min keeps the last piece inside the
    // message.
    size_t n = std::min<size_t>(rng() % 200, message.size() - at);
    update_sha256(s, std::string_view(message).substr(at, n));
    at += n;
  }
  EXPECT_EQ(finish_sha256_hex(std::move(s)), whole);
}

TEST(Sha256Test, HardwareAndPortableAgree) {
  // The test is skipped, not failed, where the processor has no SHA instructions.
  if (!sha256_hardware_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937 rng(11);
  for (size_t blocks : {1, 2, 3, 17, 256}) {
    std::string data(blocks * 64, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    uint32_t a[8], b[8];
    // Both routines start from the same random state words rather than the standard initial
    // values, and compress 1 to 256 whole 64-byte blocks.
    for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
    sha256_compress_portable(a, reinterpret_cast<const uint8_t*>(data.data()), blocks);
    sha256_compress_hardware(b, reinterpret_cast<const uint8_t*>(data.data()), blocks);
    EXPECT_EQ(std::vector<uint32_t>(a, a + 8), std::vector<uint32_t>(b, b + 8)) << blocks;
  }
}

TEST(Sha256Test, DigestTextKeepsLeadingZeros) {
  // The digest of "abc" has a word with no leading zero; find messages whose words start with zero nibbles.
  int seen = 0;
  // The decimal strings of 0 upward are hashed, and each of the eight 8-character words that
  // starts with '0' is counted. The loop stops at three such words or after 2000 inputs.
  for (int i = 0; i < 2000 && seen < 3; ++i) {
    std::string h = sha256_hex(std::to_string(i));
    ASSERT_TRUE(is_sha256_hex(h));
    for (int w = 0; w < 8; ++w)
      if (h[8 * w] == '0') ++seen;
  }
  EXPECT_GE(seen, 3);
}

TEST(Sha256Test, Files) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir.path() / name, std::ios::binary) << data;
    return dir.path() / name;
  };
  EXPECT_EQ(sha256_file_hex(write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string odd(1000003, 'x');
  // Every seventh byte is overwritten with the low byte of its index, so the content is not one
  // repeated byte.
  for (size_t i = 0; i < odd.size(); i += 7) odd[i] = static_cast<char>(i);
  // 4099 bytes is not a multiple of 64, so the file ends in a partial block.
  EXPECT_EQ(sha256_file_hex(write("odd", odd.substr(0, 4099))).value(), sha256_hex(odd.substr(0, 4099)));
  std::string big = odd + odd + odd;  // more than one 1 MiB piece
  // Three copies of 1,000,003 bytes make 3,000,009 bytes, which spans three 1 MiB (1,048,576-byte)
  // pieces.
  EXPECT_EQ(sha256_file_hex(write("big", big)).value(), sha256_hex(big));

  auto missing = sha256_file_hex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // A missing path is classed as NotFound, while a directory is reported with the raw EISDIR code.
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_code, EISDIR);
}

}  // namespace
}  // namespace tov::voice
