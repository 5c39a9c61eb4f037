#pragma once
// Start-up recovery of interrupted captures: the lenient readers of a live
// capture document, the WAV repair, the recovered writes, the closing of an
// open retry attempt, and the walk over every capture document. Each capture
// is brought to a finished state keeping the durable part of what was
// recorded; nothing is invented and nothing is deleted. Every file-system call
// goes through the history seam.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "voice/history/history_codec.h"
#include "voice/history/history_io.h"

namespace tov::voice {

namespace fs = std::filesystem;

// The UTC clock recovery stamps finish times with (utc_timestamp by default).
using UtcClock = std::function<std::string()>;

// An InvalidData error carrying one of the recovery texts.
IoError recovery_error(std::string_view text);

// The home root, voice-history, its voice-captures and assets, each a real
// folder (lstat: a link is not one).
IoStatus check_history_directories(const fs::path& home_root);
IoStatus check_capture_document_type(const fs::path& document);
// An absent WAV is fine.
IoStatus check_capture_wav_type(const fs::path& wav);
IoStatus check_recovery_paths(const fs::path& home_root, const fs::path& document, const fs::path& wav);

// The key's trimmed front-matter value; nothing when absent.
CodecResult<std::optional<std::string>> recovery_field(std::string_view text, std::string_view key);
// The decoded JSON string value ("{key} is absent", "{key} is invalid").
CodecResult<std::string> recovery_string_field(std::string_view text, std::string_view key);
// The section's text without its indentation; nothing when absent.
CodecResult<std::optional<std::string>> recovery_section(std::string_view text, std::string_view heading);
CodecResult<CaptureIdentity> parse_recovery_document(std::string_view id, std::string_view text);

struct WavRepair {
  enum class Kind { Repaired, Unusable, Failed };
  Kind kind = Kind::Unusable;
  uint64_t samples = 0;    // Repaired: what the header now counts
  bool cut_byte = false;   // Repaired: a last odd byte was cut off
  IoError error;           // Failed
};

// Repairs the header of a capture WAV cut short. Unusable only when the file
// is missing or truly cannot be repaired (it is then left as it was); an
// operating-system error is Failed, so the capture is tried again later.
WavRepair repair_capture_wav(const fs::path& wav);

IoStatus write_recovered_document(const fs::path& home_root, const fs::path& document, const fs::path& wav,
                                  std::string_view expected, std::string_view next);

// Closes the last retry attempt of a finished capture when it is still open
// (interrupted, not-attempted). True when an attempt was closed.
// Failure: "the retry recovery record is invalid".
IoResult<bool> recover_retry_attempts(const fs::path& home_root, std::string_view id, const UtcClock& clock = {});

struct CaptureRecovery {
  bool cut_short = false;       // finished, but streaming commits were cut short
  bool live_elsewhere = false;  // another process is still recording it: untouched
};

// Brings one capture to a finished state (or leaves it as it is on failure).
IoResult<CaptureRecovery> recover_capture(const fs::path& home_root, std::string_view id, const UtcClock& clock = {});

struct RecoveryReport {
  // Captures that were not finished, are not regular files, or whose streaming
  // commits were cut short: ascending byte order, each once.
  std::vector<std::string> noted_ids;
  // Captures another running copy is still recording (tried again at the next start).
  std::vector<std::string> live_ids;
};

// The start-up walk: ensures the layout ("Voice history could not be
// opened.") and recovers every capture document ("Voice history recovery
// could not start." when the folders are not real folders or the captures
// cannot be listed).
std::expected<RecoveryReport, std::string> recover_voice_history(const fs::path& home_root,
                                                                 const UtcClock& clock = {});

}  // namespace tov::voice
