/*
 * Supplies the single speech model description this build accepts, as a function-local static
 * built on the first call and shared afterwards. One build variant fixes most fields in source and
 * takes only some texts from preprocessor definitions; the other takes every field from
 * definitions.
 */
#include "voice/speech/speech_catalogue.h"

#include "transcribe/speech_catalogue_values.h"

namespace tov::voice {

#ifdef TOVALMERE_TRANSCRIBE_CPP_CATALOGUE
// The values a build against transcribe.cpp pins. The texts known only by
// their role come from the build (-D TOVALMERE_TC_...).
const CompiledCatalogue& compiled_catalogue() {
  // Values follow CompiledCatalogue's field order: the first quoted strings fill id through
  // runtime_version, and the two numbers are size_bytes and expected_ram_bytes.
  static const CompiledCatalogue c{
      "voxtral-mini-4b-realtime-2602-q4-k-m",
      "Voxtral Mini 4B Realtime 2602 (Q4_K_M)",
      "transcribe.cpp",
      "transcribe-cpp",
      "0.2.2",
      TOVALMERE_TC_RUNTIME_REPOSITORY,
      TOVALMERE_TC_RUNTIME_REVISION,
      TOVALMERE_TC_CONVERTER_PROVENANCE,
      TOVALMERE_TC_REVISION,
      TOVALMERE_TC_UPSTREAM_REVISION,
      TOVALMERE_TC_SOURCE_MODEL,
      TOVALMERE_TC_SOURCE_REPOSITORY,
      TOVALMERE_TC_SOURCE_URL,
      "Voxtral-Mini-4B-Realtime-2602-Q4_K_M.gguf",
      TOVALMERE_TC_SHA256,
      2830493984ull,
      6442450944ull,
      "MIT",
      "Apache-2.0",
      {"en", "fr", "es", "de", "ru", "zh", "ja", "it", "pt", "nl", "ar", "hi", "ko"},
      "automatic-only",
      true,
      true,
  };
  return c;
}
#else
const CompiledCatalogue& compiled_catalogue() {
  // Expected RAM arrives as text and is parsed by std::stoull, which throws if it is not a number;
  // the exception leaves the static unset, so the next call tries again.
  static const CompiledCatalogue c{
      TOVALMERE_MODEL_ID,
      TOVALMERE_MODEL_DISPLAY_NAME,
      TOVALMERE_MODEL_ENGINE,
      TOVALMERE_MODEL_RUNTIME_NAME,
      TOVALMERE_MODEL_RUNTIME_VERSION,
      TOVALMERE_MODEL_RUNTIME_REPOSITORY,
      TOVALMERE_MODEL_RUNTIME_REVISION,
      TOVALMERE_MODEL_CONVERTER_PROVENANCE,
      TOVALMERE_MODEL_REVISION,
      TOVALMERE_MODEL_UPSTREAM_REVISION,
      TOVALMERE_MODEL_SOURCE_MODEL,
      TOVALMERE_MODEL_SOURCE_REPOSITORY,
      TOVALMERE_MODEL_SOURCE_URL,
      TOVALMERE_MODEL_FILE_NAME,
      TOVALMERE_MODEL_SHA256,
      TOVALMERE_MODEL_SIZE_BYTES,
      std::stoull(TOVALMERE_MODEL_EXPECTED_RAM_BYTES),
      TOVALMERE_MODEL_RUNTIME_LICENSE,
      TOVALMERE_MODEL_WEIGHTS_LICENSE,
      {TOVALMERE_MODEL_LANGUAGES},
      TOVALMERE_MODEL_LANGUAGE_CAPABILITY,
      true,
      true,
  };
  return c;
}
#endif

}  // namespace tov::voice
