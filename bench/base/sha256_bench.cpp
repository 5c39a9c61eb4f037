// SHA-256 throughput against OpenSSL's EVP SHA-256 (the reference, only here),
// and the digest of a large page-cached file against `openssl dgst -sha256`.
// Usage: sha256_bench [--file-mib N] [--dir PATH]   (N = 0 skips the file run)
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

std::string openssl_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::array<uint8_t, 32> d{};
  std::copy(md, md + 32, d.begin());
  return tov::voice::digest_hex(d);
}

// Runs `openssl dgst -sha256 -r path` and answers its digest text.
std::string run_openssl_dgst(const std::filesystem::path& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string p = path.string();
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>("-r"), p.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
  size_t file_mib = 1024;
  std::filesystem::path dir = std::filesystem::current_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--file-mib") file_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") dir = argv[i + 1];
  }

  const size_t size = 256u << 20;
  std::string data(size, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }

  std::string ours, theirs;
  double t_ours = best_seconds(5, [&] { ours = tov::voice::sha256_hex(data); });
  double t_ref = best_seconds(5, [&] { theirs = openssl_hex(data); });
  double t_portable = best_seconds(2, [&] {
    std::array<uint32_t, 8> w{};
    tov::voice::sha256_compress_portable(w.data(), reinterpret_cast<const uint8_t*>(data.data()), size / 64);
  });
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("in-memory 256 MiB (%s path)\n", tov::voice::sha256_hardware_available() ? "SHA extensions" : "portable");
  std::printf("  ours      %8.1f MiB/s\n", mib / t_ours);
  std::printf("  openssl   %8.1f MiB/s\n", mib / t_ref);
  std::printf("  portable  %8.1f MiB/s (compression only)\n", mib / t_portable);
  std::printf("  ratio ours/openssl: %.3fx (goal >= 0.95x)%s\n", t_ref / t_ours, ours == theirs ? "" : "  DIGESTS DIFFER");
  std::printf("  ratio portable/openssl: %.3fx\n", t_ref / t_portable);

  if (file_mib > 0) {
    char tmpl[] = "sha256-bench-XXXXXX";
    std::filesystem::path folder = dir / tmpl;
    std::string folder_text = folder.string();
    if (!mkdtemp(folder_text.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = folder_text;
    const auto file = folder / "big.bin";
    {
      FILE* f = std::fopen(file.c_str(), "wb");
      for (size_t written = 0; written < (file_mib << 20); written += size)
        std::fwrite(data.data(), 1, std::min(size, (file_mib << 20) - written), f);
      std::fclose(f);
    }
    (void)tov::voice::sha256_file_hex(file);  // bring it into the page cache
    std::string a, b;
    double t_file = best_seconds(3, [&] { a = tov::voice::sha256_file_hex(file).value_or(""); });
    double t_cli = best_seconds(3, [&] { b = run_openssl_dgst(file); });
    std::printf("sha256_file_hex of a page-cached %zu MiB file\n", file_mib);
    std::printf("  ours           %8.3f s (%8.1f MiB/s)\n", t_file, file_mib / t_file);
    std::printf("  openssl dgst   %8.3f s (%8.1f MiB/s)\n", t_cli, file_mib / t_cli);
    std::printf("  ratio ours/openssl dgst: %.3fx%s\n", t_cli / t_file, a == b ? "" : "  DIGESTS DIFFER");
    std::filesystem::remove_all(folder);
  }
  return 0;
}
