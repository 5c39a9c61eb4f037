#pragma once
// Files carried inside the program (frontend/ and the window icon).
#include <cstddef>
#include <string_view>

namespace tov {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  std::string_view bytes;
};

extern const EmbeddedFile embedded_files[];
extern const size_t embedded_file_count;

}  // namespace tov

extern "C" const unsigned char tovalmere_icon_rgba[];
extern "C" const unsigned char tovalmere_icon_rgba_end[];
