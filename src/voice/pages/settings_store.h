#pragma once
// The Voice settings page, voice-history/settings.md: settings are key lines
// of its front matter, a value equal to its default is not written, and every
// line the store does not own survives a save. Saves are guarded by the
// page's revision. The store keeps nothing in memory; SettingsPageCache keeps
// the last reading for callers that read the page again and again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/fs.h"
#include "base/result.h"
#include "voice/history/history_codec_validation.h"
#include "voice/pages/shortcut_binding.h"

namespace tov::voice {

namespace fs = std::filesystem;

inline constexpr std::string_view kSettingsSeed = "---\ntype: Page\ntitle: \"Voice settings\"\n---\n";

inline constexpr uint64_t kDefaultAudioLimitMb = 2048;
inline constexpr uint64_t kMinAudioLimitMb = 128;
inline constexpr uint64_t kMaxAudioLimitMb = 65536;

struct VoiceSettings {
  CaptureMode mode = CaptureMode::AfterRecording;
  std::string language = "automatic";
  std::string provider;
  std::string model;
  bool sounds = true;
  std::string start_sound = "glass";
  std::string stop_sound = "purr";
  uint64_t audio_limit_mb = kDefaultAudioLimitMb;
  bool copy_final_text_to_clipboard = true;
  bool paste_at_cursor = true;
  ShortcutBinding push_to_talk;
  ShortcutBinding toggle_dictation;

  bool operator==(const VoiceSettings&) const = default;
};

struct SettingsError {
  enum class Kind {
    Io,       // the operating system's error is in `io`
    Invalid,  // the page or the given settings break a rule
    Changed,  // the page is not the one the caller read, or it changed during the save
  };
  Kind kind = Kind::Invalid;
  IoError io;

  static SettingsError of(Kind kind) { return SettingsError{kind, {}}; }
  static SettingsError from_io(IoError e) { return SettingsError{Kind::Io, std::move(e)}; }
};

template <class T>
using SettingsResult = std::expected<T, SettingsError>;

struct RevisedSettings {
  VoiceSettings settings;
  std::string revision;  // lower-case hexadecimal SHA-256 of the page's bytes
};

// The defaults, with the given provider and model and the shipped shortcuts.
VoiceSettings default_voice_settings(std::string_view provider, std::string_view model);

// Creates a missing page from `defaults` (which serve only that creation).
SettingsResult<RevisedSettings> read_voice_settings(const fs::path& path, const VoiceSettings& defaults);
// Writes `settings` when the page's revision is still `expected_revision`;
// answers a copy of the given settings with the new revision.
SettingsResult<RevisedSettings> save_voice_settings(const fs::path& path, const VoiceSettings& settings,
                                                    std::string_view expected_revision);

// A reading is trusted only when the page last changed this long before it:
// within one tick of the file system's clock a change can leave the page's
// identity as it was (and some file systems count time in whole seconds).
inline constexpr uint64_t kSettledPageAgeMs = 2000;

// The last reading of a settings page, answered again while the page is the
// same file, unchanged: same identity, and that identity trusted. A save of
// our own needs no forget(): it renames a newly written file over the page,
// and a trusted identity is older than any new file's change time.
class SettingsPageCache {
 public:
  explicit SettingsPageCache(std::function<WallTime()> wall = {});
  // As read_voice_settings; from memory when nothing changed.
  SettingsResult<RevisedSettings> read(const fs::path& path, const VoiceSettings& defaults);
  void forget();
  // The identity of the page behind the kept reading, when it is trusted: any
  // later change of the page shows in its identity.
  std::optional<FileIdentity> trusted_identity(const fs::path& path) const;

 private:
  struct Kept {
    fs::path path;
    FileIdentity identity;
    bool trusted = false;
    RevisedSettings value;
  };
  std::function<WallTime()> wall_;
  std::optional<Kept> kept_;
};

// Internal steps, open for tests.
SettingsResult<VoiceSettings> parse_voice_settings(std::string_view text);
// The existing page edited line by line to read back as `settings`. The new
// text is read back before it is returned: settings the page could not hold
// (an unknown sound, a limit out of range, a malformed chord) are refused as
// Invalid instead of leaving a page that no longer reads.
SettingsResult<std::string> render_voice_settings(std::string_view existing, const VoiceSettings& settings);

}  // namespace tov::voice
