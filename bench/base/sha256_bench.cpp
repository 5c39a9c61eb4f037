// SHA-256 against OpenSSL's EVP SHA-256 (the reference, only here): messages
// of 64 B, 1 KiB, 16 KiB and 256 MiB in memory, and sha256_file_hex of a
// page-cached file against the same reads (same file, same 1 MiB buffer) fed
// to OpenSSL in this process. Project and reference alternate run by run.
// Usage: sha256_bench [--file-mib N] [--dir PATH]   (N = 0 skips the file run;
// the file goes into a fresh temporary folder under PATH, by default the
// system's temporary folder)
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/ratio.h"

namespace {

namespace voice = tov::voice;
using bench::alternate;
using bench::seconds_of;

std::array<uint8_t, 32> openssl_digest(std::string_view data) {
  std::array<uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The reference file hash: the same open, the same 1 MiB reads, OpenSSL's update.
std::string openssl_file_hex(const std::filesystem::path& path) {
  constexpr size_t kPiece = 1 << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<char[]> buffer(new char[kPiece]());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buffer.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return voice::digest_hex(d);
}

std::string random_bytes(size_t size) {
  std::string data(size, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  size_t file_mib = 1024;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--file-mib") file_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") dir = argv[i + 1];
  }
  const double goal = 1 / 0.95;  // at least 0.95 of OpenSSL's speed
  std::printf("SHA-256 (%s path) against OpenSSL EVP SHA-256\n",
              voice::sha256_hardware_available() ? "SHA extensions" : "portable");

  const std::string data = random_bytes(256u << 20);
  // Short messages: many digests per timed run, so the clock is not the measure.
  for (size_t size : {size_t{64}, size_t{1024}, size_t{16384}}) {
    const std::string_view msg(data.data(), size);
    const int count = static_cast<int>((64u << 20) / size);
    bool same = voice::sha256_digest(msg) == openssl_digest(msg);
    volatile uint8_t sink = 0;
    auto [p, r] = alternate(
        7, [&] { for (int i = 0; i < count; ++i) sink = sink + voice::sha256_digest(msg)[0]; },
        [&] { for (int i = 0; i < count; ++i) sink = sink + openssl_digest(msg)[0]; });
    std::printf("%zu-byte messages, %d digests a run, median of 7 alternated runs%s\n", size, count,
                same ? "" : "  DIGESTS DIFFER");
    std::printf("  project %8.1f ns each, OpenSSL %8.1f ns each\n", 1e9 * p / count, 1e9 * r / count);
    bench::print_ratio(p, r, "OpenSSL EVP", goal);
  }

  std::string ours, theirs;
  auto [p, r] = alternate(
      5, [&] { ours = voice::sha256_hex(data); }, [&] { theirs = voice::digest_hex(openssl_digest(data)); });
  const double mib = static_cast<double>(data.size()) / (1 << 20);
  std::printf("256 MiB in memory, median of 5 alternated runs%s\n", ours == theirs ? "" : "  DIGESTS DIFFER");
  std::printf("  project %8.1f MiB/s, OpenSSL %8.1f MiB/s\n", mib / p, mib / r);
  bench::print_ratio(p, r, "OpenSSL EVP", goal);
  double t_portable = seconds_of([&] {
    std::array<uint32_t, 8> w{};
    voice::sha256_compress_portable(w.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size() / 64);
  });
  std::printf("  portable compression alone: %.1f MiB/s\n", mib / t_portable);

  if (file_mib > 0) {
    std::string folder_text = (dir / "sha256-bench-XXXXXX").string();
    if (!mkdtemp(folder_text.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    const std::filesystem::path folder = folder_text;
    const auto file = folder / "big.bin";
    {
      FILE* f = std::fopen(file.c_str(), "wb");
      const size_t total = file_mib << 20;
      for (size_t written = 0; written < total; written += data.size())
        std::fwrite(data.data(), 1, std::min(data.size(), total - written), f);
      std::fclose(f);
    }
    (void)voice::sha256_file_hex(file);  // bring it into the page cache
    std::string a, b;
    auto [fp, fr] = alternate(
        5, [&] { a = voice::sha256_file_hex(file).value_or(""); }, [&] { b = openssl_file_hex(file); });
    std::printf("sha256_file_hex of a page-cached %zu MiB file, median of 5 alternated runs%s\n", file_mib,
                a == b ? "" : "  DIGESTS DIFFER");
    std::printf("  project %8.1f MiB/s, OpenSSL on the same reads %8.1f MiB/s\n", file_mib / fp, file_mib / fr);
    bench::print_ratio(fp, fr, "OpenSSL EVP on the same reads", goal);
    std::filesystem::remove_all(folder);
  }
  return 0;
}
