#include "voice/history/history_catalog.h"

#include "base/text.h"

namespace tov::voice {

HistoryResult<bool> capture_audio_present(const HistoryLayout& layout, std::string_view id) {
  auto file = open_history_file(capture_asset_path(layout.history, id));
  if (!file) {
    if (file.error().kind == IoErrorKind::NotFound) return false;
    return std::unexpected(HistoryError::from_io(file.error()));
  }
  auto sealed = check_sealed_wav(*file);
  if (sealed) return true;
  if (sealed.error().kind == IoErrorKind::InvalidData) return false;
  return std::unexpected(HistoryError{HistoryError::Kind::Io, sealed.error()});
}

namespace {

// A replace in flight can swap the name between the lstat and the open; the
// new document is read instead, a bounded number of times.
constexpr int kListingReadAttempts = 4;

// The document's bytes; nothing when it vanished or is not a readable capture
// document (it stays on disk and is left out).
HistoryResult<std::optional<std::string>> read_listed_document(const HistoryLayout& layout, std::string_view id) {
  const fs::path path = capture_document_path(layout.history, id);
  for (int attempt = 1;; ++attempt) {
    auto file = open_history_file(path);
    if (file) {
      auto bytes = file->read_to_end();
      if (!bytes) return std::unexpected(HistoryError{HistoryError::Kind::Io, bytes.error()});
      return std::optional<std::string>(std::move(*bytes));
    }
    const IoError& e = file.error();
    if (e.kind == IoErrorKind::InvalidData && e.message == kHistoryFileChanged && attempt < kListingReadAttempts)
      continue;
    if (e.kind == IoErrorKind::NotFound || e.kind == IoErrorKind::InvalidData) return std::optional<std::string>{};
    return std::unexpected(HistoryError{HistoryError::Kind::Io, e});
  }
}

}  // namespace

HistoryResult<std::vector<CaptureRecord>> list_capture_records(const HistoryLayout& layout) {
  std::vector<CaptureRecord> records;
  auto captures = captures_directory_present(layout);
  if (!captures) return std::unexpected(captures.error());
  if (*captures == Presence::Absent) return records;
  auto assets = assets_directory_present(layout);
  if (!assets) return std::unexpected(assets.error());
  const bool check_audio = *assets == Presence::Present;

  auto entries = history_fs().list_dir(layout.history / "voice-captures");
  if (!entries) return std::unexpected(HistoryError{HistoryError::Kind::Io, entries.error()});
  // One bad file must not hide the rest of the history: a name that is not a
  // capture document's, or a document (or WAV) that does not validate, is
  // left out and left alone. Only I/O failures fail the listing.
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!is_valid_utf8(name) || name.size() < 3 || !name.ends_with(".md")) continue;
    std::string_view id = std::string_view(name).substr(0, name.size() - 3);
    if (!is_capture_id(id)) continue;
    auto bytes = read_listed_document(layout, id);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    auto first = validate_capture_document(id, **bytes, false);
    if (!first || !*first) continue;
    bool audio = false;
    if (check_audio) {
      auto present = capture_audio_present(layout, id);
      if (!present) {
        if (present.error().is_invalid()) continue;
        return std::unexpected(present.error());
      }
      audio = *present;
    }
    if (audio) {
      auto second = validate_capture_document(id, **bytes, true);
      if (!second || !*second) continue;
      records.push_back(std::move(**second));
    } else {
      // Validating again with no audio gives the same record.
      records.push_back(std::move(**first));
    }
  }
  sort_newest_first(records);
  return records;
}

}  // namespace tov::voice
