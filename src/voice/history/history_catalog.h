#pragma once
// The history catalogue: every finished capture, newest first.
#include <vector>

#include "voice/history/history_catalog_validation.h"
#include "voice/history/history_io.h"

namespace tov::voice {

// Live captures are skipped, and so are documents (or WAV files) that do
// not validate; only an I/O failure fails the listing.
HistoryResult<std::vector<CaptureRecord>> list_capture_records(const HistoryLayout& layout);

// Whether the capture's WAV file is present and sealed (NotFound and an
// unsealed file answer false; other failures are errors).
HistoryResult<bool> capture_audio_present(const HistoryLayout& layout, std::string_view id);

}  // namespace tov::voice
