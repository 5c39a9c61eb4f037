#pragma once
// A fresh folder "<stem>-XXXXXX" for a benchmark's files: under --dir PATH
// when given, else under the system's temporary folder (TMPDIR, else /tmp),
// never beside the program in the build tree.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace bench {

inline std::optional<std::filesystem::path> bench_folder(int argc, char** argv, const std::string& stem) {
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
      std::fprintf(stderr, "no temporary folder: %s\n", ec.message().c_str());
      return std::nullopt;
    }
  }
  std::string folder_text = (dir / (stem + "-XXXXXX")).string();
  if (!mkdtemp(folder_text.data())) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", folder_text.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  return std::filesystem::path(folder_text);
}

}  // namespace bench
