#pragma once
// The voice-history folder on disk: layout and seed pages, reads that follow
// no links and notice swapped files, the compare-and-replace write of capture
// documents, deletion stages, durable creation of capture files, and the
// capture WAV file. Every call goes through the HistoryFs seam.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "voice/history/history_fs.h"

namespace tov::voice {

namespace fs = std::filesystem;

// ---- Layout and ids ----------------------------------------------------------

struct HistoryLayout {
  fs::path base;     // the home root
  fs::path history;  // base / "voice-history"
};

HistoryLayout history_layout(const fs::path& home_root);
fs::path capture_document_path(const fs::path& history, std::string_view id);
fs::path capture_asset_path(const fs::path& history, std::string_view id);

inline constexpr size_t kMaxCaptureIdBytes = 128;
// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_capture_id(std::string_view bytes);
std::optional<std::string> parse_capture_id(std::string_view bytes);
std::optional<std::string> parse_capture_id_str(std::string_view text);

// The failure of a history read: an I/O error, or a document that breaks the
// rules (InvalidData errors become Invalid; the error itself is dropped).
struct HistoryError {
  enum class Kind { Io, Invalid };
  Kind kind = Kind::Invalid;
  IoError io;  // meaningful for Io only

  static HistoryError invalid() { return HistoryError{Kind::Invalid, {}}; }
  static HistoryError from_io(IoError e);
  bool is_invalid() const { return kind == Kind::Invalid; }
};

template <class T>
using HistoryResult = std::expected<T, HistoryError>;

// Serialises every document replacement, the staged delete and the audio prune.
std::mutex& history_lock();

inline constexpr std::string_view kHistoryIndexSeed =
    "---\ntype: Project\ntitle: Voice history\nchildren:\n  - /collections/voice-captures\n"
    "  - /settings\n  - /vocabulary\n---\n";
inline constexpr std::string_view kCapturesCollectionSeed =
    "---\ntype: Collection\ntitle: Voice captures\nitemType: VoiceCapture\nitems:\n  mode: path\n"
    "  path: /voice-captures\n  recursive: false\n---\n";

// Creates voice-captures, assets and collections (and the history folder),
// makes new folder entries durable, then seeds the two pages.
IoStatus ensure_history_layout(const fs::path& history);
IoStatus seed_history_documents(const fs::path& history);
// Creates the page only when it is missing, never torn: the text is written
// to a flushed temporary sibling that is then hard-linked into place.
IoStatus seed_history_document(const fs::path& path, std::string_view text);
// Makes the folder's entries durable (fsync on the folder).
IoStatus sync_directory(const fs::path& dir);

// Creates `path` new (never over an existing file), writes `text` whole and
// flushes it; on any failure the file is removed again.
IoStatus write_new_synced_file(const fs::path& path, std::string_view text);

// ---- Probes and readers --------------------------------------------------------

enum class Presence { Present, Absent };

IoResult<Presence> probe_history_directory(const fs::path& path);
HistoryResult<Presence> history_directory_present(const fs::path& path);
HistoryResult<Presence> captures_directory_present(const HistoryLayout& layout);
HistoryResult<Presence> assets_directory_present(const HistoryLayout& layout);

// Read-only, no links, the parent a real folder, and the same file as lstat
// saw; a FIFO or device never blocks the open.
IoResult<HistoryFile> open_history_file(const fs::path& path);
// The InvalidData message of open_history_file when the name was pointed at
// another file between the lstat and the open (a replace in flight).
inline constexpr std::string_view kHistoryFileChanged = "the history file changed while opening";
IoResult<Presence> probe_history_file(const fs::path& path);
HistoryResult<std::string> read_capture_document(const HistoryLayout& layout, std::string_view id);

struct HistoryDocument {
  std::string bytes;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
IoResult<HistoryDocument> read_history_document(const fs::path& path);

// ---- Writers -------------------------------------------------------------------

// Replaces the document with `next` only while it still holds `expected`
// (WouldBlock "the history document changed" otherwise). Crash-safe: the
// document is the old or the new bytes at every instant.
IoStatus replace_history_document(const fs::path& path, std::string_view expected, std::string_view next);

// A free ".<name>.<pid>.<n>.delete" sibling; nothing when the path has no
// parent or no UTF-8 file name.
IoResult<std::optional<fs::path>> reserve_deletion_stage(const fs::path& path);

// The temporary-sibling name of replace_history_document for a counter value.
std::optional<fs::path> temporary_sibling(const fs::path& path, uint64_t counter);

// Creates a capture document that must not exist yet, with `text`, durable
// together with its folder entry. The open handle is for appends. On failure
// nothing is left behind.
IoResult<HistoryFile> create_capture_document(const fs::path& path, std::string_view text);
// Appends and flushes (streaming-commit lines).
IoStatus append_capture_document(HistoryFile& document, std::string_view text);
// Marks the capture document as being recorded by this process: an exclusive
// flock on its open descriptor, held until the file is closed or the process
// dies. Start-up recovery of another copy leaves a locked document alone.
// WouldBlock when another process holds it (it is recovering the document).
IoStatus lock_live_capture(HistoryFile& document);
// As create_capture_document, with the lock taken before the name appears, so
// recovery in another copy can never see the new document unlocked. The text
// is written to a locked temporary sibling that is then linked into place.
IoResult<HistoryFile> create_locked_capture_document(const fs::path& path, std::string_view text);

// ---- Capture WAV ---------------------------------------------------------------

inline constexpr uint64_t kCaptureSampleLimit = 9'600'000;
inline constexpr uint64_t kWavHeaderBytes = 44;
inline constexpr uint64_t kMaxSealedWavBytes = kWavHeaderBytes + 2 * kCaptureSampleLimit;

std::array<uint8_t, 44> wav_header(uint64_t samples);

struct CaptureWav {
  fs::path path;
  uint64_t last_full_sync_ms = 0;
  uint64_t samples_written = 0;
  uint64_t full_syncs = 0;
  HistoryFile file;
  std::function<uint64_t()> clock;  // monotonic milliseconds
};

// No open WAV (an empty slot), or an I/O error.
struct WavFailure {
  std::optional<IoError> io;
  bool no_open_wav() const { return !io.has_value(); }
};

struct AppendOutcome {
  uint64_t accepted = 0;
  uint64_t dropped = 0;
  bool limit_reached = false;
};

// New file (must not exist) with the header for 0 samples, durable with its
// folder entry. `clock` defaults to the process's monotonic clock.
IoResult<CaptureWav> create_capture_wav(const fs::path& path, std::function<uint64_t()> clock = {});
std::expected<AppendOutcome, WavFailure> append_capture_samples(std::optional<CaptureWav>& slot,
                                                                std::span<const int16_t> samples);
// Writes the final header and flushes; the slot is empty afterwards.
std::expected<uint64_t, WavFailure> seal_capture_wav(std::optional<CaptureWav>& slot);
// Flushes and closes the document's append handle and closes an unsealed WAV.
IoStatus finish_capture_files(HistoryFile& document, std::optional<CaptureWav>& slot);

// On a file at offset 0: its size when it is a sealed capture WAV.
IoResult<uint64_t> check_sealed_wav(HistoryFile& file);

struct OpenWav {
  HistoryFile file;  // positioned after the header
  uint64_t size = 0;
};
IoResult<OpenWav> open_capture_wav(const fs::path& path);

}  // namespace tov::voice
