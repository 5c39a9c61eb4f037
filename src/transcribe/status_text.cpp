/*
 * Maps a speech-library status code to its text by using the code as an index into a fixed array,
 * giving null for codes outside it.
 */
#include "transcribe/status_text.h"

namespace tov::transcribe {

const char* status_text(int32_t status) {
  // Entries follow the transcribe_status values, e.g. texts[4] is "model file invalid" for code 4,
  // so a new code goes at its own index.
  static const char* const texts[] = {
      "ok",
      "invalid argument",
      "not implemented",
      "model file not found",
      "model file invalid",
      "unsupported model architecture",
      "unsupported model variant",
      "out of memory",
      "backend error",
      "sample rate mismatch",
      "unsupported language",
      "unsupported task",
      "unsupported timestamp granularity",
      "aborted",
      "struct size mismatch",
      "unsupported punctuation control",
      "unsupported normalisation control",
      "input too long",
      "output truncated",
  };
  // The array holds 19 texts, so 19 or -1 gives nullptr.
  if (status < 0 || status >= static_cast<int32_t>(sizeof texts / sizeof texts[0])) return nullptr;
  return texts[status];
}

}  // namespace tov::transcribe
