/*
 * Computes SHA-256 incrementally: update_sha256 collects bytes into 64-byte blocks inside a
 * Sha256, and finish_sha256_digest pads the tail with the length and returns the 32-byte digest.
 * Every block goes through compress_blocks. It picks, once per process, between a portable
 * compressor and one using x86 SHA instructions, taken only when the processor reports them.
 * Finishing consumes a Sha256, and the one-shot and file helpers are built from the same three
 * steps.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/unique_fd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TOV_SHA256_X86 1
#endif

namespace tov::voice {

namespace {

// One constant per round, added to that round's schedule word; aligned to 16 bytes because the
// hardware path loads four at a time with an aligned load.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n is always between 1 and 31 here, so neither shift is by 32.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Blocks are read as big-endian words whatever the host order.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t);

CompressFn choose_compress() {
  if (sha256_hardware_available()) return &sha256_compress_hardware;
  return &sha256_compress_portable;
}

void compress_blocks(Sha256& s, const uint8_t* blocks, size_t count) {
  // Chosen on first use so hashing from other static initialisers is safe.
  static const CompressFn compress = choose_compress();
  // A call with no whole block does nothing.
  if (count != 0) compress(s.words.data(), blocks, count);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Each block's sixteen words are extended to a 64-word schedule, then 64 rounds run on copies of
// the state, which are added back into words at the end.
void sha256_compress_portable(uint32_t words[8], const uint8_t* blocks, size_t count) {
  uint32_t w[64];
  for (size_t b = 0; b < count; ++b, blocks += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = words[0], bb = words[1], c = words[2], d = words[3];
    uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + S1 + ch + kRound[i] + w[i];
      uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      uint32_t maj = (a & bb) ^ (a & c) ^ (bb & c);
      uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    words[0] += a;
    words[1] += bb;
    words[2] += c;
    words[3] += d;
    words[4] += e;
    words[5] += f;
    words[6] += g;
    words[7] += h;
  }
}

#ifdef TOV_SHA256_X86

// Leaf 1 gives the SSSE3 and SSE4.1 flags and leaf 7 the SHA flag; all three are needed because
// the hardware function is compiled for exactly those. A processor without leaf 7 gives false.
bool sha256_hardware_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

namespace {

#define TOV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four rounds. `cur` is the schedule vector for these rounds,
// `next` the one after it and `prev` the one before it (the same register as
// the one three groups ahead).
template <int G>
TOV_SHA_TARGET __attribute__((always_inline)) inline void sha_group(__m128i& state0, __m128i& state1, __m128i& cur,
                                                                      __m128i& next, __m128i& prev,
                                                                      const uint8_t* block, __m128i mask) {
  // Groups 0 to 3 load the block's own sixteen words; later groups use vectors already extended by
  // earlier groups.
  if constexpr (G < 4) {
    cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), mask);
  }
  __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * G)));
  // Each rnds2 does two rounds with the low two words of msg; the shuffle below brings the upper
  // two down for the next two.
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
  // msg2 finishes next only in groups 3 to 14, and msg1 starts on prev only in groups 1 to 12, the
  // ranges whose results a later group reads.
  if constexpr (G >= 3 && G <= 14) {
    next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4));
    next = _mm_sha256msg2_epu32(next, cur);
  }
  msg = _mm_shuffle_epi32(msg, 0x0E);
  state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
  if constexpr (G >= 1 && G <= 12) {
    prev = _mm_sha256msg1_epu32(prev, cur);
  }
}

}  // namespace

TOV_SHA_TARGET void sha256_compress_hardware(uint32_t words[8], const uint8_t* blocks, size_t count) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The round instructions want the words as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);

  __m128i m0, m1, m2, m3;
  for (size_t b = 0; b < count; ++b, blocks += 64) {
    // Saved so the block's result can be added to the state it started from, as the portable path
    // does.
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    // The four registers rotate: each group's cur is the previous group's next, and the pattern
    // repeats every four groups.
    sha_group<0>(state0, state1, m0, m1, m3, blocks, mask);
    sha_group<1>(state0, state1, m1, m2, m0, blocks, mask);
    sha_group<2>(state0, state1, m2, m3, m1, blocks, mask);
    sha_group<3>(state0, state1, m3, m0, m2, blocks, mask);
    sha_group<4>(state0, state1, m0, m1, m3, blocks, mask);
    sha_group<5>(state0, state1, m1, m2, m0, blocks, mask);
    sha_group<6>(state0, state1, m2, m3, m1, blocks, mask);
    sha_group<7>(state0, state1, m3, m0, m2, blocks, mask);
    sha_group<8>(state0, state1, m0, m1, m3, blocks, mask);
    sha_group<9>(state0, state1, m1, m2, m0, blocks, mask);
    sha_group<10>(state0, state1, m2, m3, m1, blocks, mask);
    sha_group<11>(state0, state1, m3, m0, m2, blocks, mask);
    sha_group<12>(state0, state1, m0, m1, m3, blocks, mask);
    sha_group<13>(state0, state1, m1, m2, m0, blocks, mask);
    sha_group<14>(state0, state1, m2, m3, m1, blocks, mask);
    sha_group<15>(state0, state1, m3, m0, m2, blocks, mask);
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  // Undoes the earlier reordering so words is stored in its plain order.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 4), state1);
}

#else

bool sha256_hardware_available() { return false; }
// Without x86 the hardware entry point runs the portable code.
void sha256_compress_hardware(uint32_t words[8], const uint8_t* blocks, size_t count) {
  sha256_compress_portable(words, blocks, count);
}

#endif

Sha256 new_sha256() { return Sha256{}; }

void update_sha256(Sha256& s, std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  s.total += n;
  // Tops up a partly filled buffer first. Example: with 60 bytes buffered and 10 new ones, 4
  // finish a block and the remaining 6 are buffered.
  if (s.buffered > 0) {
    size_t take = std::min<size_t>(n, 64 - s.buffered);
    std::memcpy(s.buffer.data() + s.buffered, p, take);
    s.buffered += take;
    p += take;
    n -= take;
    if (s.buffered < 64) return;
    compress_blocks(s, s.buffer.data(), 1);
    s.buffered = 0;
  }
  // Whole blocks are compressed straight from the caller's bytes without copying.
  size_t whole = n / 64;
  compress_blocks(s, p, whole);
  p += whole * 64;
  n -= whole * 64;
  if (n) std::memcpy(s.buffer.data(), p, n);
  s.buffered = n;
}

std::array<uint8_t, 32> finish_sha256_digest(Sha256&& s) {
  uint8_t scratch[128] = {};
  std::memcpy(scratch, s.buffer.data(), s.buffered);
  // Padding is one 0x80 byte, then zeros, then the message length in bits as a big-endian 64-bit
  // number that ends the last block.
  scratch[s.buffered] = 0x80;
  const uint64_t bits = s.total * 8;
  // 55 tail bytes plus the 0x80 byte and the 8 length bytes fill exactly one block; 56 or more
  // need a second, so the length goes at byte 120.
  const size_t blocks = s.buffered <= 55 ? 1 : 2;
  uint8_t* len = scratch + blocks * 64 - 8;
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  compress_blocks(s, scratch, blocks);
  std::array<uint8_t, 32> out{};
  // Words are written out big-endian, four bytes each.
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(s.words[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(s.words[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(s.words[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(s.words[i]);
  }
  return out;
}

std::string digest_hex(const std::array<uint8_t, 32>& digest) {
  // Lowercase hex, two characters per byte.
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string finish_sha256_hex(Sha256&& s) { return digest_hex(finish_sha256_digest(std::move(s))); }

std::string sha256_hex(std::string_view bytes) {
  Sha256 s = new_sha256();
  update_sha256(s, bytes);
  return finish_sha256_hex(std::move(s));
}

std::array<uint8_t, 32> sha256_digest(std::string_view bytes) {
  Sha256 s = new_sha256();
  update_sha256(s, bytes);
  return finish_sha256_digest(std::move(s));
}

// Accepts only the 64-character lowercase form that digest_hex produces.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::string, IoError> sha256_file_hex(const std::filesystem::path& path) {
  // Reads 1 MiB at a time, so memory stays fixed whatever the file's size.
  constexpr size_t kPiece = 1 << 20;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_os_error();
  std::unique_ptr<char[]> buffer(new char[kPiece]());
  Sha256 s = new_sha256();
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), kPiece);
    if (n < 0) {
      // A signal is no reason to fail a long model check.
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    update_sha256(s, std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  return finish_sha256_hex(std::move(s));
}

}  // namespace tov::voice
