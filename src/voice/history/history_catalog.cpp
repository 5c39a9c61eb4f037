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
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!is_valid_utf8(name)) return std::unexpected(HistoryError::invalid());
    if (name.size() < 3 || !name.ends_with(".md")) continue;
    std::string_view id = std::string_view(name).substr(0, name.size() - 3);
    if (!is_capture_id(id)) return std::unexpected(HistoryError::invalid());
    auto bytes = read_capture_document(layout, id);
    if (!bytes) return std::unexpected(bytes.error());
    auto first = validate_capture_document(id, *bytes, false);
    if (!first) return std::unexpected(first.error());
    if (!*first) continue;
    bool audio = false;
    if (check_audio) {
      auto present = capture_audio_present(layout, id);
      if (!present) return std::unexpected(present.error());
      audio = *present;
    }
    if (audio) {
      auto second = validate_capture_document(id, *bytes, true);
      if (!second) return std::unexpected(second.error());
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
